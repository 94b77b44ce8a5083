// Per-hand vector operations of the traversal on PooledArrays.
//
// An absent array (null data, count kept) is the zero vector: it is never
// computed on, and every operation below says what an absent input gives.
// Element loops run in float unless noted. The element loops go through the
// raw row kernels at the end of this header: a scalar reference and an
// AVX2 form of each (FmaInto also a 16-lane AVX-512 form used when
// UseAvx512() holds). Every element is computed by the same single rounded
// operation in every form (the build has no implicit fused multiply-add), so
// the forms agree bit for bit; the traversal calls the AVX2 forms, which the
// program requires at start-up.
#pragma once

#include <cstdint>

#include "storage/pooled_array.h"

// a[i] *= x. Absent a: nothing.
void ScaleArray(PooledArray& a, float x);
// a[i] *= p where a[i] >= 0, else a[i] *= q. Absent a: nothing.
void ScaleSigned(PooledArray& a, float p, float q);
// a[i] *= p where a[i] > 0. Absent a: nothing.
void ScalePositives(PooledArray& a, float p);
// a[i] *= b[i]. a or b absent: a becomes absent with b's count.
void MultiplyByArray(PooledArray& a, const PooledArray& b);
// d = a x b elementwise, d sized to a's count (pool when it fits). a or b
// absent: d absent with a's count.
void MultiplyArrays(PooledArray& d, const PooledArray& a, const PooledArray& b);
// s[i] *= r[i]; s becomes absent when no result is > 0. r absent: s absent
// with r's count.
void WeightByReach(PooledArray& s, const PooledArray& r);
// d = r x s; d becomes absent when the sum of d is below FLT_MIN. r absent:
// d absent with r's count (d must not hold data then: FatalError).
void ReachTimesStrategy(PooledArray& d, const PooledArray& r, const PooledArray& s);
// d[i] = a[i] x b[i] + d[i], fused. a or b absent: nothing; d absent: zeroed first.
void FmaInto(PooledArray& d, const PooledArray& a, const PooledArray& b);
// d[i] += a[i]. a absent: nothing; d absent: d becomes a copy of a.
void AddArray(PooledArray& d, const PooledArray& a);
// d[i] = max(a[i], d[i]). d absent: zeroed first; a absent: d[i] = max(d[i], 0).
void MaxInto(PooledArray& d, const PooledArray& a);
// d[i] = a[i] x s[i] where mask[i] != 0, else a[i]. a or s absent: d absent
// with a's count.
void MaskedProduct(PooledArray& d, const PooledArray& a, const PooledArray& s, const uint8_t* mask);
// Where mask[i] != 0: d[i] += a[i] x s[i]; else d[i] = max(a[i], d[i]).
// d absent: zeroed first; a or s absent: d[i] = max(d[i], 0) where mask[i] is 0.
void MaskedBestResponse(PooledArray& d, const PooledArray& a, const PooledArray& s,
                        const uint8_t* mask);
// d[i] = src[i] where z[i] is exactly 0.
void CopyWhereZero(PooledArray& d, const PooledArray& src, const PooledArray& z);
// The rows that the hands without sums take from src: with sum the copy of
// rows[0] plus rows[1], ..., rows[k - 1] (AddArray), CopyWhereZero of each
// row a with src[a] and sum; the same values without the sum array.
void CopyWhereRowSumZero(PooledArray* rows, const PooledArray* src, int32_t k);
// Gives an absent array memory for its count (scalable allocator), zeroed when asked.
void AllocatePooledArray(PooledArray& a, bool zero);
// d = a copy of s (absent s: d absent with s's count).
void CopyArray(PooledArray& d, const PooledArray& s);
// d = zeros of count n (plain allocation).
void ZeroArray(PooledArray& d, int32_t n);

// Raw row forms of the fused multiply-add: d[i] = fma(a[i], b[i], d[i]).
void FmaIntoRowScalar(float* d, const float* a, const float* b, int32_t n);
void FmaIntoRowAvx2(float* d, const float* a, const float* b, int32_t n);
void FmaIntoRowWide(float* d, const float* a, const float* b, int32_t n);

// Raw row kernels of the other operations: the scalar references in
// namespace scalar_rows, the AVX2 forms under the same names in avx2_rows.
// Rows may not overlap unless they are the same row.
namespace scalar_rows {
// d[i] += a[i]
void AddRow(float* d, const float* a, int32_t n);
// d[i] = a[i] x b[i]
void MultiplyRow(float* d, const float* a, const float* b, int32_t n);
// s[i] *= r[i]; true when some result is > 0
bool WeightRow(float* s, const float* r, int32_t n);
// a[i] *= x
void ScaleRow(float* a, float x, int32_t n);
// a[i] *= p where a[i] >= 0, else a[i] *= q (NaN takes q)
void ScaleSignedRow(float* a, float p, float q, int32_t n);
// a[i] *= p where a[i] > 0
void ScalePositivesRow(float* a, float p, int32_t n);
// d[i] = std::max(a[i], d[i]): d[i] when a[i] < d[i], else a[i]
void MaxRow(float* d, const float* a, int32_t n);
// d[i] = std::max(d[i], 0.0f): 0 when d[i] < 0, else d[i]
void MaxZeroRow(float* d, int32_t n);
// d[i] = src[i] where z[i] == 0 (either zero)
void CopyWhereZeroRow(float* d, const float* src, const float* z, int32_t n);
// With sum[i] = rows[0][i] + rows[1][i] + ... + rows[k - 1][i] (left to
// right, in float): rows[a][i] = src[a][i] for every a where sum[i] == 0
// (either zero). CopyWhereZeroRow of each row with that sum, in one walk;
// 1 <= k <= 64.
void CopyWhereRowSumZero(float* const* rows, const float* const* src, int32_t k, int32_t n);
}  // namespace scalar_rows

namespace avx2_rows {
void AddRow(float* d, const float* a, int32_t n);
void MultiplyRow(float* d, const float* a, const float* b, int32_t n);
bool WeightRow(float* s, const float* r, int32_t n);
void ScaleRow(float* a, float x, int32_t n);
void ScaleSignedRow(float* a, float p, float q, int32_t n);
void ScalePositivesRow(float* a, float p, int32_t n);
void MaxRow(float* d, const float* a, int32_t n);
void MaxZeroRow(float* d, int32_t n);
void CopyWhereZeroRow(float* d, const float* src, const float* z, int32_t n);
void CopyWhereRowSumZero(float* const* rows, const float* const* src, int32_t k, int32_t n);
}  // namespace avx2_rows
