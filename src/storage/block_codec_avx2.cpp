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
// encoder never writes past the position it returns. The padded forms are
// the exception: they load and store whole 16-byte groups up to the row's
// worst-case size (block_codec.h), so that a group costs no branch.
#include <immintrin.h>

#include <algorithm>
#include <array>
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

namespace {

// Per group mode, for the padded encoder: lanes to take from the madd pairs
// (only the 12-bit pack) and the shuffle gathering the group's bytes.
alignas(16) const int8_t kEncodeFromPairs[4][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
alignas(16) const int8_t kEncodeShuffles[4][16] = {
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
constexpr int32_t kEncodeBytes[4] = {0, 8, 12, 16};

// Sets the top bit of every 16-bit field of x that is non-zero, clears the rest.
inline uint64_t NonZeroFields(uint64_t x) {
  constexpr uint64_t low = 0x7FFF7FFF7FFF7FFFULL;
  return (((x & low) + low) | x) & ~low;
}

// The header of a full block: the group ORs g0..g3 (16 bits each, group g
// in bits 16g..16g+15 of `ors`) give each group's mode as the number of the
// tests m != 0, m > 255, m > 4095 that hold.
inline uint32_t BlockHeader(uint64_t ors) {
  uint64_t sum = (NonZeroFields(ors) >> 15) + (NonZeroFields(ors & 0xFF00FF00FF00FF00ULL) >> 15) +
                 (NonZeroFields(ors & 0xF000F000F000F000ULL) >> 15);
  return static_cast<uint32_t>((sum | sum >> 14 | sum >> 28 | sum >> 42) & 0xFF);
}

// One group of a full block written as 16 bytes at `out`; returns the end of
// its coded bytes.
inline uint8_t* EncodeGroupPadded(uint8_t* out, __m128i v, uint32_t mode) {
  const __m128i pairs = _mm_madd_epi16(v, _mm_set1_epi32(0x10000001));
  const __m128i x = _mm_blendv_epi8(v, pairs, Load16(kEncodeFromPairs[mode]));
  Store16(out, _mm_shuffle_epi8(x, Load16(kEncodeShuffles[mode])));
  return out + kEncodeBytes[mode];
}

}  // namespace

uint8_t* EncodeU16BlocksPadded(uint8_t* out, const uint16_t* row, int32_t count) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    const __m256i lo = Load32(row + i), hi = Load32(row + i + 16);
    // The OR of each group: word 0 of each 128-bit lane after the folds.
    __m256i a = _mm256_or_si256(lo, _mm256_bsrli_epi128(lo, 8));
    __m256i b = _mm256_or_si256(hi, _mm256_bsrli_epi128(hi, 8));
    a = _mm256_or_si256(a, _mm256_bsrli_epi128(a, 4));
    b = _mm256_or_si256(b, _mm256_bsrli_epi128(b, 4));
    a = _mm256_or_si256(a, _mm256_bsrli_epi128(a, 2));
    b = _mm256_or_si256(b, _mm256_bsrli_epi128(b, 2));
    // Words g0 g2 in lane 0, g1 g3 in lane 1.
    const __m256i ab = _mm256_unpacklo_epi16(a, b);
    const uint64_t l0 = static_cast<uint32_t>(_mm256_extract_epi32(ab, 0));
    const uint64_t l1 = static_cast<uint32_t>(_mm256_extract_epi32(ab, 4));
    const uint64_t ors = (l0 & 0xFFFF) | (l1 & 0xFFFF) << 16 | (l0 >> 16) << 32 | (l1 >> 16) << 48;
    const uint32_t header = BlockHeader(ors);
    *out++ = static_cast<uint8_t>(header);
    if (header == 0x00) continue;
    out = EncodeGroupPadded(out, _mm256_castsi256_si128(lo), header & 3);
    out = EncodeGroupPadded(out, _mm256_extracti128_si256(lo, 1), (header >> 2) & 3);
    out = EncodeGroupPadded(out, _mm256_castsi256_si128(hi), (header >> 4) & 3);
    out = EncodeGroupPadded(out, _mm256_extracti128_si256(hi, 1), header >> 6);
  }
  // Tail groups of 8 as 16-byte stores of bytes (mode 1) or words (mode 3).
  for (; count - i >= 8; i += 8) {
    const __m128i v = Load16(row + i);
    const uint32_t mode = AnyBits16(v, static_cast<int16_t>(0xFF00)) ? 3 : 1;
    *out++ = static_cast<uint8_t>(mode);
    Store16(out, _mm_shuffle_epi8(v, Load16(kEncodeShuffles[mode])));
    out += kEncodeBytes[mode];
  }
  return count > i ? EncodeU16Tail(out, row + i, count - i) : out;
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
// pack), and the group's byte count; the padded decoder uses them as pairs.
alignas(16) constexpr int8_t kGroupShuffles[4][16] = {
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1, 6, -1, 7, -1},
    {0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
alignas(16) constexpr uint16_t kGroupKeep[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0},
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
alignas(16) constexpr uint16_t kGroupKeepShifted[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF, 0, 0x0FFF},
    {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr int32_t kGroupBytes[4] = {0, 8, 12, 16};

// The tables of two neighbouring groups of a full block decoded in one
// 256-bit register: entry m0 + 4 x m1 holds the tables of mode m0 in its low
// and of mode m1 in its high 128-bit lane.
struct PairTables {
  alignas(32) int8_t shuffles[16][32];
  alignas(32) uint16_t keep[16][16];
  alignas(32) uint16_t keepShifted[16][16];
};

constexpr PairTables MakePairTables() {
  PairTables t{};
  for (int pair = 0; pair < 16; ++pair) {
    for (int half = 0; half < 2; ++half) {
      const int mode = half == 0 ? pair & 3 : pair >> 2;
      for (int k = 0; k < 16; ++k) t.shuffles[pair][16 * half + k] = kGroupShuffles[mode][k];
      for (int k = 0; k < 8; ++k) {
        t.keep[pair][8 * half + k] = kGroupKeep[mode][k];
        t.keepShifted[pair][8 * half + k] = kGroupKeepShifted[mode][k];
      }
    }
  }
  return t;
}

// Byte offsets of groups 1, 2, 3 after a header's byte and the block's size.
struct BlockOffsets {
  uint8_t at[4];
};

constexpr std::array<BlockOffsets, 256> MakeBlockOffsets() {
  std::array<BlockOffsets, 256> t{};
  for (int header = 0; header < 256; ++header) {
    int offset = 0;
    for (int g = 0; g < 4; ++g) {
      offset += kGroupBytes[(header >> (2 * g)) & 3];
      t[header].at[g] = static_cast<uint8_t>(offset);
    }
  }
  return t;
}

alignas(32) constexpr PairTables kPairTables = MakePairTables();
alignas(64) constexpr std::array<BlockOffsets, 256> kBlockOffsets = MakeBlockOffsets();

// Two groups of modes `pair` (m0 + 4 x m1) from the 16 bytes at `first` and
// at `second`.
inline void DecodePairPadded(uint16_t* v, uint32_t pair, const uint8_t* first, const uint8_t* second) {
  const __m256i bytes = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(second),
                                            reinterpret_cast<const __m128i*>(first));
  const __m256i x = _mm256_shuffle_epi8(bytes, Load32(kPairTables.shuffles[pair]));
  const __m256i kept = _mm256_and_si256(x, Load32(kPairTables.keep[pair]));
  const __m256i shifted = _mm256_and_si256(_mm256_srli_epi16(x, 4), Load32(kPairTables.keepShifted[pair]));
  Store32(v, _mm256_or_si256(kept, shifted));
}

}  // namespace

const uint8_t* DecodeU16BlocksPadded(uint16_t* out, int32_t count, const uint8_t* in) {
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    const uint32_t header = *in++;
    uint16_t* v = out + i;
    // A full block takes at most 64 bytes after its header and the bound
    // holds them, so each group may load 16 bytes. The group offsets come
    // from the header alone, so the four loads do not wait on each other.
    const BlockOffsets& offsets = kBlockOffsets[header];
    DecodePairPadded(v, header & 15, in, in + offsets.at[0]);
    DecodePairPadded(v + 16, header >> 4, in + offsets.at[1], in + offsets.at[2]);
    in += offsets.at[3];
  }
  // Tail groups of 8: bytes (mode 1) or words (any other mode byte); a group
  // takes at most 16 bytes after its mode byte.
  for (; count - i >= 8; i += 8) {
    const uint32_t mode = *in++ == 1 ? 1 : 3;
    Store16(out + i, _mm_shuffle_epi8(Load16(in), Load16(kGroupShuffles[mode])));
    in += kGroupBytes[mode];
  }
  if (count > i) {
    const uint8_t mode = *in++;
    in = DecodeU16Tail(out + i, count - i, mode, in);
  }
  return in;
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
