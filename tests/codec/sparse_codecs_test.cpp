/*
 * Tests the sparse codecs by checking the AVX2 and AVX-512 kernels against the scalar kernels,
 * which act as the reference. The mask/value encoders are compared output for output, and canary
 * guard slots past every buffer catch any write beyond it. Other cases pin down edge behaviour:
 * mask bits beyond the row, null value pointers for empty rows, and empty split forms. They also
 * cover the exact split-form byte layout, the choice between plain and split Sparse16 forms, and
 * rejection of areas that are truncated or inconsistent.
 */
#include "codec/sparse_codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/cpu_info.h"

namespace {

// Extra slots after each written area, prefilled with a canary, so that a kernel writing past its
// output is caught.
constexpr int32_t kGuard = 16;
constexpr int32_t kCanary32 = 0x5A5A5A5A;
constexpr int16_t kCanary16 = 0x5A5A;

// A row drawn with a given share of non-zero values (per mille).
template <typename T>
std::vector<T> RandomRow(std::mt19937& rng, int32_t count, int density, bool wide) {
  std::vector<T> row(count);
  for (auto& v : row) {
    if (int(rng() % 1000) >= density) continue;
    // Narrow values stay below 300.
    v = wide ? static_cast<T>(rng()) : static_cast<T>(rng() % 300);
    if (v == 0) v = 1;
  }
  return row;
}

using Encode32 = int32_t (*)(int32_t*, uint16_t*, const int32_t*, int32_t);
using Decode32 = void (*)(int32_t*, const int32_t*, const uint16_t*, int32_t);
using Encode16 = int32_t (*)(int16_t*, uint32_t*, const int16_t*, int32_t);
using Decode16 = void (*)(int16_t*, const int16_t*, const uint32_t*, int32_t);

// Every form writes exactly the reference's masks, values and rows, and
// nothing past them (guards checked).
TEST(SparseCodecs, VectorFormsAgreeWithScalar) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::vector<std::pair<Encode32, Decode32>> forms32 = {{avx2_kernels::EncodeNonZero32, avx2_kernels::DecodeNonZero32}};
  if (HasAVX512()) forms32.push_back({avx512_kernels::EncodeNonZero32, avx512_kernels::DecodeNonZero32});
  std::mt19937 rng(3);
  // Every leftover count of the 16- and 32-value groups, and whole rows.
  std::vector<int32_t> counts;
  // Counts 0 through 65 cover every remainder of both 16-value and 32-value groups; 65 is two full
  // 32-groups plus one.
  for (int32_t c = 0; c <= 65; ++c) counts.push_back(c);
  for (int32_t c : {100, 1081, 1326}) counts.push_back(c);
  const int densities[] = {0, 30, 500, 1000};
  for (int32_t count : counts) {
    for (int density : densities) {
      auto row = RandomRow<int32_t>(rng, count, density, true);
      // One 16-bit mask per started group of 16; for example, a count of 17 needs 2 masks.
      int32_t groups = (count + 15) / 16;
      std::vector<int32_t> refValues(count + kGuard);
      std::vector<uint16_t> refMasks(groups + kGuard);
      int32_t n = scalar_kernels::EncodeNonZero32(refValues.data(), refMasks.data(), row.data(), count);
      std::vector<int32_t> refRow(count);
      scalar_kernels::DecodeNonZero32(refRow.data(), refValues.data(), refMasks.data(), count);
      // The scalar pair must round-trip on its own before it can serve as the reference.
      ASSERT_EQ(refRow, row);
      for (auto [encode, decode] : forms32) {
        // The value buffer is sized to the reference count n, so a vector encoder that writes even
        // one extra value hits a canary.
        std::vector<int32_t> values(n + kGuard, kCanary32);
        std::vector<uint16_t> masks(groups + kGuard, 0x5A5A);
        ASSERT_EQ(encode(values.data(), masks.data(), row.data(), count), n);
        ASSERT_TRUE(std::equal(values.begin(), values.begin() + n, refValues.begin()));
        ASSERT_TRUE(std::equal(masks.begin(), masks.begin() + groups, refMasks.begin()));
        for (int32_t i = 0; i < kGuard; ++i) ASSERT_EQ(values[n + i], kCanary32);
        for (int32_t i = 0; i < kGuard; ++i) ASSERT_EQ(masks[groups + i], 0x5A5A);
        std::vector<int32_t> out(count + kGuard, kCanary32);
        decode(out.data(), values.data(), masks.data(), count);
        ASSERT_TRUE(std::equal(row.begin(), row.end(), out.begin())) << count << " " << density;
        for (int32_t i = 0; i < kGuard; ++i) ASSERT_EQ(out[count + i], kCanary32);
      }

      // Only the 500 density draws full-range 16-bit values; the others stay below 300.
      auto row16 = RandomRow<int16_t>(rng, count, density, density == 500);
      int32_t groups16 = (count + 31) / 32;
      std::vector<int16_t> ref16(count + kGuard);
      std::vector<uint32_t> refMasks16(groups16 + kGuard);
      int32_t n16 = scalar_kernels::EncodeNonZero16(ref16.data(), refMasks16.data(), row16.data(), count);
      // Only an AVX2 form of the 16-bit codec is compared here.
      std::vector<int16_t> values16(n16 + kGuard, kCanary16);
      std::vector<uint32_t> masks16(groups16 + kGuard, 0x5A5A5A5A);
      ASSERT_EQ(avx2_kernels::EncodeNonZero16(values16.data(), masks16.data(), row16.data(), count), n16);
      ASSERT_TRUE(std::equal(values16.begin(), values16.begin() + n16, ref16.begin()));
      ASSERT_TRUE(std::equal(masks16.begin(), masks16.begin() + groups16, refMasks16.begin()));
      for (int32_t i = 0; i < kGuard; ++i) ASSERT_EQ(values16[n16 + i], kCanary16);
      std::vector<int16_t> out16(count + kGuard, kCanary16), refOut16(count);
      avx2_kernels::DecodeNonZero16(out16.data(), values16.data(), masks16.data(), count);
      scalar_kernels::DecodeNonZero16(refOut16.data(), ref16.data(), refMasks16.data(), count);
      ASSERT_EQ(refOut16, row16);
      ASSERT_TRUE(std::equal(row16.begin(), row16.end(), out16.begin()));
      for (int32_t i = 0; i < kGuard; ++i) ASSERT_EQ(out16[count + i], kCanary16);
    }
  }
}

