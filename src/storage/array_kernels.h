// Row kernels shared by the node storages: regret matching with defaults,
// weighted accumulation of strategy rows into sums (float, rounded int32 and
// uint16, scaled uint16 with halving), row additions and divisions by
// totals, float-to-16-bit conversion and 24-bit packing.
//
// Every kernel exists twice with the same arguments: a scalar reference
// (namespace scalar_kernels, baseline x86-64) and an AVX2+FMA form
// (namespace avx2_kernels, in array_kernels_avx2.cpp). The unqualified names
// run the AVX2 form; NormalizeU16x2/x3 run an AVX-512 form instead when
// UseAvx512() is true. All forms give bit-identical results: divisions are
// exact in every form, float-to-int conversions truncate with the vector
// rule (out of range or NaN gives INT32_MIN), and the sums are formed in the
// same order. No kernel allocates, locks or reports errors; counts <= 0 do
// nothing. Inputs and outputs need no alignment.
#pragma once

#include <cstdint>

#include "storage/pooled_array.h"

// X(return, name, parameters, arguments)
#define QUANDREL_ARRAY_KERNELS(X)                                                                   \
  X(void, AccumulateMasked, (float* row, const PooledArray& source, const uint8_t* mask, float x),  \
    (row, source, mask, x))                                                                         \
  X(void, AccumulateRoundedInt32,                                                                   \
    (int32_t * row, const PooledArray& source, const uint8_t* mask, float x), (row, source, mask, x)) \
  X(void, AccumulateRoundedU16,                                                                     \
    (uint16_t * row, const PooledArray& source, const uint8_t* mask, float x),                      \
    (row, source, mask, x))                                                                         \
  X(void, AccumulateScaledU16,                                                                      \
    (uint16_t * row, const PooledArray& source, uint8_t* shift, int32_t limit, float x),            \
    (row, source, shift, limit, x))                                                                 \
  X(void, NormalizeFloat2,                                                                          \
    (const float* a, const float* b, float* p, float* q, int32_t n, const float* def),              \
    (a, b, p, q, n, def))                                                                           \
  X(void, NormalizeFloat3,                                                                          \
    (const float* a, const float* b, const float* c, float* p, float* q, float* r, int32_t n,       \
     const float* def),                                                                             \
    (a, b, c, p, q, r, n, def))                                                                     \
  X(void, NormalizeU16x2,                                                                           \
    (const uint16_t* a, const uint16_t* b, float* p, float* q, int32_t n, const float* def),        \
    (a, b, p, q, n, def))                                                                           \
  X(void, NormalizeU16x3,                                                                           \
    (const uint16_t* a, const uint16_t* b, const uint16_t* c, float* p, float* q, float* r,         \
     int32_t n, const float* def),                                                                  \
    (a, b, c, p, q, r, n, def))                                                                     \
  X(void, NormalizeU16x4,                                                                           \
    (const uint16_t* a, const uint16_t* b, const uint16_t* c, const uint16_t* d, float* p,          \
     float* q, float* r, float* s, int32_t n, const float* def),                                    \
    (a, b, c, d, p, q, r, s, n, def))                                                               \
  X(void, AddU16Row, (int32_t * totals, const uint16_t* row, int32_t n), (totals, row, n))          \
  X(void, AddInt32Row, (int32_t * totals, const int32_t* row, int32_t n), (totals, row, n))         \
  X(void, AddShiftedU16Row, (int32_t * totals, const uint16_t* row, uint8_t shift, int32_t n),      \
    (totals, row, shift, n))                                                                        \
  X(void, DivideU16ByTotals,                                                                        \
    (const uint16_t* row, const int32_t* totals, float* out, int32_t n, float def),                 \
    (row, totals, out, n, def))                                                                     \
  X(void, DivideInt32ByTotals,                                                                      \
    (const int32_t* row, const int32_t* totals, float* out, int32_t n, float def),                  \
    (row, totals, out, n, def))                                                                     \
  X(void, DivideShiftedU16ByTotals,                                                                 \
    (const uint16_t* row, uint8_t shift, const int32_t* totals, float* out, int32_t n, float def),  \
    (row, shift, totals, out, n, def))                                                              \
  X(void, AddShiftedU16RowWide,                                                                      \
    (double* totals, const uint16_t* row, uint8_t shift, int32_t n), (totals, row, shift, n))         \
  X(void, DivideShiftedU16ByWideTotals,                                                             \
    (const uint16_t* row, uint8_t shift, const double* totals, float* out, int32_t n, float def),   \
    (row, shift, totals, out, n, def))                                                              \
  X(void, NormalizeShiftedU16Rows,                                                                  \
    (const uint16_t* const* rows, const uint8_t* shifts, int32_t actions, float* const* out,         \
     int32_t n, const float* def),                                                                  \
    (rows, shifts, actions, out, n, def))                                                           \
  X(uint16_t, MaxU16Row, (const uint16_t* row, int32_t n), (row, n))                                \
  X(void, UpdateRegretRowFloat,                                                                     \
    (float* regrets, const float* actionValues, const float* nodeValues, const uint8_t* mask,       \
     int32_t n),                                                                                    \
    (regrets, actionValues, nodeValues, mask, n))                                                   \
  X(void, AddFloatRow, (float* totals, const float* row, int32_t n), (totals, row, n))              \
  X(void, ShareOfFloatTotals,                                                                       \
    (const float* row, const float* totals, float* out, int32_t n, float def),                      \
    (row, totals, out, n, def))                                                                     \
  X(void, FloatRowTo16, (uint16_t * out, const float* x, int32_t n, float scale),                   \
    (out, x, n, scale))                                                                             \
  X(void, CopyInt32Row, (int32_t * destination, const int32_t* source, int32_t n),                 \
    (destination, source, n))                                                                       \
  X(void, Pack24, (uint8_t * out, const uint16_t* row, int32_t n), (out, row, n))                   \
  X(void, Pack24Int32, (uint8_t * out, const int32_t* row, int32_t n), (out, row, n))               \
  X(void, Unpack24, (int32_t * out, const uint8_t* in, int32_t n), (out, in, n))

