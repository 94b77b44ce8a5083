// AVX2 + FMA forms of the row kernels, 8 lanes. Each matches its scalar twin
// in array_kernels.cpp bit for bit: the same operation order, exact
// divisions, and cvttps truncation (which the scalar side mirrors with
// TruncToInt32). Tails shorter than 8 run the scalar expressions inline.
// Multiplications and additions written separately must stay separate (as in
// the scalar twins); only the explicit _mm256_fmadd_ps calls fuse. GCC and
// clang each take their own pragma for that.
#if defined(__clang__)
#pragma clang fp contract(off)
#else
#pragma GCC optimize("fp-contract=off")
#endif

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "storage/array_kernels.h"

namespace avx2_kernels {

namespace {

// Reads exactly 16 bytes (8 values) and zero-extends each to an int32 lane, so every lane holds 0
// to 65535. Sums of a few such lanes cannot overflow int32.
inline __m256i LoadU16x8(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The int32-to-float conversion is exact because every value is below 2^24. The float kernels rely
// on this for their u16 inputs.
inline __m256 LoadU16x8AsFloat(const uint16_t* p) { return _mm256_cvtepi32_ps(LoadU16x8(p)); }

// Lanes whose mask byte is 0 become all ones.
inline __m256i UnlockedLanes(const uint8_t* mask) {
  // Loads exactly 8 mask bytes, so mask + i must have 8 readable bytes. The callers use it only
  // inside full 8-hand blocks; tails test mask[i] one at a time. The all-ones lanes set the sign
  // bit that blendv reads to pick its second operand.
  __m256i m = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mask)));
  return _mm256_cmpeq_epi32(m, _mm256_setzero_si256());
}

// Stores the low 16 bits of 8 int32 lanes.
inline void StoreLow16x8(uint16_t* p, __m256i v) {
  // packus_epi32 saturates signed int32 into uint16. Clearing the high half first keeps every lane
  // in 0..65535, so no saturation happens and each lane keeps its low 16 bits, as
  // static_cast<uint16_t> does in the scalar tails. For example, 70000 is stored as 4464.
  v = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
  __m256i packed = _mm256_packus_epi32(v, v);
  // packus works inside each 128-bit half, giving the 64-bit quarters [v0-3, v0-3, v4-7, v4-7].
  // The 0xD8 permute reorders them to quarters 0, 2, 1, 3, which puts v0..v7 in order in the low
  // 128 bits.
  packed = _mm256_permute4x64_epi64(packed, 0xD8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

// Folds the two halves, then swaps 64-bit pairs (0x4E), then neighbouring 32-bit lanes (0xB1).
// After that, lane 0 holds the unsigned maximum of all 8 lanes.
inline uint32_t HorizontalMaxU32(__m256i v) {
  __m128i m = _mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(m));
}

}  // namespace

// Computes row[i] += x * s[i] for source.count entries; the row must hold that many floats. A null
// source leaves the row untouched. The vector loop computes every lane and then blends back the
// old value where the mask byte is nonzero. The tail's separate product and sum mirror the unfused
// mul/add above.
void AccumulateMasked(float* row, const PooledArray& source, const uint8_t* mask, float x) {
  if (!source.data) return;
  const float* s = source.data;
  int32_t n = source.count;
  __m256 vx = _mm256_set1_ps(x);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 old = _mm256_loadu_ps(row + i);
    __m256 sum = _mm256_add_ps(old, _mm256_mul_ps(vx, _mm256_loadu_ps(s + i)));
    if (mask) sum = _mm256_blendv_ps(old, sum, _mm256_castsi256_ps(UnlockedLanes(mask + i)));
    _mm256_storeu_ps(row + i, sum);
  }
  for (; i < n; ++i) {
    if (!mask || mask[i] == 0) {
      float product = x * s[i];
      row[i] = row[i] + product;
    }
  }
}