TEST(SparseCodecs, StrayMaskBitsBeyondTheRowAreIgnored) {
  // All 16 bits are set, but the row holds only 6 values, so bits 6 to 15 lie outside the row.
  // Decoding must stop after 6 values, and CountMaskBits32 must count only the 6 bits inside.
  uint16_t masks[1] = {0xFFFF};
  int32_t values[16];
  for (int i = 0; i < 16; ++i) values[i] = i + 1;
  int32_t ref[6], out[6 + kGuard];
  std::fill_n(out, 6 + kGuard, kCanary32);
  scalar_kernels::DecodeNonZero32(ref, values, masks, 6);
  DecodeNonZero32(out, values, masks, 6);
  EXPECT_TRUE(std::equal(ref, ref + 6, out));
  EXPECT_EQ(out[6], kCanary32);
  EXPECT_EQ(CountMaskBits32(masks, 6), 6);
}

// A row whose masks hold no bit needs no values: every form accepts a null
// values pointer (run under the sanitizer preset, a copy from it would be
// reported).
TEST(SparseCodecs, EmptyRowsNeedNoValues) {
  // The scalar forms are always tested; processor forms are added only when the CPU supports them.
  std::vector<Decode32> forms32 = {scalar_kernels::DecodeNonZero32};
  std::vector<Decode16> forms16 = {scalar_kernels::DecodeNonZero16};
  if (HasAVX2()) {
    forms32.push_back(avx2_kernels::DecodeNonZero32);
    forms16.push_back(avx2_kernels::DecodeNonZero16);
  }
  if (HasAVX512()) forms32.push_back(avx512_kernels::DecodeNonZero32);
  for (int32_t count : {1, 7, 8, 9, 40}) {
    // Three 16-bit masks and two 32-bit masks cover the largest count, 40, since ceil(40/16) is 3
    // and ceil(40/32) is 2.
    uint16_t masks32[3] = {};
    uint32_t masks16[2] = {};
    for (Decode32 decode : forms32) {
      // Prefilled with 9, so a decoder that skips empty groups instead of writing zeros fails.
      std::vector<int32_t> out(count, 9);
      decode(out.data(), nullptr, masks32, count);
      for (int32_t v : out) EXPECT_EQ(v, 0) << count;
    }
    for (Decode16 decode : forms16) {
      std::vector<int16_t> out(count, 9);
      decode(out.data(), nullptr, masks16, count);
      for (int16_t v : out) EXPECT_EQ(v, 0) << count;
    }
  }
}

