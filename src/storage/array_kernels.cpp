// Scalar reference kernels and the dispatch of the unqualified kernel names.
// The vector forms in array_kernels_avx2.cpp / _avx512.cpp must match these
// bit for bit (see the header for the shared rules).
#include "storage/array_kernels.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/settings.h"

namespace scalar_kernels {

namespace {

// A null mask leaves every hand unlocked; a nonzero byte marks a hand whose row value the kernels
// leave alone.
inline bool Unlocked(const uint8_t* mask, int32_t i) { return !mask || mask[i] == 0; }

}  // namespace

// Adds x times each source value over source.count hands, so the row must have that many. The
// product is rounded to float before the add: two roundings rather than one fused step.
void AccumulateMasked(float* row, const PooledArray& source, const uint8_t* mask, float x) {
  if (!source.data) return;
  const float* s = source.data;
  for (int32_t i = 0; i < source.count; ++i) {
    if (Unlocked(mask, i)) {
      float product = x * s[i];
      row[i] = row[i] + product;
    }
  }
}

// Each hand gains x*s rounded half up: fmaf adds 0.5 to the exact product, the row value is added
// as float, and the sum is truncated. With x = 3, s = 0.5 and a row value of 10: 2.0 + 10 gives
// 12. Row values below 2^24 convert to float exactly.
void AccumulateRoundedInt32(int32_t* row, const PooledArray& source, const uint8_t* mask, float x) {
  if (!(x > 0.0f) || !source.data) return;
  const float* s = source.data;
  for (int32_t i = 0; i < source.count; ++i) {
    if (Unlocked(mask, i)) row[i] = TruncToInt32(std::fmaf(x, s[i], 0.5f) + static_cast<float>(row[i]));
  }
}

void AccumulateRoundedU16(uint16_t* row, const PooledArray& source, const uint8_t* mask, float x) {
  if (!(x > 0.0f) || !source.data) return;
  const float* s = source.data;
  // Without a mask, the rounded increment is added in integers and the result keeps its low 16
  // bits. With a mask, the increment and the row value are added as float before truncation.
  if (!mask) {
    for (int32_t i = 0; i < source.count; ++i) {
      uint32_t add = static_cast<uint32_t>(TruncToInt32(std::fmaf(x, s[i], 0.5f)));
      row[i] = static_cast<uint16_t>(row[i] + add);
    }
    return;
  }
  for (int32_t i = 0; i < source.count; ++i) {
    if (mask[i] == 0) {
      int32_t v = TruncToInt32(std::fmaf(x, s[i], 0.5f) + static_cast<float>(row[i]));
      row[i] = static_cast<uint16_t>(static_cast<uint32_t>(v));
    }
  }
}

void AccumulateScaledU16(uint16_t* row, const PooledArray& source, uint8_t* shift, int32_t limit,
                         float x) {
  if (!source.data || source.count <= 0) return;
  const float* s = source.data;
  int32_t n = source.count;
  // Row values stand for a value times 2^shift, so the weight is divided by that factor to add
  // contributions at the row's scale. shift % 32 keeps the exponent within 0 to 31.
  float g = static_cast<float>(static_cast<double>(x) / std::ldexp(1.0, *shift % 32));
  // Pass 1: the largest new sum. Pass 2: the sums again, shifted by the number
  // of halvings that bring the largest within the limit (halving k times is a
  // shift by k), so no scratch row is needed.
  uint32_t m = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t t = row[i] + static_cast<uint32_t>(TruncToInt32(std::fmaf(g, s[i], 0.5f)));
    if (t > m) m = t;
  }
  int k = 0;
  // k is the number of halvings that bring the largest new sum within limit. With limit 65535 and
  // a largest sum of 150000: 150000 to 75000 to 37500 gives k = 2, so every sum is shifted right
  // by 2 and shift rises by 2.
  while (m > static_cast<uint32_t>(limit)) {
    m >>= 1;
    ++k;
  }
  for (int32_t i = 0; i < n; ++i) {
    // The sums are formed in 32 bits again, so none loses high bits before the shift.
    uint32_t t = row[i] + static_cast<uint32_t>(TruncToInt32(std::fmaf(g, s[i], 0.5f)));
    row[i] = static_cast<uint16_t>(t >> k);
  }
  *shift = static_cast<uint8_t>(*shift + k);
}