// Nothing happens unless x > 0, which also rejects NaN. Each entry becomes trunc(fma(x, s, 0.5) +
// float(row)). For example, row 10, x 2, s 1.3: fma gives 3.1, plus 10 is 13.1, truncated to 13.
// Because the old value passes through float, values above 2^24 round, in both forms alike.
// Results out of int32 range become INT32_MIN.
void AccumulateRoundedInt32(int32_t* row, const PooledArray& source, const uint8_t* mask, float x) {
  if (!(x > 0.0f) || !source.data) return;
  const float* s = source.data;
  int32_t n = source.count;
  __m256 vx = _mm256_set1_ps(x), half = _mm256_set1_ps(0.5f);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    __m256 t = _mm256_add_ps(_mm256_fmadd_ps(vx, _mm256_loadu_ps(s + i), half), _mm256_cvtepi32_ps(old));
    __m256i v = _mm256_cvttps_epi32(t);
    // blendv_epi8 selects per byte. The mask lanes are all ones or all zeros, so it acts per int32
    // lane.
    if (mask) v = _mm256_blendv_epi8(old, v, UnlockedLanes(mask + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), v);
  }
  for (; i < n; ++i) {
    if (!mask || mask[i] == 0) row[i] = TruncToInt32(std::fmaf(x, s[i], 0.5f) + static_cast<float>(row[i]));
  }
}

// Without a mask, the truncated rounding of x*s + 0.5 is added as an integer. With a mask, it is
// added as a float to the old value and then truncated, matching the two scalar branches below.
// Either way only the low 16 bits are stored, so 65535 plus 1 is stored as 0.
void AccumulateRoundedU16(uint16_t* row, const PooledArray& source, const uint8_t* mask, float x) {
  if (!(x > 0.0f) || !source.data) return;
  const float* s = source.data;
  int32_t n = source.count;
  __m256 vx = _mm256_set1_ps(x), half = _mm256_set1_ps(0.5f);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i old = LoadU16x8(row + i);
    __m256 rounded = _mm256_fmadd_ps(vx, _mm256_loadu_ps(s + i), half);
    __m256i v;
    if (!mask) {
      // An out-of-range rounding yields INT32_MIN, whose low 16 bits are 0. Such a lane therefore
      // stores its old value unchanged.
      v = _mm256_add_epi32(old, _mm256_cvttps_epi32(rounded));
    } else {
      v = _mm256_cvttps_epi32(_mm256_add_ps(rounded, _mm256_cvtepi32_ps(old)));
      v = _mm256_blendv_epi8(old, v, UnlockedLanes(mask + i));
    }
    StoreLow16x8(row + i, v);
  }
  for (; i < n; ++i) {
    if (!mask) {
      // The uint32 add followed by narrowing to 16 bits gives the same low 16 bits as the vector
      // add_epi32 plus StoreLow16x8.
      uint32_t add = static_cast<uint32_t>(TruncToInt32(std::fmaf(x, s[i], 0.5f)));
      row[i] = static_cast<uint16_t>(row[i] + add);
    } else if (mask[i] == 0) {
      int32_t v = TruncToInt32(std::fmaf(x, s[i], 0.5f) + static_cast<float>(row[i]));
      row[i] = static_cast<uint16_t>(static_cast<uint32_t>(v));
    }
  }
}

// Works in two passes over the same expression: row + trunc(fma(g, s, 0.5)), with g = x / 2^(shift
// % 32). The first pass finds the largest sum over all hands. Then k counts the halvings needed to
// bring it to at most limit. The second pass stores every sum shifted right by k, and shift grows
// by k so that the stored values times 2^shift keep their scale. Example: limit 65535 and max
// 200000 give 100000, then 50000, so k is 2.
void AccumulateScaledU16(uint16_t* row, const PooledArray& source, uint8_t* shift, int32_t limit,
                         float x) {
  if (!source.data || source.count <= 0) return;
  const float* s = source.data;
  int32_t n = source.count;
  // The division by the power of two is done in double and rounded once to float. The scalar twin
  // must form g the same way to get the same bits.
  float g = static_cast<float>(static_cast<double>(x) / std::ldexp(1.0, *shift % 32));
  __m256 vg = _mm256_set1_ps(g), half = _mm256_set1_ps(0.5f);
  __m256i vmax = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i t = _mm256_add_epi32(LoadU16x8(row + i),
                                 _mm256_cvttps_epi32(_mm256_fmadd_ps(vg, _mm256_loadu_ps(s + i), half)));
    vmax = _mm256_max_epu32(vmax, t);
  }
  uint32_t m = HorizontalMaxU32(vmax);
  for (int32_t j = i; j < n; ++j) {
    uint32_t t = row[j] + static_cast<uint32_t>(TruncToInt32(std::fmaf(g, s[j], 0.5f)));
    if (t > m) m = t;
  }
  int k = 0;
  // When the maximum already fits, k stays 0 and the second pass stores the plain sums.
  while (m > static_cast<uint32_t>(limit)) {
    m >>= 1;
    ++k;
  }
  __m128i count = _mm_cvtsi32_si128(k);
  // The sums are recomputed instead of kept, since row can only hold 16 bits. The same operations
  // give the same values as in the first pass.
  for (i = 0; i + 8 <= n; i += 8) {
    __m256i t = _mm256_add_epi32(LoadU16x8(row + i),
                                 _mm256_cvttps_epi32(_mm256_fmadd_ps(vg, _mm256_loadu_ps(s + i), half)));
    StoreLow16x8(row + i, _mm256_srl_epi32(t, count));
  }
  for (; i < n; ++i) {
    uint32_t t = row[i] + static_cast<uint32_t>(TruncToInt32(std::fmaf(g, s[i], 0.5f)));
    row[i] = static_cast<uint16_t>(t >> k);
  }
  *shift = static_cast<uint8_t>(*shift + k);
}

