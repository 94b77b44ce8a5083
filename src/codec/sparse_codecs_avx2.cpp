// AVX2 forms of the sparse mask codecs (formats in sparse_codecs.h). They
// write the same masks, values and rows as the scalar references in
// sparse_codecs.cpp.
//
// Rows are handled 8 lanes at a time: one compare gives the lane mask, a
// 256-entry table turns the mask into a lane permutation (compress when
// encoding, expand when decoding). Tables replace the bit-deposit/extract
// instructions, which are slow on some processors; the output is the same.
//
// Memory access is exact: partial loads and stores use lane masks (32-bit)
// or a small local buffer (16-bit), so nothing past the row, the packed
// values or the masks is read or written.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "codec/sparse_codecs.h"

namespace avx2_kernels {

namespace {

// compress32[m]: the indices of the set bits of m, in order, then zeros.
// expand32[m]: for lane i, the rank of lane i among the set bits of m.
// The tables are built at compile time: this unit runs no vector code before
// the start-up CPU check.
struct Tables {
  alignas(64) std::array<uint64_t, 256> compress32{};
  alignas(64) std::array<uint64_t, 256> expand32{};
  alignas(64) std::array<std::array<uint8_t, 16>, 256> compress16{};  // byte shuffle
  alignas(64) std::array<std::array<uint8_t, 16>, 256> expand16{};    // byte shuffle, 0x80 = zero
  constexpr Tables() {
    for (int m = 0; m < 256; ++m) {
      uint64_t c = 0, e = 0;
      int k = 0;
      compress16[m].fill(0x80);
      expand16[m].fill(0x80);
      for (int i = 0; i < 8; ++i) {
        if ((m >> i) & 1) {
          c |= static_cast<uint64_t>(i) << (8 * k);
          e |= static_cast<uint64_t>(k) << (8 * i);
          compress16[m][2 * k] = static_cast<uint8_t>(2 * i);
          compress16[m][2 * k + 1] = static_cast<uint8_t>(2 * i + 1);
          expand16[m][2 * i] = static_cast<uint8_t>(2 * k);
          expand16[m][2 * i + 1] = static_cast<uint8_t>(2 * k + 1);
          ++k;
        }
      }
      compress32[m] = c;
      expand32[m] = e;
    }
  }
};

constexpr Tables tables;

inline __m256i Permutation(uint64_t packed) { return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<int64_t>(packed))); }

// Lanes 0..k-1 set (k in 0..8).
inline __m256i FirstLanes(int k) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Lane i set when bit i of m is set.
inline __m256i LanesOfMask(int m) {
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(m), bits), bits);
}

}  // namespace

int32_t EncodeNonZero32(int32_t* valuesOut, uint16_t* masksOut, const int32_t* row, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 16) {
    uint32_t mask16 = 0;
    for (int half = 0; half < 2; ++half) {
      int32_t offset = base + 8 * half;
      int32_t len = count - offset;
      if (len <= 0) break;
      __m256i v;
      if (len >= 8) {
        len = 8;
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + offset));
      } else {
        v = _mm256_maskload_epi32(row + offset, FirstLanes(len));
      }
      __m256i zero = _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
      int m = ~_mm256_movemask_ps(_mm256_castsi256_ps(zero)) & ((1 << len) - 1);
      int k = std::popcount(static_cast<uint32_t>(m));
      __m256i packed = _mm256_permutevar8x32_epi32(v, Permutation(tables.compress32[m]));
      if (k == 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(valuesOut + n), packed);
      else if (k > 0)
        _mm256_maskstore_epi32(valuesOut + n, FirstLanes(k), packed);
      n += k;
      mask16 |= static_cast<uint32_t>(m) << (8 * half);
    }
    masksOut[base / 16] = static_cast<uint16_t>(mask16);
  }
  return n;
}

void DecodeNonZero32(int32_t* rowOut, const int32_t* values, const uint16_t* masks, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 16) {
    uint32_t mask16 = masks[base / 16];
    for (int half = 0; half < 2; ++half) {
      int32_t offset = base + 8 * half;
      int32_t len = count - offset;
      if (len <= 0) break;
      if (len > 8) len = 8;
      int m = static_cast<int>((mask16 >> (8 * half)) & 0xFF) & ((1 << len) - 1);
      int k = std::popcount(static_cast<uint32_t>(m));
      __m256i packed = k == 8 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + n))
                              : _mm256_maskload_epi32(values + n, FirstLanes(k));
      __m256i v = _mm256_permutevar8x32_epi32(packed, Permutation(tables.expand32[m]));
      v = _mm256_and_si256(v, LanesOfMask(m));
      if (len == 8)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rowOut + offset), v);
      else
        _mm256_maskstore_epi32(rowOut + offset, FirstLanes(len), v);
      n += k;
    }
  }
}

int32_t EncodeNonZero16(int16_t* valuesOut, uint32_t* masksOut, const int16_t* row, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 32) {
    uint32_t mask32 = 0;
    for (int part = 0; part < 4; ++part) {
      int32_t offset = base + 8 * part;
      int32_t len = count - offset;
      if (len <= 0) break;
      __m128i v;
      if (len >= 8) {
        len = 8;
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + offset));
      } else {
        alignas(16) int16_t local[8] = {};
        std::memcpy(local, row + offset, 2 * static_cast<size_t>(len));
        v = _mm_load_si128(reinterpret_cast<const __m128i*>(local));
      }
      __m128i zero = _mm_cmpeq_epi16(v, _mm_setzero_si128());
      int m = ~_mm_movemask_epi8(_mm_packs_epi16(zero, _mm_setzero_si128())) & ((1 << len) - 1);
      int k = std::popcount(static_cast<uint32_t>(m));
      __m128i packed =
          _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(tables.compress16[m].data())));
      if (k == 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(valuesOut + n), packed);
      } else if (k > 0) {
        alignas(16) int16_t local[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(local), packed);
        std::memcpy(valuesOut + n, local, 2 * static_cast<size_t>(k));
      }
      n += k;
      mask32 |= static_cast<uint32_t>(m) << (8 * part);
    }
    masksOut[base / 32] = mask32;
  }
  return n;
}

void DecodeNonZero16(int16_t* rowOut, const int16_t* values, const uint32_t* masks, int32_t count) {
  int32_t total = CountMaskBits16(masks, count);
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 32) {
    uint32_t mask32 = masks[base / 32];
    for (int part = 0; part < 4; ++part) {
      int32_t offset = base + 8 * part;
      int32_t len = count - offset;
      if (len <= 0) break;
      if (len > 8) len = 8;
      int m = static_cast<int>((mask32 >> (8 * part)) & 0xFF) & ((1 << len) - 1);
      int k = std::popcount(static_cast<uint32_t>(m));
      __m128i packed;
      if (n + 8 <= total) {
        packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + n));
      } else {
        alignas(16) int16_t local[8] = {};
        // A row without non-zero values may come with no values array at all.
        if (k > 0) std::memcpy(local, values + n, 2 * static_cast<size_t>(k));
        packed = _mm_load_si128(reinterpret_cast<const __m128i*>(local));
      }
      __m128i v =
          _mm_shuffle_epi8(packed, _mm_load_si128(reinterpret_cast<const __m128i*>(tables.expand16[m].data())));
      if (len == 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(rowOut + offset), v);
      } else {
        alignas(16) int16_t local[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(local), v);
        std::memcpy(rowOut + offset, local, 2 * static_cast<size_t>(len));
      }
      n += k;
    }
  }
}

}  // namespace avx2_kernels