void NormalizeFloat2(const float* a, const float* b, float* p, float* q, int32_t n, const float* def) {
  for (int32_t i = 0; i < n; ++i) {
    float s = a[i] + b[i];
    // Sums below FLT_MIN, including 0, negatives and NaN, take the default pair.
    if (s >= FLT_MIN) {
      p[i] = a[i] / s;
      q[i] = b[i] / s;
    } else {
      p[i] = def[0];
      q[i] = def[1];
    }
  }
}

void NormalizeFloat3(const float* a, const float* b, const float* c, float* p, float* q, float* r,
                     int32_t n, const float* def) {
  // Same rule as NormalizeFloat2, over three rows.
  for (int32_t i = 0; i < n; ++i) {
    float s = a[i] + b[i] + c[i];
    if (s >= FLT_MIN) {
      p[i] = a[i] / s;
      q[i] = b[i] / s;
      r[i] = c[i] / s;
    } else {
      p[i] = def[0];
      q[i] = def[1];
      r[i] = def[2];
    }
  }
}

void NormalizeU16x2(const uint16_t* a, const uint16_t* b, float* p, float* q, int32_t n,
                    const float* def) {
  for (int32_t i = 0; i < n; ++i) {
    float fa = a[i], fb = b[i];
    float s = fa + fb;
    // q is 1 - p, so with a zero sum q is 1 - def[0] and def[1] is never read.
    float v = s > 0.0f ? fa / s : def[0];
    p[i] = v;
    q[i] = 1.0f - v;
  }
}

void NormalizeU16x3(const uint16_t* a, const uint16_t* b, const uint16_t* c, float* p, float* q,
                    float* r, int32_t n, const float* def) {
  for (int32_t i = 0; i < n; ++i) {
    float fa = a[i], fb = b[i], fc = c[i];
    float s = fa + fb + fc;
    // One reciprocal per hand, then three multiplies; a result can differ in the last bit from
    // dividing each value by the sum.
    if (s > 0.0f) {
      float inv = 1.0f / s;
      p[i] = fa * inv;
      q[i] = fb * inv;
      r[i] = fc * inv;
    } else {
      p[i] = def[0];
      q[i] = def[1];
      r[i] = def[2];
    }
  }
}

void NormalizeU16x4(const uint16_t* a, const uint16_t* b, const uint16_t* c, const uint16_t* d,
                    float* p, float* q, float* r, float* s4, int32_t n, const float* def) {
  for (int32_t i = 0; i < n; ++i) {
    float fa = a[i], fb = b[i], fc = c[i], fd = d[i];
    float s = fa + fb + fc + fd;
    // Same reciprocal form as NormalizeU16x3, over four rows.
    if (s > 0.0f) {
      float inv = 1.0f / s;
      p[i] = fa * inv;
      q[i] = fb * inv;
      r[i] = fc * inv;
      s4[i] = fd * inv;
    } else {
      p[i] = def[0];
      q[i] = def[1];
      r[i] = def[2];
      s4[i] = def[3];
    }
  }
}

void AddU16Row(int32_t* totals, const uint16_t* row, int32_t n) {
  // Added as unsigned, so a total past INT32_MAX wraps instead of being a signed overflow.
  for (int32_t i = 0; i < n; ++i) totals[i] = static_cast<int32_t>(static_cast<uint32_t>(totals[i]) + row[i]);
}

void AddInt32Row(int32_t* totals, const int32_t* row, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    totals[i] = static_cast<int32_t>(static_cast<uint32_t>(totals[i]) + static_cast<uint32_t>(row[i]));
}

void AddShiftedU16Row(int32_t* totals, const uint16_t* row, uint8_t shift, int32_t n) {
  // Each value counts as value times 2^(shift % 32); the modulo keeps the shift count defined for
  // a uint32.
  int k = shift % 32;
  for (int32_t i = 0; i < n; ++i)
    totals[i] = static_cast<int32_t>(static_cast<uint32_t>(totals[i]) + (static_cast<uint32_t>(row[i]) << k));
}