// p = a/s and q = b/s with s = a + b, each a true division. Where s is below FLT_MIN, both outputs
// take the defaults. The tail reuses the scalar twin at offset i.
void NormalizeFloat2(const float* a, const float* b, float* p, float* q, int32_t n, const float* def) {
  __m256 minNormal = _mm256_set1_ps(FLT_MIN);
  __m256 d0 = _mm256_set1_ps(def[0]), d1 = _mm256_set1_ps(def[1]);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i);
    __m256 s = _mm256_add_ps(va, vb);
    // The ordered >= compare is false for NaN, negative, zero and subnormal sums, so all of these
    // give the defaults.
    __m256 ok = _mm256_cmp_ps(s, minNormal, _CMP_GE_OQ);
    _mm256_storeu_ps(p + i, _mm256_blendv_ps(d0, _mm256_div_ps(va, s), ok));
    _mm256_storeu_ps(q + i, _mm256_blendv_ps(d1, _mm256_div_ps(vb, s), ok));
  }
  if (i < n) scalar_kernels::NormalizeFloat2(a + i, b + i, p + i, q + i, n - i, def);
}

void NormalizeFloat3(const float* a, const float* b, const float* c, float* p, float* q, float* r,
                     int32_t n, const float* def) {
  __m256 minNormal = _mm256_set1_ps(FLT_MIN);
  __m256 d0 = _mm256_set1_ps(def[0]), d1 = _mm256_set1_ps(def[1]), d2 = _mm256_set1_ps(def[2]);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i), vc = _mm256_loadu_ps(c + i);
    // The sum is formed as (a + b) + c, the order the scalar twin also uses, so rounding matches.
    __m256 s = _mm256_add_ps(_mm256_add_ps(va, vb), vc);
    __m256 ok = _mm256_cmp_ps(s, minNormal, _CMP_GE_OQ);
    _mm256_storeu_ps(p + i, _mm256_blendv_ps(d0, _mm256_div_ps(va, s), ok));
    _mm256_storeu_ps(q + i, _mm256_blendv_ps(d1, _mm256_div_ps(vb, s), ok));
    _mm256_storeu_ps(r + i, _mm256_blendv_ps(d2, _mm256_div_ps(vc, s), ok));
  }
  if (i < n) scalar_kernels::NormalizeFloat3(a + i, b + i, c + i, p + i, q + i, r + i, n - i, def);
}

// The u16 sum is exact, so s > 0 only fails when both entries are 0. q is computed as 1 - p rather
// than b/s. Thus a zero sum gives p = def[0] and q = 1 - def[0]; this loop never reads def[1].
// Example: a 1, b 3 gives p 0.25, q 0.75.
void NormalizeU16x2(const uint16_t* a, const uint16_t* b, float* p, float* q, int32_t n,
                    const float* def) {
  __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), d0 = _mm256_set1_ps(def[0]);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 fa = LoadU16x8AsFloat(a + i), fb = LoadU16x8AsFloat(b + i);
    __m256 s = _mm256_add_ps(fa, fb);
    // A zero sum gives 0/0 = NaN in that lane, and the blend replaces it.
    __m256 v = _mm256_blendv_ps(d0, _mm256_div_ps(fa, s), _mm256_cmp_ps(s, zero, _CMP_GT_OQ));
    _mm256_storeu_ps(p + i, v);
    _mm256_storeu_ps(q + i, _mm256_sub_ps(one, v));
  }
  if (i < n) scalar_kernels::NormalizeU16x2(a + i, b + i, p + i, q + i, n - i, def);
}

