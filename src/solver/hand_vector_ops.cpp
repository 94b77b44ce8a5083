// Scalar per-hand vector operations of the traversal (see hand_vector_ops.h).
#include "solver/hand_vector_ops.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/output.h"
#include "base/settings.h"

namespace scalar_rows {

void AddRow(float* d, const float* a, int32_t n) {
  for (int32_t i = 0; i < n; ++i) d[i] += a[i];
}

void MultiplyRow(float* d, const float* a, const float* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) d[i] = a[i] * b[i];
}

// The flag is or-ed over every product, so a row whose products are all zero, negative or NaN
// returns false. WeightByReach then makes that row absent.
bool WeightRow(float* s, const float* r, int32_t n) {
  bool positive = false;
  for (int32_t i = 0; i < n; ++i) {
    s[i] *= r[i];
    positive |= s[i] > 0.0f;
  }
  return positive;
}

void ScaleRow(float* a, float x, int32_t n) {
  for (int32_t i = 0; i < n; ++i) a[i] *= x;
}

// The test a[i] >= 0 is false for NaN, so a NaN element is multiplied by q; the AVX2 form keeps
// this with an ordered comparison.
void ScaleSignedRow(float* a, float p, float q, int32_t n) {
  for (int32_t i = 0; i < n; ++i) a[i] *= a[i] >= 0.0f ? p : q;
}

void ScalePositivesRow(float* a, float p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (a[i] > 0.0f) a[i] *= p;
}

// std::max(x, y) returns x unless x < y, so d[i] is kept only when a[i] < d[i]. The argument order
// fixes which value a NaN or a signed zero gives, and the AVX2 form matches it.
void MaxRow(float* d, const float* a, int32_t n) {
  for (int32_t i = 0; i < n; ++i) d[i] = std::max(a[i], d[i]);
}

void MaxZeroRow(float* d, int32_t n) {
  for (int32_t i = 0; i < n; ++i) d[i] = std::max(d[i], 0.0f);
}

void CopyWhereZeroRow(float* d, const float* src, const float* z, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (z[i] == 0.0f) d[i] = src[i];
}

// The sum is added left to right in float, so rounding decides whether it is exactly 0. For
// example, with k = 2 and rows 1.0 and -1.0 the sum is 0, so both rows take their src values at
// that hand.
void CopyWhereRowSumZero(float* const* rows, const float* const* src, int32_t k, int32_t n) {
  if (k < 1) return;
  for (int32_t i = 0; i < n; ++i) {
    float sum = rows[0][i];
    for (int32_t a = 1; a < k; ++a) sum += rows[a][i];
    if (sum != 0.0f) continue;
    for (int32_t a = 0; a < k; ++a) rows[a][i] = src[a][i];
  }
}

}  // namespace scalar_rows

void ScaleArray(PooledArray& a, float x) {
  if (!a.data) return;
  avx2_rows::ScaleRow(a.data, x, a.count);
}

void ScaleSigned(PooledArray& a, float p, float q) {
  if (!a.data) return;
  avx2_rows::ScaleSignedRow(a.data, p, q, a.count);
}

void ScalePositives(PooledArray& a, float p) {
  if (!a.data) return;
  avx2_rows::ScalePositivesRow(a.data, p, a.count);
}

// Either side absent makes the product zero, so a is released and left absent with b's count.
void MultiplyByArray(PooledArray& a, const PooledArray& b) {
  if (!a.data || !b.data) {
    a.Release();
    a.count = b.count;
    return;
  }
  avx2_rows::MultiplyRow(a.data, a.data, b.data, a.count);
}

void MultiplyArrays(PooledArray& d, const PooledArray& a, const PooledArray& b) {
  if (!a.data || !b.data) {
    d.Release();
    d.count = a.count;
    return;
  }
  ResizePresent(d, a.count, true);
  avx2_rows::MultiplyRow(d.data, a.data, b.data, a.count);
}

void WeightByReach(PooledArray& s, const PooledArray& r) {
  if (!r.data || !s.data) {
    s.Release();
    s.count = r.count;
    return;
  }
  if (!avx2_rows::WeightRow(s.data, r.data, s.count)) s.FreeData();
}

void ReachTimesStrategy(PooledArray& d, const PooledArray& r, const PooledArray& s) {
  if (!r.data || !s.data) {
    // If d still holds data while the reach is absent, the call ends in FatalError rather than
    // dropping that data.
    if (d.data && !r.data) FatalError(nullptr);
    d.Release();
    d.count = r.count;
    return;
  }
  ResizePresent(d, r.count, true);
  float sum = 0.0f;
  for (int32_t i = 0; i < r.count; ++i) {
    d.data[i] = r.data[i] * s.data[i];
    sum += d.data[i];
  }
  // The sum serves only as a test. All-zero products, or negatives cancelling positives, leave it
  // below FLT_MIN, and d becomes absent.
  if (sum < FLT_MIN) d.FreeData();
}

