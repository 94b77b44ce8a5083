// The 32-value block codec (format in the header): the scalar reference
// forms and the dispatch of the unqualified names.
#include "storage/block_codec.h"

#include <algorithm>

#include "storage/block_codec_bytes.h"

namespace scalar_kernels {

namespace {

using namespace block_codec_bytes;


// Writes 8 values as three 32-bit words, 12 bytes in all, with value k in bits 12k..12k+11. a[2]
// is split across two words: its low 8 bits go in bits 24-31 of w0 and its high 4 bits in bits 0-3
// of w1. a[5] is split the same way at bit 28 of w1. Callers pass only groups whose maximum is at
// most 4095.
void Pack12(uint8_t*& out, const uint16_t* a) {
  uint32_t w0 = a[0] | (a[1] << 12) | (static_cast<uint32_t>(a[2]) << 24);
  uint32_t w1 = (a[2] >> 8) | (a[3] << 4) | (a[4] << 16) | (static_cast<uint32_t>(a[5]) << 28);
  uint32_t w2 = (a[5] >> 4) | (a[6] << 8) | (static_cast<uint32_t>(a[7]) << 20);
  Put32(out, w0);
  Put32(out, w1);
  Put32(out, w2);
}

void Unpack12(const uint8_t*& in, uint16_t* a) {
  uint32_t w0 = Get32(in), w1 = Get32(in), w2 = Get32(in);
  a[0] = w0 & 0xFFF;
  a[1] = (w0 >> 12) & 0xFFF;
  // The reverse of the split: the top 8 bits of w0 are joined with the low 4 bits of w1, which are
  // moved up to bits 8-11.
  a[2] = ((w0 >> 24) | (w1 << 8)) & 0xFFF;
  a[3] = (w1 >> 4) & 0xFFF;
  a[4] = (w1 >> 16) & 0xFFF;
  a[5] = ((w1 >> 28) | (w2 << 4)) & 0xFFF;
  a[6] = (w2 >> 8) & 0xFFF;
  a[7] = (w2 >> 20) & 0xFFF;
}

int U16GroupMode(const uint16_t* v) {
  uint16_t m = *std::max_element(v, v + 8);
  // The mode is set by the group maximum alone. For example, a maximum of 300 gives mode 2 and
  // 12-bit packing, and a maximum of 4096 gives mode 3 and two bytes per value.
  return m == 0 ? 0 : m <= 255 ? 1 : m <= 4095 ? 2 : 3;
}

int Int32GroupMode(const int32_t* v) {
  int32_t m = 0;
  for (int k = 0; k < 8; ++k) m = std::max(m, v[k]);
  // The same ladder as the uint16 form, but mode 2 means two bytes and reaches 65535. For example,
  // a maximum of 70000 gives mode 3.
  return m == 0 ? 0 : m <= 255 ? 1 : m <= 65535 ? 2 : 3;
}

}  // namespace

uint8_t* EncodeU16Blocks(uint8_t* out, const uint16_t* row, int32_t count) {
  int32_t i = 0;
  // Whole blocks are coded only while at least 32 values remain. The rest goes to the tail loop.
  for (; count - i >= 32; i += 32) {
    int modes[4];
    uint8_t header = 0;
    for (int g = 0; g < 4; ++g) {
      modes[g] = U16GroupMode(row + i + 8 * g);
      // Group g sits in bits 2g and 2g+1. For example, modes {1,0,2,3} give 1 + 0 + 32 + 192 =
      // 0xE1.
      header |= static_cast<uint8_t>(modes[g] << (2 * g));
    }
    *out++ = header;
    for (int g = 0; g < 4; ++g) {
      const uint16_t* v = row + i + 8 * g;
      if (modes[g] == 1) {
        for (int k = 0; k < 8; ++k) *out++ = static_cast<uint8_t>(v[k]);
      } else if (modes[g] == 2) {
        Pack12(out, v);
      } else if (modes[g] == 3) {
        for (int k = 0; k < 8; ++k) Put16(out, v[k]);
      }
    }
  }
  // The remainder goes out in tail groups of 8, and the last group holds 1..7 values. For example,
  // count 45 gives one block, then tails of 8 and 5.
  for (; i < count; i += 8) out = EncodeU16Tail(out, row + i, std::min(8, count - i));
  return out;
}

uint8_t* EncodeInt32Blocks(uint8_t* out, const int32_t* row, int32_t count) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    int modes[4];
    uint8_t header = 0;
    for (int g = 0; g < 4; ++g) {
      modes[g] = Int32GroupMode(row + i + 8 * g);
      header |= static_cast<uint8_t>(modes[g] << (2 * g));
    }
    *out++ = header;
    for (int g = 0; g < 4; ++g) {
      const int32_t* v = row + i + 8 * g;
      // A mode 0 group writes no bytes, so the guard skips the whole loop for it.
      for (int k = 0; k < 8 && modes[g] != 0; ++k) {
        // Each value is taken as unsigned, so that modes 1 and 2 write only its low byte or its
        // low 16 bits.
        uint32_t u = static_cast<uint32_t>(v[k]);
        if (modes[g] == 1) {
          *out++ = static_cast<uint8_t>(u);
        } else if (modes[g] == 2) {
          Put16(out, u);
        } else {
          Put32(out, u);
        }
      }
    }
  }
  for (; i < count; i += 8) out = EncodeInt32Tail(out, row + i, std::min(8, count - i));
  return out;
}

