// Coder front-end: the transform's reference values and predictor choice,
// scalar/vector agreement, round trips through every coder id, and the
// limits (unknown ids, rows longer than 1326).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "base/cpu_info.h"
#include "codec/array_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// In-memory sub-streams for the coder callbacks: one byte vector per sub-stream id, each with its
// own read cursor. Write appends to the vector and Read consumes from the cursor, so a decoder
// sees each sub-stream's bytes in the order they were written.
struct Streams {
  Bytes data[kSubStreamCount];
  size_t position[kSubStreamCount] = {};

  static void Write(void* user, int32_t id, const void* bytes, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    // Zero or negative lengths add nothing.
    if (length < 1) return;
    auto* p = static_cast<const uint8_t*>(bytes);
    self->data[id].insert(self->data[id].end(), p, p + length);
  }
  static void Read(void* user, int32_t id, void* dest, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    // A short sub-stream throws before copying and leaves the cursor where it was; an empty
    // sub-stream 0 is how CreateDecompressor ends up throwing in UnknownIdsGiveNoCoder.
    if (self->data[id].size() - self->position[id] < static_cast<size_t>(length))
      throw IOException("short sub-stream");
    memcpy(dest, self->data[id].data() + self->position[id], static_cast<size_t>(length));
    self->position[id] += static_cast<size_t>(length);
  }
};

// The row DeltaTransform kept and the flag that tells which candidate it is.
struct Transformed {
  std::vector<uint32_t> row;
  int32_t flag;
};

// The kernel fills two candidate rows and returns a flag. A nonzero flag means row a, the one
// against the predictor; zero means row b. Ties go to b with flag 0, as the reference test shows.
Transformed Transform32(const std::vector<int32_t>& x, const std::vector<int32_t>* p) {
  // Both scratch rows hold kScratchRowCount values, so x must be no longer than that.
  uint32_t a[kScratchRowCount], b[kScratchRowCount];
  int32_t n = static_cast<int32_t>(x.size());
  int32_t flag = DeltaTransform32(a, b, x.data(), p ? p->data() : nullptr, n);
  return {std::vector<uint32_t>(flag ? a : b, (flag ? a : b) + n), flag};
}

Transformed Transform16(const std::vector<uint16_t>& x, const std::vector<uint16_t>* p) {
  uint32_t a[kScratchRowCount], b[kScratchRowCount];
  int32_t n = static_cast<int32_t>(x.size());
  int32_t flag = DeltaTransform16(a, b, x.data(), p ? p->data() : nullptr, n);
  return {std::vector<uint32_t>(flag ? a : b, (flag ? a : b) + n), flag};
}

TEST(ArrayCoder, TransformReferenceValues) {
  EXPECT_EQ(Zigzag(0), 0u);
  EXPECT_EQ(Zigzag(-1), 1u);
  EXPECT_EQ(Zigzag(1), 2u);
  EXPECT_EQ(Zigzag(-2), 3u);
  // The two largest zigzag codes map back to INT_MAX and INT_MIN, so every int32 has a code.
  EXPECT_EQ(Unzigzag(4294967294u), INT_MAX);
  EXPECT_EQ(Unzigzag(4294967295u), INT_MIN);

  std::vector<int32_t> extremes = {INT_MAX, INT_MIN};
  Transformed t = Transform32(extremes, nullptr);
  // Worked: Zigzag(INT_MAX) is 4294967294. INT_MIN minus INT_MAX wraps to 1, and Zigzag(1) is 2.
  EXPECT_EQ(t.row, (std::vector<uint32_t>{4294967294u, 2}));
  EXPECT_EQ(t.flag, 0);

  std::vector<uint16_t> wide = {0, 65535};
  // 65535 minus 0 is 65535, which zigzags to 131070. The 16-bit difference is taken wider than 16
  // bits, not wrapped.
  EXPECT_EQ(Transform16(wide, nullptr).row, (std::vector<uint32_t>{0, 131070}));

  std::vector<int32_t> constant(20, -7);
  t = Transform32(constant, nullptr);
  // Without a predictor the first value is coded as itself and the rest as differences from the
  // previous value, so a constant row is zero after its first entry.
  EXPECT_EQ(t.row[0], Zigzag(-7));
  for (size_t i = 1; i < t.row.size(); ++i) EXPECT_EQ(t.row[i], 0u);

  // Equal to a non-constant predictor: all-zero A, coded with flag 1.
  std::vector<int32_t> ramp = {5, 9, 2, 2, 40, -3, 7, 8, 100, 1};
  t = Transform32(ramp, &ramp);
  EXPECT_EQ(t.flag, 1);
  EXPECT_EQ(t.row, std::vector<uint32_t>(10, 0));
  // Equal and constant: both candidates zero, B with flag 0 (a tie).
  EXPECT_EQ(Transform32(constant, &constant).flag, 0);
  // One value with a predictor: coded against p[0], flag 0.
  std::vector<int32_t> one = {10}, onePredictor = {4};
  t = Transform32(one, &onePredictor);
  EXPECT_EQ(t.row, (std::vector<uint32_t>{Zigzag(6)}));
  EXPECT_EQ(t.flag, 0);
}