#define QUANDREL_DECLARE_KERNEL(ret, name, params, args) ret name params;

namespace scalar_kernels {
QUANDREL_ARRAY_KERNELS(QUANDREL_DECLARE_KERNEL)
}
namespace avx2_kernels {
QUANDREL_ARRAY_KERNELS(QUANDREL_DECLARE_KERNEL)
}
namespace avx512_kernels {
void NormalizeU16x2(const uint16_t* a, const uint16_t* b, float* p, float* q, int32_t n,
                    const float* def);
void NormalizeU16x3(const uint16_t* a, const uint16_t* b, const uint16_t* c, float* p, float* q,
                    float* r, int32_t n, const float* def);
}  // namespace avx512_kernels

QUANDREL_ARRAY_KERNELS(QUANDREL_DECLARE_KERNEL)

// The wide-total kernels, for rows whose shifted values and totals need more
// than 32 bits:
// - AddShiftedU16RowWide: totals[i] += row[i] * 2^(shift % 32), in double.
// - DivideShiftedU16ByWideTotals: out[i] = def where totals[i] < 1, else
//   (float)((row[i] * 2^(shift % 32)) / totals[i]) with a double division.
// Every shifted value is an integer below 2^47 and exact in double; totals
// made of at most 64 of them stay below 2^53 and are exact too, so the
// quotients equal those of 64-bit integer totals converted to double.
// - NormalizeShiftedU16Rows: both in one walk without a totals array, for
//   1 to 64 rows: totals[i] = sum over a of rows[a][i] * 2^(shifts[a] % 32)
//   in double, out[a][i] = def[a] where totals[i] < 1, else
//   (float)((rows[a][i] * 2^(shifts[a] % 32)) / totals[i]). The AVX2 form
//   works in float when the exponents of at most 4 rows lie within 6 of
//   each other: every value and total is then an integer of at most 24 bits
//   times a common power of two, exact in float, and a float division gives
//   the bits of the double quotient rounded to float (double rounding through
//   53 bits is harmless for a quotient of two floats). Other rows take the
//   double form.
// MaxU16Row: the largest of the n values (0 for n <= 0).
//
// The float regret kernels of the turn and float river storages:
// - UpdateRegretRowFloat: for every hand whose mask byte is 0 (every hand
//   without a mask), d = a - v with a = actionValues[i] and v =
//   nodeValues[i] (0.0f for an absent array); with p = sqrt(|d|) *
//   sqrt(sqrt(|d|)) the regret becomes r + p for d >= 0, else r - p, and 0
//   when the sum lies below FLT_MIN (NaN stays NaN).
// - AddFloatRow: totals[i] += row[i].
// - ShareOfFloatTotals: out[i] = min(1, row[i] / totals[i]) where totals[i]
//   >= FLT_MIN (a NaN quotient gives 1), else def.

// Float to int32 with the vector conversion's rule: truncation toward zero,
// INT32_MIN for NaN and for values outside the int32 range.
inline int32_t TruncToInt32(float v) {
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}
