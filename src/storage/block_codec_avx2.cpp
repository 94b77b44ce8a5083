// AVX2 forms of the 32-value block codec (format in block_codec.h). They
// write the same bytes and values as the scalar references in
// block_codec.cpp.
//
// A full block is handled as whole 8-value groups in vector registers: the
// group modes come from per-lane threshold tests gathered with movemask, the
// data from narrowing shuffles (encode) or widening loads (decode). Headers
// 0x00 and 0x55 take a fast path. Tail groups of 8 values are vectorised as
// well; shorter tail groups run the scalar loops.
//
// Memory access is exact: every load and store covers only bytes of the
// coded row and values of the row (12- and 24-byte pieces are moved as
// 8 + 4 byte parts), so a row may sit at the very end of a buffer and an
// encoder never writes past the position it returns.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "storage/block_codec.h"
#include "storage/block_codec_bytes.h"

namespace avx2_kernels {

namespace {

using namespace block_codec_bytes;


inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

inline __m128i Load12(const uint8_t* p) {
  uint32_t last;
  std::memcpy(&last, p + 8, 4);
  return _mm_insert_epi32(Load8(p), static_cast<int>(last), 2);
}

inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline __m256i Load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

inline void Store12(uint8_t* p, __m128i v) {
  Store8(p, v);
  uint32_t last = static_cast<uint32_t>(_mm_extract_epi32(v, 2));
  std::memcpy(p + 8, &last, 4);
}

inline void Store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

inline void Store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// 1 when some lane of `v` has a bit of `bits` set (uint16 lanes).
inline int AnyBits16(__m128i v, int16_t bits) { return _mm_testz_si128(v, _mm_set1_epi16(bits)) ? 0 : 1; }

// Group mode of 8 uint16 values: m = 0, <= 255, <= 4095, otherwise.
inline int U16Mode(__m128i v) {
  return AnyBits16(v, -1) + AnyBits16(v, static_cast<int16_t>(0xFF00)) +
         AnyBits16(v, static_cast<int16_t>(0xF000));
}

// 1 when some int32 lane of `v` is greater than `t` (signed).
inline int AnyGreater32(__m256i v, int32_t t) {
  return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(t)))) ? 1 : 0;
}

// Group mode of 8 int32 values: signed maximum from 0 is 0, <= 255, <= 65535, otherwise.
inline int Int32Mode(__m256i v) { return AnyGreater32(v, 0) + AnyGreater32(v, 255) + AnyGreater32(v, 65535); }

// 8 uint16 values below 4096 packed to 12 bits each: pairs are joined into
// 24-bit numbers (a_even + a_odd * 4096) and their 3 low bytes gathered.
inline __m128i Pack12(__m128i v) {
  __m128i pairs = _mm_madd_epi16(v, _mm_set1_epi32(0x10000001));
  return _mm_shuffle_epi8(pairs, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

// The reverse: lane 2p takes bytes 3p, 3p+1 (low 12 bits), lane 2p+1 bytes
// 3p+1, 3p+2 (shifted right by 4).
inline __m128i Unpack12(__m128i bytes) {
  __m128i x = _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11));
  __m128i even = _mm_and_si128(x, _mm_set1_epi16(0x0FFF));
  __m128i odd = _mm_srli_epi16(x, 4);
  return _mm_blend_epi16(even, odd, 0xAA);
}

// Low byte of each of 8 int32 lanes, in the low 8 bytes.
inline __m128i LowBytes32(__m256i v) {
  const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                        0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  __m256i x = _mm256_shuffle_epi8(v, pick);
  x = _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0));
  return _mm256_castsi256_si128(x);
}

// Low 16 bits of each of 8 int32 lanes, as 16 bytes.
inline __m128i Low16s32(__m256i v) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                        0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
  __m256i x = _mm256_shuffle_epi8(v, pick);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(x, 0x08));
}

// 8 values of 3 bytes each (24 bytes) widened to int32 lanes.
inline __m256i Load24x8(const uint8_t* in) {
  __m256i x = _mm256_set_m128i(Load12(in + 12), Load12(in));
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  return _mm256_shuffle_epi8(x, spread);
}

}  // namespace