void FmaIntoRowScalar(float* d, const float* a, const float* b, int32_t n) {
  for (int32_t i = 0; i < n; ++i) d[i] = std::fmaf(a[i], b[i], d[i]);
}

void FmaInto(PooledArray& d, const PooledArray& a, const PooledArray& b) {
  if (!a.data || !b.data) return;
  // An absent d is the zero vector, so it gets zeroed memory sized to a's count before
  // accumulating; d's count then bounds the walk.
  if (!d.data) {
    d.count = a.count;
    AllocatePooledArray(d, true);
  }
  if (UseAvx512())
    FmaIntoRowWide(d.data, a.data, b.data, d.count);
  else
    FmaIntoRowAvx2(d.data, a.data, b.data, d.count);
}

void AddArray(PooledArray& d, const PooledArray& a) {
  if (!a.data) return;
  if (!d.data) {
    CopyArray(d, a);
    return;
  }
  avx2_rows::AddRow(d.data, a.data, d.count);
}

void MaxInto(PooledArray& d, const PooledArray& a) {
  if (!d.data) {
    // A count of 0 is taken to mean unsized, so d takes a's count before allocation.
    if (d.count == 0) d.count = a.count;
    AllocatePooledArray(d, true);
  }
  if (!a.data) {
    avx2_rows::MaxZeroRow(d.data, d.count);
    return;
  }
  avx2_rows::MaxRow(d.data, a.data, d.count);
}

void MaskedProduct(PooledArray& d, const PooledArray& a, const PooledArray& s, const uint8_t* mask) {
  if (!a.data || !s.data) {
    d.Release();
    d.count = a.count;
    return;
  }
  ResizePresent(d, a.count, true);
  for (int32_t i = 0; i < a.count; ++i) d.data[i] = mask[i] ? a.data[i] * s.data[i] : a.data[i];
}

void MaskedBestResponse(PooledArray& d, const PooledArray& a, const PooledArray& s,
                        const uint8_t* mask) {
  if (!d.data) {
    if (d.count == 0) d.count = a.count;
    AllocatePooledArray(d, true);
  }
  // With a or s absent the added term is zero: masked-in hands keep d and masked-off hands take
  // max(d, 0).
  if (!a.data || !s.data) {
    for (int32_t i = 0; i < d.count; ++i)
      if (!mask[i]) d.data[i] = std::max(d.data[i], 0.0f);
    return;
  }
  for (int32_t i = 0; i < d.count; ++i)
    d.data[i] = mask[i] ? std::fmaf(a.data[i], s.data[i], d.data[i]) : std::max(a.data[i], d.data[i]);
}

void CopyWhereZero(PooledArray& d, const PooledArray& src, const PooledArray& z) {
  if (!d.data || !src.data || !z.data) return;
  avx2_rows::CopyWhereZeroRow(d.data, src.data, z.data, d.count);
}

void CopyWhereRowSumZero(PooledArray* rows, const PooledArray* src, int32_t k) {
  if (k < 1) return;
  // The one walk needs every row and source present with one count; anything
  // else takes the sum array.
  bool plain = k <= 64;
  for (int32_t a = 0; a < k && plain; ++a)
    plain = rows[a].data && src[a].data && rows[a].count == rows[0].count && src[a].count >= rows[0].count;
  // On this path CopyWhereZero leaves a row alone when that row, its source or the sum is absent.
  // AddArray skips absent rows and copies a present one into an absent sum.
  if (!plain) {
    PooledArray sum;
    CopyArray(sum, rows[0]);
    for (int32_t a = 1; a < k; ++a) AddArray(sum, rows[a]);
    for (int32_t a = 0; a < k; ++a) CopyWhereZero(rows[a], src[a], sum);
    return;
  }
  float* d[64];
  const float* s[64];
  for (int32_t a = 0; a < k; ++a) {
    d[a] = rows[a].data;
    s[a] = src[a].data;
  }
  avx2_rows::CopyWhereRowSumZero(d, s, k, rows[0].count);
}

void AllocatePooledArray(PooledArray& a, bool zero) {
  // The count is read before Release so the new memory can be sized from it; ResizePresent is the
  // fallback when Resize leaves no data for a positive count.
  int32_t n = a.count;
  a.Release();
  a.Resize(n, false);
  if (!a.data && n > 0) ResizePresent(a, n, false);
  if (zero && a.data) std::memset(a.data, 0, sizeof(float) * n);
}

void CopyArray(PooledArray& d, const PooledArray& s) {
  if (!s.data) {
    d.Release();
    d.count = s.count;
    return;
  }
  ResizePresent(d, s.count, false);
  std::memcpy(d.data, s.data, sizeof(float) * s.count);
}

void ZeroArray(PooledArray& d, int32_t n) {
  // Unlike AllocatePooledArray, this sizes straight through ResizePresent and zeroes only when
  // data came back.
  ResizePresent(d, n, false);
  if (d.data) std::memset(d.data, 0, sizeof(float) * n);
}