const uint8_t* DecodeU16Blocks(uint16_t* out, int32_t count, const uint8_t* in) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    uint8_t header = *in++;
    for (int g = 0; g < 4; ++g) {
      uint16_t* v = out + i + 8 * g;
      switch ((header >> (2 * g)) & 3) {
        case 0:
          // Mode 0 stores no bytes, so the group is rebuilt as zeros.
          std::fill(v, v + 8, 0);
          break;
        case 1:
          for (int k = 0; k < 8; ++k) v[k] = *in++;
          break;
        case 2:
          Unpack12(in, v);
          break;
        default:
          for (int k = 0; k < 8; ++k) v[k] = static_cast<uint16_t>(Get16(in));
      }
    }
  }
  for (; i < count; i += 8) {
    // Each tail group carries its own mode byte in place of a block header.
    uint8_t mode = *in++;
    in = DecodeU16Tail(out + i, std::min(8, count - i), mode, in);
  }
  return in;
}

namespace {

// The int32 and 24-bit decoders differ only in the width of the widest mode
// (Wide = 4 or 3 bytes per value).
template <int Wide>
const uint8_t* DecodeWideBlocks(int32_t* out, int32_t count, const uint8_t* in) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    uint8_t header = *in++;
    for (int g = 0; g < 4; ++g) {
      int32_t* v = out + i + 8 * g;
      int mode = (header >> (2 * g)) & 3;
      for (int k = 0; k < 8; ++k) {
        // The mode is read once per group. In mode 1 a single unsigned byte becomes the value.
        v[k] = mode == 0   ? 0
               : mode == 1 ? *in++
               : mode == 2 ? static_cast<int32_t>(Get16(in))
                           : static_cast<int32_t>(GetWide<Wide>(in));
      }
    }
  }
  for (; i < count; i += 8) {
    uint8_t mode = *in++;
    in = DecodeWideTail<Wide>(out + i, std::min(8, count - i), mode, in);
  }
  return in;
}

}  // namespace

const uint8_t* DecodeInt32Blocks(int32_t* out, int32_t count, const uint8_t* in) {
  return DecodeWideBlocks<4>(out, count, in);
}

// The position returned by the decoder is dropped here.
void DecodeU24Blocks(int32_t* out, int32_t count, const uint8_t* in) { DecodeWideBlocks<3>(out, count, in); }

}  // namespace scalar_kernels

// The processor check at start-up guarantees AVX2; the unqualified names run
// the AVX2 forms.
uint8_t* EncodeU16Blocks(uint8_t* out, const uint16_t* row, int32_t count) {
  // The unqualified entry points forward to the AVX2 forms, which write the same bytes and values
  // as the scalar forms above.
  return avx2_kernels::EncodeU16Blocks(out, row, count);
}
uint8_t* EncodeInt32Blocks(uint8_t* out, const int32_t* row, int32_t count) {
  return avx2_kernels::EncodeInt32Blocks(out, row, count);
}
const uint8_t* DecodeU16Blocks(uint16_t* out, int32_t count, const uint8_t* in) {
  return avx2_kernels::DecodeU16Blocks(out, count, in);
}
const uint8_t* DecodeU16BlocksPadded(uint16_t* out, int32_t count, const uint8_t* in) {
  return avx2_kernels::DecodeU16BlocksPadded(out, count, in);
}
uint8_t* EncodeU16BlocksPadded(uint8_t* out, const uint16_t* row, int32_t count) {
  return avx2_kernels::EncodeU16BlocksPadded(out, row, count);
}
const uint8_t* DecodeInt32Blocks(int32_t* out, int32_t count, const uint8_t* in) {
  return avx2_kernels::DecodeInt32Blocks(out, count, in);
}
void DecodeU24Blocks(int32_t* out, int32_t count, const uint8_t* in) {
  avx2_kernels::DecodeU24Blocks(out, count, in);
}