void DivideU16ByTotals(const uint16_t* row, const int32_t* totals, float* out, int32_t n, float def) {
  // Totals below 1, zero or negative, give def.
  for (int32_t i = 0; i < n; ++i)
    out[i] = totals[i] < 1 ? def : static_cast<float>(row[i]) / static_cast<float>(totals[i]);
}

void DivideInt32ByTotals(const int32_t* row, const int32_t* totals, float* out, int32_t n, float def) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = totals[i] < 1 ? def : static_cast<float>(row[i]) / static_cast<float>(totals[i]);
}

void DivideShiftedU16ByTotals(const uint16_t* row, uint8_t shift, const int32_t* totals, float* out,
                              int32_t n, float def) {
  int k = shift % 32;
  for (int32_t i = 0; i < n; ++i) {
    // The row value is scaled back up by 2^(shift % 32) before it is divided by the total, which
    // holds scaled values.
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(row[i]) << k);
    out[i] = totals[i] < 1 ? def : static_cast<float>(v) / static_cast<float>(totals[i]);
  }
}

void AddShiftedU16RowWide(double* totals, const uint16_t* row, uint8_t shift, int32_t n) {
  // Double totals hold scaled sums whose size an int32 total could not hold.
  const double factor = std::ldexp(1.0, shift % 32);
  for (int32_t i = 0; i < n; ++i) totals[i] += static_cast<double>(row[i]) * factor;
}

void DivideShiftedU16ByWideTotals(const uint16_t* row, uint8_t shift, const double* totals, float* out,
                                  int32_t n, float def) {
  const double factor = std::ldexp(1.0, shift % 32);
  for (int32_t i = 0; i < n; ++i)
    out[i] = totals[i] < 1.0 ? def : static_cast<float>(static_cast<double>(row[i]) * factor / totals[i]);
}

void NormalizeShiftedU16Rows(const uint16_t* const* rows, const uint8_t* shifts, int32_t actions,
                             float* const* out, int32_t n, const float* def) {
  // factors has room for 64 actions; a count outside 1 to 64 leaves out unwritten.
  if (actions < 1 || actions > 64) return;
  double factors[64];
  for (int32_t a = 0; a < actions; ++a) factors[a] = std::ldexp(1.0, shifts[a] % 32);
  // Per hand: the total of the scaled values in double, then each action's share. A total below 1
  // gives def for each action.
  for (int32_t i = 0; i < n; ++i) {
    double total = 0.0;
    for (int32_t a = 0; a < actions; ++a) total += static_cast<double>(rows[a][i]) * factors[a];
    for (int32_t a = 0; a < actions; ++a)
      out[a][i] = total < 1.0 ? def[a] : static_cast<float>(static_cast<double>(rows[a][i]) * factors[a] / total);
  }
}

uint16_t MaxU16Row(const uint16_t* row, int32_t n) {
  uint16_t m = 0;
  // 0 for an empty row.
  for (int32_t i = 0; i < n; ++i) m = row[i] > m ? row[i] : m;
  return m;
}

void UpdateRegretRowFloat(float* regrets, const float* actionValues, const float* nodeValues, const uint8_t* mask,
                          int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (mask && mask[i] != 0) continue;
    // A missing value array counts as all zeros.
    float d = (actionValues ? actionValues[i] : 0.0f) - (nodeValues ? nodeValues[i] : 0.0f);
    float root = std::sqrt(std::fabs(d));
    // root is |d|^0.5 and sqrt(root) is |d|^0.25, so power is |d|^0.75, added with d's sign. For d
    // = 16, root is 4 and power is 4 x 2 = 8.
    float power = root * std::sqrt(root);
    float r = regrets[i] + (d >= 0.0f ? power : -power);
    // Results below FLT_MIN, negatives and zero alike, are stored as 0, so a regret is never
    // negative.
    regrets[i] = r < FLT_MIN ? 0.0f : r;
  }
}

void AddFloatRow(float* totals, const float* row, int32_t n) {
  for (int32_t i = 0; i < n; ++i) totals[i] += row[i];
}