// Unlike NormalizeFloat3, this multiplies each value by the reciprocal 1/s instead of dividing.
// The scalar twin must do the same to match bits. The sum is at most 3 * 65535, exact in float. A
// zero sum makes inv infinite and 0 * inf NaN, and the blend discards it.
void NormalizeU16x3(const uint16_t* a, const uint16_t* b, const uint16_t* c, float* p, float* q,
                    float* r, int32_t n, const float* def) {
  __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256 d0 = _mm256_set1_ps(def[0]), d1 = _mm256_set1_ps(def[1]), d2 = _mm256_set1_ps(def[2]);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 fa = LoadU16x8AsFloat(a + i), fb = LoadU16x8AsFloat(b + i), fc = LoadU16x8AsFloat(c + i);
    __m256 s = _mm256_add_ps(_mm256_add_ps(fa, fb), fc);
    __m256 ok = _mm256_cmp_ps(s, zero, _CMP_GT_OQ);
    __m256 inv = _mm256_div_ps(one, s);
    _mm256_storeu_ps(p + i, _mm256_blendv_ps(d0, _mm256_mul_ps(fa, inv), ok));
    _mm256_storeu_ps(q + i, _mm256_blendv_ps(d1, _mm256_mul_ps(fb, inv), ok));
    _mm256_storeu_ps(r + i, _mm256_blendv_ps(d2, _mm256_mul_ps(fc, inv), ok));
  }
  if (i < n) scalar_kernels::NormalizeU16x3(a + i, b + i, c + i, p + i, q + i, r + i, n - i, def);
}

// Same reciprocal scheme for four rows. The sum is at most 262140, still exact in float.
void NormalizeU16x4(const uint16_t* a, const uint16_t* b, const uint16_t* c, const uint16_t* d,
                    float* p, float* q, float* r, float* s4, int32_t n, const float* def) {
  __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256 d0 = _mm256_set1_ps(def[0]), d1 = _mm256_set1_ps(def[1]);
  __m256 d2 = _mm256_set1_ps(def[2]), d3 = _mm256_set1_ps(def[3]);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 fa = LoadU16x8AsFloat(a + i), fb = LoadU16x8AsFloat(b + i);
    __m256 fc = LoadU16x8AsFloat(c + i), fd = LoadU16x8AsFloat(d + i);
    __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(fa, fb), fc), fd);
    __m256 ok = _mm256_cmp_ps(s, zero, _CMP_GT_OQ);
    __m256 inv = _mm256_div_ps(one, s);
    _mm256_storeu_ps(p + i, _mm256_blendv_ps(d0, _mm256_mul_ps(fa, inv), ok));
    _mm256_storeu_ps(q + i, _mm256_blendv_ps(d1, _mm256_mul_ps(fb, inv), ok));
    _mm256_storeu_ps(r + i, _mm256_blendv_ps(d2, _mm256_mul_ps(fc, inv), ok));
    _mm256_storeu_ps(s4 + i, _mm256_blendv_ps(d3, _mm256_mul_ps(fd, inv), ok));
  }
  if (i < n) scalar_kernels::NormalizeU16x4(a + i, b + i, c + i, d + i, p + i, q + i, r + i, s4 + i, n - i, def);
}

// add_epi32 wraps modulo 2^32. The totals must hold n int32 values.
void AddU16Row(int32_t* totals, const uint16_t* row, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i* t = reinterpret_cast<__m256i*>(totals + i);
    _mm256_storeu_si256(t, _mm256_add_epi32(_mm256_loadu_si256(t), LoadU16x8(row + i)));
  }
  if (i < n) scalar_kernels::AddU16Row(totals + i, row + i, n - i);
}

void AddInt32Row(int32_t* totals, const int32_t* row, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i* t = reinterpret_cast<__m256i*>(totals + i);
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    _mm256_storeu_si256(t, _mm256_add_epi32(_mm256_loadu_si256(t), v));
  }
  if (i < n) scalar_kernels::AddInt32Row(totals + i, row + i, n - i);
}

// Each value is shifted left by shift % 32 before it is added; bits shifted past 32 are lost.
// Example: row 3 with shift 4 adds 48.
void AddShiftedU16Row(int32_t* totals, const uint16_t* row, uint8_t shift, int32_t n) {
  __m128i count = _mm_cvtsi32_si128(shift % 32);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i* t = reinterpret_cast<__m256i*>(totals + i);
    __m256i v = _mm256_sll_epi32(LoadU16x8(row + i), count);
    _mm256_storeu_si256(t, _mm256_add_epi32(_mm256_loadu_si256(t), v));
  }
  if (i < n) scalar_kernels::AddShiftedU16Row(totals + i, row + i, shift, n - i);
}