uint8_t* EncodeU16Blocks(uint8_t* out, const uint16_t* row, int32_t count) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    __m256i lo = Load32(row + i), hi = Load32(row + i + 16);
    __m128i group[4] = {_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1),
                        _mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)};
    int modes[4];
    for (int g = 0; g < 4; ++g) modes[g] = U16Mode(group[g]);
    uint8_t header = static_cast<uint8_t>(modes[0] | modes[1] << 2 | modes[2] << 4 | modes[3] << 6);
    *out++ = header;
    if (header == 0x00) continue;
    if (header == 0x55) {
      // packus interleaves the 128-bit halves; the permute restores value order.
      __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
      Store32(out, bytes);
      out += 32;
      continue;
    }
    for (int g = 0; g < 4; ++g) {
      switch (modes[g]) {
        case 0:
          break;
        case 1:
          Store8(out, _mm_packus_epi16(group[g], group[g]));
          out += 8;
          break;
        case 2:
          Store12(out, Pack12(group[g]));
          out += 12;
          break;
        default:
          Store16(out, group[g]);
          out += 16;
      }
    }
  }
  while (i < count) {
    int32_t k = std::min(8, count - i);
    if (k == 8) {
      __m128i v = Load16(row + i);
      if (AnyBits16(v, static_cast<int16_t>(0xFF00))) {
        *out++ = 3;
        Store16(out, v);
        out += 16;
      } else {
        *out++ = 1;
        Store8(out, _mm_packus_epi16(v, v));
        out += 8;
      }
    } else {
      out = EncodeU16Tail(out, row + i, k);
    }
    i += k;
  }
  return out;
}

uint8_t* EncodeInt32Blocks(uint8_t* out, const int32_t* row, int32_t count) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    __m256i group[4];
    int modes[4];
    for (int g = 0; g < 4; ++g) {
      group[g] = Load32(row + i + 8 * g);
      modes[g] = Int32Mode(group[g]);
    }
    uint8_t header = static_cast<uint8_t>(modes[0] | modes[1] << 2 | modes[2] << 4 | modes[3] << 6);
    *out++ = header;
    if (header == 0x00) continue;
    if (header == 0x55) {
      // Low bytes of all 32 values (masked first: the packs saturate). The
      // packs leave 4-value runs in the order 0 8 16 24 | 4 12 20 28.
      const __m256i low = _mm256_set1_epi32(0xFF);
      __m256i a = _mm256_packus_epi32(_mm256_and_si256(group[0], low), _mm256_and_si256(group[1], low));
      __m256i b = _mm256_packus_epi32(_mm256_and_si256(group[2], low), _mm256_and_si256(group[3], low));
      __m256i bytes = _mm256_packus_epi16(a, b);
      Store32(out, _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
      out += 32;
      continue;
    }
    for (int g = 0; g < 4; ++g) {
      switch (modes[g]) {
        case 0:
          break;
        case 1:
          Store8(out, LowBytes32(group[g]));
          out += 8;
          break;
        case 2:
          Store16(out, Low16s32(group[g]));
          out += 16;
          break;
        default:
          Store32(out, group[g]);
          out += 32;
      }
    }
  }
  while (i < count) {
    int32_t k = std::min(8, count - i);
    if (k == 8) {
      __m256i v = Load32(row + i);
      __m256i above255 = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(255));
      __m256i above65535 = _mm256_cmpgt_epi32(v, _mm256_set1_epi32(65535));
      int wide = _mm256_testz_si256(above65535, above65535) ? 0 : 2;
      int middle = _mm256_testc_si256(above65535, above255) ? 0 : 1;  // some lane 256..65535
      uint8_t mode = static_cast<uint8_t>(wide | middle);
      *out++ = mode;
      if (mode == 0) {
        Store8(out, LowBytes32(v));
        out += 8;
      } else if (mode == 1) {
        Store16(out, Low16s32(v));
        out += 16;
      } else {
        Store32(out, v);
        out += 32;
      }
    } else {
      out = EncodeInt32Tail(out, row + i, k);
    }
    i += k;
  }
  return out;
}

const uint8_t* DecodeU16Blocks(uint16_t* out, int32_t count, const uint8_t* in) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    uint8_t header = *in++;
    uint16_t* v = out + i;
    if (header == 0x00) {
      Store32(v, _mm256_setzero_si256());
      Store32(v + 16, _mm256_setzero_si256());
      continue;
    }
    if (header == 0x55) {
      __m256i bytes = Load32(in);
      Store32(v, _mm256_cvtepu8_epi16(_mm256_castsi256_si128(bytes)));
      Store32(v + 16, _mm256_cvtepu8_epi16(_mm256_extracti128_si256(bytes, 1)));
      in += 32;
      continue;
    }
    for (int g = 0; g < 4; ++g, v += 8) {
      switch ((header >> (2 * g)) & 3) {
        case 0:
          Store16(v, _mm_setzero_si128());
          break;
        case 1:
          Store16(v, _mm_cvtepu8_epi16(Load8(in)));
          in += 8;
          break;
        case 2:
          Store16(v, Unpack12(Load12(in)));
          in += 12;
          break;
        default:
          Store16(v, Load16(in));
          in += 16;
      }
    }
  }
  while (i < count) {
    int32_t k = std::min(8, count - i);
    uint8_t mode = *in++;
    if (k == 8) {
      if (mode == 1) {
        Store16(out + i, _mm_cvtepu8_epi16(Load8(in)));
        in += 8;
      } else {
        Store16(out + i, Load16(in));
        in += 16;
      }
    } else {
      in = DecodeU16Tail(out + i, k, mode, in);
    }
    i += k;
  }
  return in;
}