void ShareOfFloatTotals(const float* row, const float* totals, float* out, int32_t n, float def) {
  for (int32_t i = 0; i < n; ++i) {
    float s = totals[i];
    // Shares are capped at 1; totals below FLT_MIN give def.
    if (s >= FLT_MIN) {
      float q = row[i] / s;
      out[i] = q < 1.0f ? q : 1.0f;
    } else {
      out[i] = def;
    }
  }
}

void FloatRowTo16(uint16_t* out, const float* x, int32_t n, float scale) {
  // scale times the value, truncated toward zero: 0.12345 at scale 10000 gives 1234.
  for (int32_t i = 0; i < n; ++i)
    out[i] = static_cast<uint16_t>(static_cast<uint32_t>(TruncToInt32(scale * x[i])));
}

void CopyInt32Row(int32_t* destination, const int32_t* source, int32_t n) {
  // memmove, so source and destination may overlap; an n of 0 or less copies nothing.
  if (n > 0) std::memmove(destination, source, 4 * static_cast<size_t>(n));
}

void Pack24(uint8_t* out, const uint16_t* row, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Low byte, high byte, then a zero third byte, so the value is unchanged at 24 bits;
    // AllocateBlock widens a 16-bit block this way.
    out[3 * i] = static_cast<uint8_t>(row[i]);
    out[3 * i + 1] = static_cast<uint8_t>(row[i] >> 8);
    out[3 * i + 2] = 0;
  }
}

void Pack24Int32(uint8_t* out, const int32_t* row, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Keeps the low 24 bits, least significant byte first; callers keep values within 2^24 - 1.
    uint32_t v = static_cast<uint32_t>(row[i]);
    out[3 * i] = static_cast<uint8_t>(v);
    out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
    out[3 * i + 2] = static_cast<uint8_t>(v >> 16);
  }
}

void Unpack24(int32_t* out, const uint8_t* in, int32_t n) {
  // Results always lie between 0 and 16,777,215.
  for (int32_t i = 0; i < n; ++i)
    out[i] = in[3 * i] | (in[3 * i + 1] << 8) | (in[3 * i + 2] << 16);
}

}  // namespace scalar_kernels

// The processor check at start-up guarantees AVX2; the unqualified names run
// the AVX2 forms.
#define QUANDREL_FORWARD_KERNEL(ret, name, params, args) \
  ret name params { return avx2_kernels::name args; }

// Each name listed here runs only its AVX2 form. NormalizeU16x2 and NormalizeU16x3, defined below,
// choose between AVX-512 and AVX2 on each call.
QUANDREL_FORWARD_KERNEL(void, AccumulateMasked,
                        (float* row, const PooledArray& source, const uint8_t* mask, float x),
                        (row, source, mask, x))
QUANDREL_FORWARD_KERNEL(void, AccumulateRoundedInt32,
                        (int32_t * row, const PooledArray& source, const uint8_t* mask, float x),
                        (row, source, mask, x))
QUANDREL_FORWARD_KERNEL(void, AccumulateRoundedU16,
                        (uint16_t * row, const PooledArray& source, const uint8_t* mask, float x),
                        (row, source, mask, x))
QUANDREL_FORWARD_KERNEL(void, AccumulateScaledU16,
                        (uint16_t * row, const PooledArray& source, uint8_t* shift, int32_t limit,
                         float x),
                        (row, source, shift, limit, x))
QUANDREL_FORWARD_KERNEL(void, NormalizeFloat2,
                        (const float* a, const float* b, float* p, float* q, int32_t n,
                         const float* def),
                        (a, b, p, q, n, def))
QUANDREL_FORWARD_KERNEL(void, NormalizeFloat3,
                        (const float* a, const float* b, const float* c, float* p, float* q,
                         float* r, int32_t n, const float* def),
                        (a, b, c, p, q, r, n, def))
QUANDREL_FORWARD_KERNEL(void, NormalizeU16x4,
                        (const uint16_t* a, const uint16_t* b, const uint16_t* c,
                         const uint16_t* d, float* p, float* q, float* r, float* s, int32_t n,
                         const float* def),
                        (a, b, c, d, p, q, r, s, n, def))
QUANDREL_FORWARD_KERNEL(void, AddU16Row, (int32_t * totals, const uint16_t* row, int32_t n),
                        (totals, row, n))