namespace {

// out = default where totals < 1, else values / float(totals).
inline void DivideLanes(float* out, __m256 values, const int32_t* totals, __m256 def) {
  // The quotient is computed in every lane, including lanes with a zero total where it is inf or
  // NaN. Lanes with totals below 1 (zero and negative) then take the default. Totals above 2^24
  // round when converted to float.
  __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(totals));
  __m256i small = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), t);
  __m256 q = _mm256_div_ps(values, _mm256_cvtepi32_ps(t));
  _mm256_storeu_ps(out, _mm256_blendv_ps(q, def, _mm256_castsi256_ps(small)));
}

}  // namespace

void DivideU16ByTotals(const uint16_t* row, const int32_t* totals, float* out, int32_t n, float def) {
  __m256 vd = _mm256_set1_ps(def);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) DivideLanes(out + i, LoadU16x8AsFloat(row + i), totals + i, vd);
  if (i < n) scalar_kernels::DivideU16ByTotals(row + i, totals + i, out + i, n - i, def);
}

// Row values also go through float, so entries above 2^24 round before the division.
void DivideInt32ByTotals(const int32_t* row, const int32_t* totals, float* out, int32_t n, float def) {
  __m256 vd = _mm256_set1_ps(def);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
    DivideLanes(out + i, v, totals + i, vd);
  }
  if (i < n) scalar_kernels::DivideInt32ByTotals(row + i, totals + i, out + i, n - i, def);
}

// The shift happens in int32 before the float conversion, the same as the matching add kernel.
void DivideShiftedU16ByTotals(const uint16_t* row, uint8_t shift, const int32_t* totals, float* out,
                              int32_t n, float def) {
  __m256 vd = _mm256_set1_ps(def);
  __m128i count = _mm_cvtsi32_si128(shift % 32);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_cvtepi32_ps(_mm256_sll_epi32(LoadU16x8(row + i), count));
    DivideLanes(out + i, v, totals + i, vd);
  }
  if (i < n) scalar_kernels::DivideShiftedU16ByTotals(row + i, shift, totals + i, out + i, n - i, def);
}

// 2^(shift % 32) is exact in double, so each product is exact. The 8 values split into two groups
// of four doubles; the multiply and the add stay separate.
void AddShiftedU16RowWide(double* totals, const uint16_t* row, uint8_t shift, int32_t n) {
  const __m256d factor = _mm256_set1_pd(std::ldexp(1.0, shift % 32));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = LoadU16x8(row + i);
    __m256d low = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), factor);
    __m256d high = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), factor);
    _mm256_storeu_pd(totals + i, _mm256_add_pd(_mm256_loadu_pd(totals + i), low));
    _mm256_storeu_pd(totals + i + 4, _mm256_add_pd(_mm256_loadu_pd(totals + i + 4), high));
  }
  if (i < n) scalar_kernels::AddShiftedU16RowWide(totals + i, row + i, shift, n - i);
}

void DivideShiftedU16ByWideTotals(const uint16_t* row, uint8_t shift, const double* totals, float* out,
                                  int32_t n, float def) {
  const __m256d factor = _mm256_set1_pd(std::ldexp(1.0, shift % 32));
  // def -> double -> float is exact, so blending in double gives def's bits.
  const __m256d vd = _mm256_set1_pd(static_cast<double>(def));
  const __m256d one = _mm256_set1_pd(1.0);
  // Handles four hands: the exact scaled value divided by the double total. Totals below 1 take
  // def. cvtpd_ps then rounds the double result to float.
  auto quarter = [&](__m128i values, const double* t) {
    __m256d total = _mm256_loadu_pd(t);
    __m256d q = _mm256_div_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(values), factor), total);
    return _mm256_cvtpd_ps(_mm256_blendv_pd(q, vd, _mm256_cmp_pd(total, one, _CMP_LT_OQ)));
  };
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = LoadU16x8(row + i);
    __m128 low = quarter(_mm256_castsi256_si128(v), totals + i);
    __m128 high = quarter(_mm256_extracti128_si256(v, 1), totals + i + 4);
    // set_m128 takes the high half first, so hands i..i+3 land in the low half.
    _mm256_storeu_ps(out + i, _mm256_set_m128(high, low));
  }
  if (i < n) scalar_kernels::DivideShiftedU16ByWideTotals(row + i, shift, totals + i, out + i, n - i, def);
}