// Rows of every length up to a few vector widths plus the full length, with
// values chosen so that A and B often tie, nearly tie or wrap.
TEST(ArrayCoder, TransformKernelsAgree) {
  // The 32-bit comparison needs an AVX2 kernel, so the whole test is skipped without one.
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(21);
  std::vector<int32_t> lengths;
  for (int n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(kMaxRowCount);
  for (int trial = 0; trial < 6; ++trial) {
    for (int32_t n : lengths) {
      // The two extra inputs lie past n and are never part of a row.
      std::vector<int32_t> x(static_cast<size_t>(n) + 2), p(x.size());
      std::vector<uint16_t> x16(x.size()), p16(x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // Odd trials use full-range predictors, even trials predictors in 0..3. x equals p about
        // half the time, so candidate A is often zero and ties or near-ties are common.
        p[i] = trial % 2 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 4);
        // Trials 4 and 5 add INT_MAX so that differences wrap.
        x[i] = rng() % 2 ? p[i] : static_cast<int32_t>(static_cast<uint32_t>(rng() % 4) + (trial > 3 ? uint32_t{INT_MAX} : 0u));
        p16[i] = static_cast<uint16_t>(p[i]);
        x16[i] = static_cast<uint16_t>(x[i]);
      }
      for (bool withPredictor : {false, true}) {
        // Scratch rows start zeroed, so memcmp over the whole row also catches any kernel that
        // writes past n.
        uint32_t a[3][kScratchRowCount] = {}, b[3][kScratchRowCount] = {};
        int32_t f[3];
        f[0] = scalar_kernels::DeltaTransform32(a[0], b[0], x.data(), withPredictor ? p.data() : nullptr, n);
        f[1] = avx2_kernels::DeltaTransform32(a[1], b[1], x.data(), withPredictor ? p.data() : nullptr, n);
        EXPECT_EQ(f[0], f[1]) << n;
        EXPECT_EQ(memcmp(b[0], b[1], sizeof(b[0])), 0) << n;
        // Row a is compared only when a predictor is given; without one its contents are not
        // checked.
        if (withPredictor) EXPECT_EQ(memcmp(a[0], a[1], sizeof(a[0])), 0) << n;

        // The AVX-512 form exists only for the 16-bit kernel and runs only on a CPU that has it.
        int forms = HasAVX512() ? 3 : 2;
        const uint16_t* q = withPredictor ? p16.data() : nullptr;
        // Cleared again so the 16-bit results are not mixed with the 32-bit ones.
        for (auto& row : a) memset(row, 0, sizeof(row));
        for (auto& row : b) memset(row, 0, sizeof(row));
        f[0] = scalar_kernels::DeltaTransform16(a[0], b[0], x16.data(), q, n);
        f[1] = avx2_kernels::DeltaTransform16(a[1], b[1], x16.data(), q, n);
        if (forms == 3) f[2] = avx512_kernels::DeltaTransform16(a[2], b[2], x16.data(), q, n);
        for (int k = 1; k < forms; ++k) {
          EXPECT_EQ(f[0], f[k]) << n << " form " << k;
          EXPECT_EQ(memcmp(b[0], b[k], sizeof(b[0])), 0) << n << " form " << k;
          if (withPredictor) EXPECT_EQ(memcmp(a[0], a[k], sizeof(a[0])), 0) << n << " form " << k;
        }
      }
    }
  }
}