namespace {

// Per group mode: the shuffle that spreads the group's bytes over 8 uint16
// lanes (bytes, 12-bit pairs, or words; -1 gives 0), the lane masks kept
// as shuffled and after a shift right by 4 (the odd lanes of the 12-bit
// pack), and the group's byte count.
alignas(16) const int8_t kGroupShuffles[4][16] = {
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1},
    {0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
alignas(16) const uint16_t kGroupKeep[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
alignas(16) const uint16_t kGroupKeepShifted[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF},
    {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr int32_t kGroupBytes[4] = {0, 8, 12, 16};

// One group of a full block from the 16 bytes at `in`.
inline const uint8_t* DecodeGroupPadded(uint16_t* v, int mode, const uint8_t* in) {
  const __m128i x = _mm_shuffle_epi8(Load16(in), Load16(kGroupShuffles[mode]));
  const __m128i kept = _mm_and_si128(x, Load16(kGroupKeep[mode]));
  const __m128i shifted = _mm_and_si128(_mm_srli_epi16(x, 4), Load16(kGroupKeepShifted[mode]));
  Store16(v, _mm_or_si128(kept, shifted));
  return in + kGroupBytes[mode];
}

}  // namespace

const uint8_t* DecodeU16BlocksPadded(uint16_t* out, int32_t count, const uint8_t* in) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    const uint8_t header = *in++;
    uint16_t* v = out + i;
    if (header == 0x00) {
      Store32(v, _mm256_setzero_si256());
      Store32(v + 16, _mm256_setzero_si256());
      continue;
    }
    // A full block takes at most 64 bytes after its header and the bound
    // holds them, so each group may load 16 bytes.
    in = DecodeGroupPadded(v, header & 3, in);
    in = DecodeGroupPadded(v + 8, (header >> 2) & 3, in);
    in = DecodeGroupPadded(v + 16, (header >> 4) & 3, in);
    in = DecodeGroupPadded(v + 24, header >> 6, in);
  }
  // The tail groups as in DecodeU16Blocks.
  return count > i ? DecodeU16Blocks(out + i, count - i, in) : in;
}

namespace {

// Shared by the int32 and 24-bit decoders, which differ only in the width
// of the widest mode (Wide = 4 or 3 bytes per value).
template <int Wide>
inline __m256i LoadWide(const uint8_t* in) {
  if constexpr (Wide == 4) {
    return Load32(in);
  } else {
    return Load24x8(in);
  }
}

template <int Wide>
const uint8_t* DecodeWideBlocks(int32_t* out, int32_t count, const uint8_t* in) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    uint8_t header = *in++;
    int32_t* v = out + i;
    if (header == 0x00) {
      for (int g = 0; g < 4; ++g) Store32(v + 8 * g, _mm256_setzero_si256());
      continue;
    }
    if (header == 0x55) {
      for (int g = 0; g < 4; ++g) Store32(v + 8 * g, _mm256_cvtepu8_epi32(Load8(in + 8 * g)));
      in += 32;
      continue;
    }
    for (int g = 0; g < 4; ++g, v += 8) {
      switch ((header >> (2 * g)) & 3) {
        case 0:
          Store32(v, _mm256_setzero_si256());
          break;
        case 1:
          Store32(v, _mm256_cvtepu8_epi32(Load8(in)));
          in += 8;
          break;
        case 2:
          Store32(v, _mm256_cvtepu16_epi32(Load16(in)));
          in += 16;
          break;
        default:
          Store32(v, LoadWide<Wide>(in));
          in += 8 * Wide;
      }
    }
  }
  while (i < count) {
    int32_t k = std::min(8, count - i);
    uint8_t mode = *in++;
    if (k == 8) {
      if (mode == 0) {
        Store32(out + i, _mm256_cvtepu8_epi32(Load8(in)));
        in += 8;
      } else if (mode == 1) {
        Store32(out + i, _mm256_cvtepu16_epi32(Load16(in)));
        in += 16;
      } else {
        Store32(out + i, LoadWide<Wide>(in));
        in += 8 * Wide;
      }
    } else {
      in = DecodeWideTail<Wide>(out + i, k, mode, in);
    }
    i += k;
  }
  return in;
}

}  // namespace

const uint8_t* DecodeInt32Blocks(int32_t* out, int32_t count, const uint8_t* in) {
  return DecodeWideBlocks<4>(out, count, in);
}

void DecodeU24Blocks(int32_t* out, int32_t count, const uint8_t* in) { DecodeWideBlocks<3>(out, count, in); }

}  // namespace avx2_kernels