namespace {

// The float form of NormalizeShiftedU16Rows for k rows (k <= 4) whose
// exponents lie within 6 of the lowest, low: each row is scaled by
// 2^(shift - low), so values stay below 2^22 and totals below 2^24.
template <int32_t k>
void NormalizeShiftedRowsFloat(const uint16_t* const* rows, const int32_t* relative, float* const* out, int32_t n,
                               const float* def) {
  // relative[a] lies in 0..6, so 2^relative is exact in float and every product is an exact
  // integer below 2^22.
  __m256 factor[k], vd[k];
  for (int32_t a = 0; a < k; ++a) {
    factor[a] = _mm256_set1_ps(std::ldexp(1.0f, relative[a]));
    vd[a] = _mm256_set1_ps(def[a]);
  }
  const __m256 one = _mm256_set1_ps(1.0f);
  // Lanes are independent: the last count mod 8 hands go through the same
  // steps on zero-padded copies.
  auto step = [&](const uint16_t* const* in, float* const* to) {
    // Scaling every row by 2^-low leaves each quotient unchanged, since the common power of two
    // cancels exactly. The total also stays below 1 only when every value is 0, the same test
    // result as with the absolute totals.
    __m256 x[k];
    for (int32_t a = 0; a < k; ++a) x[a] = _mm256_mul_ps(LoadU16x8AsFloat(in[a]), factor[a]);
    __m256 total = x[0];
    for (int32_t a = 1; a < k; ++a) total = _mm256_add_ps(total, x[a]);
    // Integer totals are below 1 only when all entries are zero. Such lanes take each row's
    // default, and their NaN quotients are discarded.
    const __m256 none = _mm256_cmp_ps(total, one, _CMP_LT_OQ);
    for (int32_t a = 0; a < k; ++a)
      _mm256_storeu_ps(to[a], _mm256_blendv_ps(_mm256_div_ps(x[a], total), vd[a], none));
  };
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint16_t* in[k];
    float* to[k];
    for (int32_t a = 0; a < k; ++a) {
      in[a] = rows[a] + i;
      to[a] = out[a] + i;
    }
    step(in, to);
  }
  if (i < n) {
    const int32_t rest = n - i;
    // Only rest entries are copied in and out, so rows and outputs are never accessed past n. The
    // padded lanes have total 0 and their results are dropped.
    uint16_t padded[k][8] = {};
    float results[k][8];
    const uint16_t* in[k];
    float* to[k];
    for (int32_t a = 0; a < k; ++a) {
      for (int32_t j = 0; j < rest; ++j) padded[a][j] = rows[a][i + j];
      in[a] = padded[a];
      to[a] = results[a];
    }
    step(in, to);
    for (int32_t a = 0; a < k; ++a)
      for (int32_t j = 0; j < rest; ++j) out[a][i + j] = results[a][j];
  }
}

}  // namespace