// One stream per coder id holding int32 rows and uint16 rows of the
// adversarial kinds, with and without predictors, decoded by repeating the
// writer's calls.
TEST(ArrayCoder, RoundTripsThroughEveryCoder) {
  std::mt19937 rng(77);
  struct Row {
    bool is16;
    std::vector<int32_t> x32, p32;
    std::vector<uint16_t> x16, p16;
    bool withPredictor;
  };
  std::vector<Row> rows;
  // Lengths cover empty, one value, either side of 8, and 1326, the longest row allowed.
  const int32_t lengths[] = {0, 1, 2, 7, 8, 9, 1326, 500};
  for (int kind = 0; kind < 6; ++kind) {
    for (int32_t n : lengths) {
      for (bool is16 : {false, true}) {
        // Odd kinds (1, 3 and 5) are coded with a predictor.
        Row r{is16, {}, {}, {}, {}, kind % 2 == 1};
        r.x32.resize(static_cast<size_t>(n));
        r.p32.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) {
          uint32_t v;
          switch (kind) {
            case 0: v = 0; break;                                 // all zeros
            case 1: v = 123456; break;                            // constant
            case 2: v = i % 2 ? 0xFFFFFFFFu : 0x7FFFFFFFu; break;  // extremes
            case 3: v = rng(); break;                             // random wide
            // Kinds 4 and 5: about one value in five is nonzero and below 300.
            default: v = rng() % 5 == 0 ? rng() % 300 : 0; break;  // sparse
          }
          r.x32[static_cast<size_t>(i)] = static_cast<int32_t>(v);
          // The predictor equals the value about two times in three; otherwise it is off by 0 to
          // 8.
          r.p32[static_cast<size_t>(i)] = static_cast<int32_t>(rng() % 3 ? v : v + rng() % 9);
        }
        // The 16-bit rows are truncations of the same values.
        for (int32_t v : r.x32) r.x16.push_back(static_cast<uint16_t>(v));
        for (int32_t v : r.p32) r.p16.push_back(static_cast<uint16_t>(v));
        rows.push_back(r);
      }
    }
  }
  for (int32_t id : {kRangeCoderId, kFastCoderId, kFseCoderId}) {
    Streams s;
    CoderStats stats;
    uint64_t histIn[256] = {}, histOut[256] = {};
    CompressorInterface* c = CreateCompressor(id, histIn, histOut, Streams::Write, &s, &stats);
    ASSERT_NE(c, nullptr);
    for (const Row& r : rows) {
      uint32_t n = static_cast<uint32_t>(r.x32.size());
      if (r.is16)
        CompressArray16(c, r.x16.data(), r.withPredictor ? r.p16.data() : nullptr, n);
      else
        CompressArray32(c, r.x32.data(), r.withPredictor ? r.p32.data() : nullptr, n);
    }
    // The decoder reads only after this, so anything the compressor still holds must reach the
    // Streams by the time it is deleted.
    DeleteCompressor(c);
    // stats.arrays counts one per compress call.
    EXPECT_EQ(stats.arrays, static_cast<int32_t>(rows.size()));
    // Sub-stream 0 begins with the coder id. CreateDecompressor takes no id and chooses the coder
    // from this byte.
    EXPECT_EQ(s.data[0][0], id);

    DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->SupportsPredictor());
    for (const Row& r : rows) {
      uint32_t n = static_cast<uint32_t>(r.x32.size());
      if (r.is16) {
        // One sentinel past n checks that the decoder writes exactly n values.
        std::vector<uint16_t> out(n + 1, 0xABCD);
        DecompressArray16(d, out.data(), r.withPredictor ? r.p16.data() : nullptr, n);
        // Decoding repeats the writer's calls in the same order, with the same count and
        // predictor.
        EXPECT_TRUE(std::equal(r.x16.begin(), r.x16.end(), out.begin())) << "id " << id;
        EXPECT_EQ(out[n], 0xABCD);
      } else {
        std::vector<int32_t> out(n + 1, 0x5A5A5A5A);
        DecompressArray32(d, out.data(), r.withPredictor ? r.p32.data() : nullptr, n);
        EXPECT_TRUE(std::equal(r.x32.begin(), r.x32.end(), out.begin())) << "id " << id;
        EXPECT_EQ(out[n], 0x5A5A5A5A);
      }
    }
    DeleteDecompressor(d);
  }
}