QUANDREL_FORWARD_KERNEL(void, AddInt32Row, (int32_t * totals, const int32_t* row, int32_t n),
                        (totals, row, n))
QUANDREL_FORWARD_KERNEL(void, AddShiftedU16Row,
                        (int32_t * totals, const uint16_t* row, uint8_t shift, int32_t n),
                        (totals, row, shift, n))
QUANDREL_FORWARD_KERNEL(void, DivideU16ByTotals,
                        (const uint16_t* row, const int32_t* totals, float* out, int32_t n,
                         float def),
                        (row, totals, out, n, def))
QUANDREL_FORWARD_KERNEL(void, DivideInt32ByTotals,
                        (const int32_t* row, const int32_t* totals, float* out, int32_t n,
                         float def),
                        (row, totals, out, n, def))
QUANDREL_FORWARD_KERNEL(void, DivideShiftedU16ByTotals,
                        (const uint16_t* row, uint8_t shift, const int32_t* totals, float* out,
                         int32_t n, float def),
                        (row, shift, totals, out, n, def))
QUANDREL_FORWARD_KERNEL(void, AddShiftedU16RowWide,
                        (double* totals, const uint16_t* row, uint8_t shift, int32_t n),
                        (totals, row, shift, n))
QUANDREL_FORWARD_KERNEL(void, DivideShiftedU16ByWideTotals,
                        (const uint16_t* row, uint8_t shift, const double* totals, float* out,
                         int32_t n, float def),
                        (row, shift, totals, out, n, def))
QUANDREL_FORWARD_KERNEL(void, NormalizeShiftedU16Rows,
                        (const uint16_t* const* rows, const uint8_t* shifts, int32_t actions,
                         float* const* out, int32_t n, const float* def),
                        (rows, shifts, actions, out, n, def))
QUANDREL_FORWARD_KERNEL(uint16_t, MaxU16Row, (const uint16_t* row, int32_t n), (row, n))
QUANDREL_FORWARD_KERNEL(void, UpdateRegretRowFloat,
                        (float* regrets, const float* actionValues, const float* nodeValues,
                         const uint8_t* mask, int32_t n),
                        (regrets, actionValues, nodeValues, mask, n))
QUANDREL_FORWARD_KERNEL(void, AddFloatRow, (float* totals, const float* row, int32_t n), (totals, row, n))
QUANDREL_FORWARD_KERNEL(void, ShareOfFloatTotals,
                        (const float* row, const float* totals, float* out, int32_t n, float def),
                        (row, totals, out, n, def))
QUANDREL_FORWARD_KERNEL(void, FloatRowTo16, (uint16_t * out, const float* x, int32_t n, float scale),
                        (out, x, n, scale))
QUANDREL_FORWARD_KERNEL(void, CopyInt32Row,
                        (int32_t * destination, const int32_t* source, int32_t n),
                        (destination, source, n))
QUANDREL_FORWARD_KERNEL(void, Pack24, (uint8_t * out, const uint16_t* row, int32_t n),
                        (out, row, n))
QUANDREL_FORWARD_KERNEL(void, Pack24Int32, (uint8_t * out, const int32_t* row, int32_t n),
                        (out, row, n))
QUANDREL_FORWARD_KERNEL(void, Unpack24, (int32_t * out, const uint8_t* in, int32_t n),
                        (out, in, n))

void NormalizeU16x2(const uint16_t* a, const uint16_t* b, float* p, float* q, int32_t n,
                    const float* def) {
  // UseAvx512 is asked on each call; the AVX2 form runs otherwise.
  if (UseAvx512()) {
    avx512_kernels::NormalizeU16x2(a, b, p, q, n, def);
  } else {
    avx2_kernels::NormalizeU16x2(a, b, p, q, n, def);
  }
}

void NormalizeU16x3(const uint16_t* a, const uint16_t* b, const uint16_t* c, float* p, float* q,
                    float* r, int32_t n, const float* def) {
  // Same choice as NormalizeU16x2.
  if (UseAvx512()) {
    avx512_kernels::NormalizeU16x3(a, b, c, p, q, r, n, def);
  } else {
    avx2_kernels::NormalizeU16x3(a, b, c, p, q, r, n, def);
  }
}