// The split form of no values is empty and may be written to and read from
// empty (null) areas.
TEST(SparseCodecs, SplitFormOfNoValues) {
  // With no values, the split form writes nothing and returns its output pointer unchanged, even
  // when that pointer is null.
  EXPECT_EQ(SplitSmallValues(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(JoinSmallValues(nullptr, 0, nullptr, nullptr), nullptr);
  uint8_t area[4] = {};
  int16_t out[1] = {7};
  // Joining zero values consumes nothing, returns the start of the area and leaves the output
  // untouched.
  EXPECT_EQ(JoinSmallValues(out, 0, area, area), area);
  EXPECT_EQ(out[0], 7);
}

TEST(SparseCodecs, SixteenZerosGiveOneEmptyMask) {
  int32_t row[16] = {};
  int32_t values[1] = {kCanary32};
  // The second mask is a sentinel: sixteen values need exactly one mask.
  uint16_t masks[2] = {0xFFFF, 0xFFFF};
  EXPECT_EQ(EncodeNonZero32(values, masks, row, 16), 0);
  EXPECT_EQ(masks[0], 0);
  // Encoding must neither write a second mask nor write any value.
  EXPECT_EQ(masks[1], 0xFFFF);
  EXPECT_EQ(values[0], kCanary32);
  int32_t out[16];
  std::fill_n(out, 16, 9);
  DecodeNonZero32(out, values, masks, 16);
  for (int32_t v : out) EXPECT_EQ(v, 0);
}

TEST(SparseCodecs, SplitFormLayout) {
  // One full group: values 1..16 with value 3 replaced by 0x1234.
  int16_t values[17];
  for (int i = 0; i < 17; ++i) values[i] = int16_t(i + 1);
  values[2] = 0x1234;
  uint8_t out[64];
  uint8_t* end = SplitSmallValues(out, values, 17);
  // In this layout, 21 bytes are 2 for the mask, 15 one-byte small values, 2 for the large value
  // and 2 for the plain tail value.
  ASSERT_EQ(end - out, 18 + 1 + 2);
  EXPECT_EQ(out[0], 0x04);  // mask: value 2 is large
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 2);
  // The large value does not occupy a byte slot; the small values close up around it.
  EXPECT_EQ(out[4], 4);
  EXPECT_EQ(out[16], 16);
  EXPECT_EQ(out[17], 0x34);
  EXPECT_EQ(out[18], 0x12);
  EXPECT_EQ(out[19], 17);  // the tail value as a plain int16
  EXPECT_EQ(out[20], 0);
  int16_t back[17];
  EXPECT_EQ(JoinSmallValues(back, 17, out, end), end);
  EXPECT_TRUE(std::equal(values, values + 17, back));
  // An area one byte short must be refused with null rather than read past.
  EXPECT_EQ(JoinSmallValues(back, 17, out, end - 1), nullptr);
}

struct Sparse16Case {
  const char* name;
  int32_t count;
  int density;
  bool wide;
  // Whether the encoder is expected to choose the split form for this case.
  bool split;  // expected form
};

TEST(SparseCodecs, Sparse16FormsAndRoundTrips) {
  const Sparse16Case cases[] = {
      {"small values split", 1326, 400, false, true},
      {"large values plain", 1326, 400, true, false},
      {"few values plain", 40, 200, false, false},
      {"forty values", 40, 1000, false, true},
      {"empty", 0, 0, false, false},
      {"all zero", 100, 0, false, false},
  };
  std::mt19937 rng(9);
  for (const auto& c : cases) {
    std::vector<int16_t> row(c.count);
    for (auto& v : row) {
      if (int(rng() % 1000) >= c.density) continue;
      // Small values lie in 1 to 255; wide values lie in 256 to 30255, so none fits in one byte.
      v = c.wide ? int16_t(256 + rng() % 30000) : int16_t(1 + rng() % 255);
    }
    // 0xEE guard bytes past the maximum size catch an encoder that writes beyond MaxSparse16Bytes.
    std::vector<uint8_t> area(MaxSparse16Bytes(c.count) + kGuard, 0xEE);
    uint8_t* end = EncodeSparse16(area.data(), row.data(), c.count);
    int64_t size = end - area.data();
    ASSERT_LE(size, MaxSparse16Bytes(c.count)) << c.name;
    for (int i = 0; i < kGuard; ++i) ASSERT_EQ(area[MaxSparse16Bytes(c.count) + i], 0xEE);
    int32_t groups = (c.count + 31) / 32;
    int32_t marker;
    // The 4-byte marker follows the 32-bit masks, for example at byte 168 when count is 1326 (42
    // masks). It holds the non-zero count for the split form and -1 for the plain form.
    std::memcpy(&marker, area.data() + 4 * groups, 4);
    int32_t n = int32_t(std::count_if(row.begin(), row.end(), [](int16_t v) { return v != 0; }));
    EXPECT_EQ(marker, c.split ? n : -1) << c.name;
    // For long split rows, the bytes after the masks and marker must be under 60% of the 2n bytes
    // that plain int16 values would take.
    if (c.split && c.count > 1000) EXPECT_LT(size - 4 * groups - 4, 2 * n * 6 / 10) << c.name;  // about half
    std::vector<int16_t> out(c.count + kGuard, kCanary16);
    // Decoding must consume exactly what the encoder wrote and return the same end pointer.
    EXPECT_EQ(DecodeSparse16(out.data(), c.count, area.data(), size), end) << c.name;
    EXPECT_TRUE(std::equal(row.begin(), row.end(), out.begin())) << c.name;
    EXPECT_EQ(out[c.count], kCanary16);
    // Every shorter area is refused.
    if (size > 0) EXPECT_EQ(DecodeSparse16(out.data(), c.count, area.data(), size - 1), nullptr) << c.name;
  }
}

TEST(SparseCodecs, Sparse16RejectsMarkerThatDisagreesWithMasks) {
  std::vector<int16_t> row(64, 0);
  for (int i = 0; i < 40; ++i) row[i] = int16_t(i + 1);
  std::vector<uint8_t> area(MaxSparse16Bytes(64));
  // 64 values need 2 masks, so the marker sits at byte 8.
  int64_t size = EncodeSparse16(area.data(), row.data(), 64) - area.data();
  // The masks hold 40 bits, so a marker of 41 contradicts them.
  int32_t marker = 41;
  std::memcpy(area.data() + 8, &marker, 4);
  std::vector<int16_t> out(64);
  EXPECT_EQ(DecodeSparse16(out.data(), 64, area.data(), size), nullptr);
}

TEST(SparseCodecs, MarkNonZero) {
  int32_t source[4] = {0, 5, -1, 0};
  IndexPair pairs[4] = {{3, 0}, {0, 1}, {2, 2}, {1, 3}};
  int16_t out[4] = {9, 9, 9, 9};
  // The first index of each pair picks the output slot and the second picks the source value. Any
  // non-zero value, including -1, gives 1; for example, the pair {0, 1} sets out[0] from
  // source[1], which is 5.
  MarkNonZero(pairs, 4, source, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 0);
}

TEST(SparseCodecs, ValueStatsPrintAtTheInterval) {
  // The argument matches the row's 8 values, so this single PrintValueStats call produces the
  // printed line.
  ResetValueStats(8);
  uint16_t row[8] = {0, 0, 5, 255, 256, 4095, 4096, 65535};
  testing::internal::CaptureStdout();
  PrintValueStats(row, 8);
  std::string printed = testing::internal::GetCapturedStdout();
  // The first figure counts the 2 zeros among the 8 values, which is 25.00%.
  EXPECT_EQ(printed, "25.00% 50.00% 25.00% 25.00% 0.00%\n");
  // Resetting without an argument keeps these counts from reaching later code.
  ResetValueStats();
}

}  // namespace