TEST(ArrayCoder, LargeStreamRoundTrip) {
  // Enough rows for several blocks in most FSE sub-streams.
  std::mt19937 rng(8);
  // 400 rows of 1326; about two values in three are below 40.
  std::vector<std::vector<uint16_t>> rows(400, std::vector<uint16_t>(1326));
  for (auto& row : rows)
    for (auto& v : row) v = static_cast<uint16_t>(rng() % 3 ? rng() % 40 : rng());
  Streams s;
  CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, nullptr);
  for (size_t r = 0; r < rows.size(); ++r)
    CompressArray16(c, rows[r].data(), r ? rows[r - 1].data() : nullptr, 1326);
  DeleteCompressor(c);
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
  std::vector<uint16_t> out(1326);
  for (size_t r = 0; r < rows.size(); ++r) {
    DecompressArray16(d, out.data(), r ? rows[r - 1].data() : nullptr, 1326);
    ASSERT_EQ(out, rows[r]) << r;
  }
  DeleteDecompressor(d);
}

TEST(ArrayCoder, UnknownIdsGiveNoCoder) {
  Streams s;
  // Id 3 is not one of the three coders.
  EXPECT_EQ(CreateCompressor(3, nullptr, nullptr, Streams::Write, &s, nullptr), nullptr);
  Streams bad;
  // A leading byte that names no coder gives nullptr, not an exception.
  bad.data[0] = {7};
  EXPECT_EQ(CreateDecompressor(Streams::Read, &bad), nullptr);
  Streams empty;
  // With no byte to read, Streams::Read throws while the id is being read.
  EXPECT_THROW(CreateDecompressor(Streams::Read, &empty), IOException);
  // Both deletes accept nullptr.
  DeleteCompressor(nullptr);
  DeleteDecompressor(nullptr);
}

TEST(ArrayCoder, RowsLongerThan1326) {
  std::vector<int32_t> x(1327, 1);
  std::vector<uint16_t> x16(1327, 1);
  Streams s;
  CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, nullptr);
  // A count above 1326 from the writing side ends the process with exit code 1; EXPECT_EXIT runs
  // that in a child.
  EXPECT_EXIT(CompressArray32(c, x.data(), nullptr, 1327), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(CompressArray16(c, x16.data(), nullptr, 1327), ::testing::ExitedWithCode(1), "");
  // One valid row gives the reader something to open.
  CompressArray32(c, x.data(), nullptr, 1326);
  DeleteCompressor(c);
  // Reading: the count may come from a file, so it is an error, not an exit.
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
  EXPECT_THROW(DecompressArray32(d, x.data(), nullptr, 1327), IOException);
  // 0x80000000 is far past the limit and is also negative as an int32; it must throw, not read.
  EXPECT_THROW(DecompressArray16(d, x16.data(), nullptr, 0x80000000u), IOException);
  DeleteDecompressor(d);
}

// A decoder without predictor support hands back signed deltas; the
// front-end undoes the deltas and the predictor itself.
class DeltaOnlyDecoder : public DecompressorInterface {
 public:
  std::vector<uint32_t> coded;
  int32_t flag = 0;
  // Hands back plain differences and the stored flag. Because SupportsPredictor is false, the
  // front-end must pass no predictor.
  int32_t DecodeInt32(int32_t* out, const int32_t* predictor, uint32_t count) override {
    EXPECT_EQ(predictor, nullptr);
    for (uint32_t i = 0; i < count; ++i) out[i] = Unzigzag(coded[i]);
    return flag;
  }
  // This writes nothing. The 16-bit half of DeltaOnlyDecoderPath can pass only if the front-end
  // decodes 16-bit rows through DecodeInt32 on this path.
  int32_t DecodeUInt16(uint16_t*, const uint16_t*, uint32_t) override { return 0; }
  // False makes the front-end apply the flag, the differences and the predictor itself.
  bool SupportsPredictor() override { return false; }
};

TEST(ArrayCoder, DeltaOnlyDecoderPath) {
  std::vector<int32_t> x = {3, -8, 100, 100, 7}, p = {1, 2, 3, 4, 5};
  Transformed t = Transform32(x, &p);
  DeltaOnlyDecoder d;
  d.coded = t.row;
  d.flag = t.flag;
  std::vector<int32_t> out(5);
  // DecompressArray32 returns the flag the decoder gave.
  EXPECT_EQ(DecompressArray32(&d, out.data(), p.data(), 5), t.flag);
  EXPECT_EQ(out, x);
  // 0 and 65535 against predictors 9 and 9 give differences that cross the 16-bit range.
  std::vector<uint16_t> x16 = {0, 65535, 3, 3, 9}, p16 = {9, 9, 0, 65535, 2}, out16(5);
  Transformed t16 = Transform16(x16, &p16);
  d.coded = t16.row;
  d.flag = t16.flag;
  DecompressArray16(&d, out16.data(), p16.data(), 5);
  EXPECT_EQ(out16, x16);
}

}  // namespace