void NormalizeShiftedU16Rows(const uint16_t* const* rows, const uint8_t* shifts, int32_t actions,
                             float* const* out, int32_t n, const float* def) {
  // Action counts outside 1..64 leave the outputs untouched.
  if (actions < 1 || actions > 64) return;
  if (actions <= 4) {
    // low and high start at the opposite ends of the range of shift % 32, so the first row sets
    // both.
    int32_t low = 31, high = 0;
    for (int32_t a = 0; a < actions; ++a) {
      low = std::min(low, shifts[a] % 32);
      high = std::max(high, shifts[a] % 32);
    }
    // Example: shifts {3, 5, 9} have a spread of 6 and take the float path with relative {0, 2,
    // 6}. Shifts {0, 7} have a spread of 7 and fall through to the double path.
    if (high - low <= 6) {
      int32_t relative[4];
      for (int32_t a = 0; a < actions; ++a) relative[a] = shifts[a] % 32 - low;
      switch (actions) {
        case 1: return NormalizeShiftedRowsFloat<1>(rows, relative, out, n, def);
        case 2: return NormalizeShiftedRowsFloat<2>(rows, relative, out, n, def);
        case 3: return NormalizeShiftedRowsFloat<3>(rows, relative, out, n, def);
        default: return NormalizeShiftedRowsFloat<4>(rows, relative, out, n, def);
      }
    }
  }
  // Exponents too far apart for float totals: double totals 8 hands at a time.
  const __m256d one = _mm256_set1_pd(1.0);
  // One broadcast factor per row, 2 KiB on the stack; only the first actions entries are set.
  __m256d factor[64];
  for (int32_t a = 0; a < actions; ++a) factor[a] = _mm256_set1_pd(std::ldexp(1.0, shifts[a] % 32));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Two accumulators hold hands i..i+3 and i+4..i+7. Rows are added in ascending order, the
    // order the scalar twin also uses.
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    for (int32_t a = 0; a < actions; ++a) {
      const __m256i v = LoadU16x8(rows[a] + i);
      low = _mm256_add_pd(low, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), factor[a]));
      high = _mm256_add_pd(high, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), factor[a]));
    }
    const __m256d noneLow = _mm256_cmp_pd(low, one, _CMP_LT_OQ);
    const __m256d noneHigh = _mm256_cmp_pd(high, one, _CMP_LT_OQ);
    for (int32_t a = 0; a < actions; ++a) {
      // def -> double -> float is exact, so blending in double gives def's bits.
      const __m256d vd = _mm256_set1_pd(static_cast<double>(def[a]));
      // The rows are loaded again instead of kept, since up to 64 rows would not fit in registers.
      const __m256i v = LoadU16x8(rows[a] + i);
      const __m256d qLow = _mm256_div_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), factor[a]), low);
      const __m256d qHigh =
          _mm256_div_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), factor[a]), high);
      const __m128 l = _mm256_cvtpd_ps(_mm256_blendv_pd(qLow, vd, noneLow));
      const __m128 h = _mm256_cvtpd_ps(_mm256_blendv_pd(qHigh, vd, noneHigh));
      _mm256_storeu_ps(out[a] + i, _mm256_set_m128(h, l));
    }
  }
  // The tail builds shifted pointer arrays because the scalar form takes whole rows through
  // pointer arrays.
  if (i < n) {
    const uint16_t* restRows[64];
    float* restOut[64];
    for (int32_t a = 0; a < actions; ++a) {
      restRows[a] = rows[a] + i;
      restOut[a] = out[a] + i;
    }
    scalar_kernels::NormalizeShiftedU16Rows(restRows, shifts, actions, restOut, n - i, def);
  }
}

// Takes 16 values per step. m starts at 0, so for n below 16 the scalar tail decides alone, and it
// returns 0 when nothing remains.
uint16_t MaxU16Row(const uint16_t* row, int32_t n) {
  __m256i m = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) m = _mm256_max_epu16(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
  __m128i h = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  // The largest of 8 lanes: minpos of the complements.
  uint16_t best = static_cast<uint16_t>(~_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(h, _mm_set1_epi16(-1)))));
  uint16_t tail = scalar_kernels::MaxU16Row(row + i, n - i);
  return tail > best ? tail : best;
}

// Missing value arrays count as zeros. The step is |d|^0.75, formed as sqrt(|d|) * sqrt(sqrt(|d|))
// and signed like d. Example: d = 16 gives 4 * 2 = 8, so the regret gains 8; d = -16 subtracts 8.
// Results below FLT_MIN, including every negative one, become 0.
void UpdateRegretRowFloat(float* regrets, const float* actionValues, const float* nodeValues, const uint8_t* mask,
                          int32_t n) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  const __m256 smallest = _mm256_set1_ps(FLT_MIN);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 a = actionValues ? _mm256_loadu_ps(actionValues + i) : zero;
    __m256 v = nodeValues ? _mm256_loadu_ps(nodeValues + i) : zero;
    __m256 d = _mm256_sub_ps(a, v);
    __m256 root = _mm256_sqrt_ps(_mm256_and_ps(d, absMask));
    __m256 power = _mm256_mul_ps(root, _mm256_sqrt_ps(root));
    // XOR with -0.0 flips only the sign bit. The ordered compare picks +power for d >= 0, -0.0
    // included; a NaN d gives -NaN.
    __m256 step = _mm256_blendv_ps(_mm256_xor_ps(power, signBit), power, _mm256_cmp_ps(d, zero, _CMP_GE_OQ));
    __m256 old = _mm256_loadu_ps(regrets + i);
    __m256 r = _mm256_add_ps(old, step);
    // The less-than compare is false for NaN, so a NaN regret is kept.
    r = _mm256_blendv_ps(r, zero, _mm256_cmp_ps(r, smallest, _CMP_LT_OQ));
    if (mask) r = _mm256_blendv_ps(old, r, _mm256_castsi256_ps(UnlockedLanes(mask + i)));
    _mm256_storeu_ps(regrets + i, r);
  }
  if (i < n)
    scalar_kernels::UpdateRegretRowFloat(regrets + i, actionValues ? actionValues + i : nullptr,
                                         nodeValues ? nodeValues + i : nullptr, mask ? mask + i : nullptr, n - i);
}

void AddFloatRow(float* totals, const float* row, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(totals + i, _mm256_add_ps(_mm256_loadu_ps(totals + i), _mm256_loadu_ps(row + i)));
  if (i < n) scalar_kernels::AddFloatRow(totals + i, row + i, n - i);
}

// Totals below FLT_MIN (zero, negative, subnormal and NaN) give def. Otherwise the share is capped
// at 1; for example, row 3 with total 2 gives 1.
void ShareOfFloatTotals(const float* row, const float* totals, float* out, int32_t n, float def) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 smallest = _mm256_set1_ps(FLT_MIN);
  const __m256 vd = _mm256_set1_ps(def);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 s = _mm256_loadu_ps(totals + i);
    // min returns its second operand (1) for a NaN quotient, as the reference.
    __m256 q = _mm256_min_ps(_mm256_div_ps(_mm256_loadu_ps(row + i), s), one);
    _mm256_storeu_ps(out + i, _mm256_blendv_ps(vd, q, _mm256_cmp_ps(s, smallest, _CMP_GE_OQ)));
  }
  if (i < n) scalar_kernels::ShareOfFloatTotals(row + i, totals + i, out + i, n - i, def);
}

// Each entry is the low 16 bits of trunc(scale * x), with the multiply unfused. Example: x 0.5 and
// scale 65535 give 32767.5, stored as 32767. Products out of int32 range give INT32_MIN, whose low
// 16 bits are 0.
void FloatRowTo16(uint16_t* out, const float* x, int32_t n, float scale) {
  __m256 vs = _mm256_set1_ps(scale);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) StoreLow16x8(out + i, _mm256_cvttps_epi32(_mm256_mul_ps(vs, _mm256_loadu_ps(x + i))));
  if (i < n) scalar_kernels::FloatRowTo16(out + i, x + i, n - i, scale);
}

void CopyInt32Row(int32_t* destination, const int32_t* source, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i), v);
  }
  if (i < n) scalar_kernels::CopyInt32Row(destination + i, source + i, n - i);
}

namespace {

// Four int32 lanes to their low 3 bytes each, written as exactly 12 bytes.
inline void Store24x4(uint8_t* out, __m128i v) {
  // Keeps the low three bytes of each little-endian lane and drops the top byte. The -1 entries
  // zero the four unused bytes.
  const __m128i pick = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  __m128i packed = _mm_shuffle_epi8(v, pick);
  // Writes 8 bytes, then bytes 8..11 through memcpy. Exactly 12 bytes are written, where a 16-byte
  // store would write 4 bytes past the group.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
  int32_t last = _mm_extract_epi32(packed, 2);
  std::memcpy(out + 8, &last, 4);
}

// Eight values become 24 bytes, with the upper four at out + 12.
inline void Store24x8(uint8_t* out, __m256i v) {
  Store24x4(out, _mm256_castsi256_si128(v));
  Store24x4(out + 12, _mm256_extracti128_si256(v, 1));
}

// Reads exactly 12 bytes as four 3-byte values.
inline __m128i Load24x4(const uint8_t* in) {
  // Reads bytes 8..11 through memcpy, so no more than 12 bytes are read.
  int32_t last;
  std::memcpy(&last, in + 8, 4);
  __m128i v = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)), last, 2);
  // Places each 3-byte group in the low bytes of a lane and zeroes the top byte, so results lie in
  // 0..2^24 - 1.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  return _mm_shuffle_epi8(v, spread);
}

}  // namespace

// out must hold 3 * n bytes. Each block of 8 values fills 24 bytes at out + 3 * i.
void Pack24(uint8_t* out, const uint16_t* row, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) Store24x8(out + 3 * i, LoadU16x8(row + i));
  if (i < n) scalar_kernels::Pack24(out + 3 * i, row + i, n - i);
}

// Only the low 24 bits of each value are kept. Negative values or values from 2^24 up come back
// from Unpack24 as their low 24 bits, zero-extended.
void Pack24Int32(uint8_t* out, const int32_t* row, int32_t n) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) Store24x8(out + 3 * i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
  if (i < n) scalar_kernels::Pack24Int32(out + 3 * i, row + i, n - i);
}

// Takes four values (12 bytes) per step, so only the last n mod 4 go through the scalar form.
void Unpack24(int32_t* out, const uint8_t* in, int32_t n) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Load24x4(in + 3 * i));
  if (i < n) scalar_kernels::Unpack24(out + i, in + 3 * i, n - i);
}

}  // namespace avx2_kernels
