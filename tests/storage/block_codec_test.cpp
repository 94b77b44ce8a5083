// The AVX2 block codec against the scalar reference: byte-identical
// encodings (and nothing written past the end), identical decodes and
// positions, over rows mixing every group mode and header fast path.
#include "storage/block_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/cpu_info.h"

namespace {

std::vector<int32_t> Counts() {
  std::vector<int32_t> counts;
  for (int32_t c = 0; c <= 100; ++c) counts.push_back(c);
  for (int32_t c : {1081, 1326, 2049}) counts.push_back(c);
  return counts;
}

// A row built 8 values at a time, each group from a random band so every
// mode and every band limit (255/256, 4095/4096, 65535/65536) occurs; whole
// blocks of zeros or of bytes reach headers 0x00 and 0x55. `limits` are the
// largest values of modes 0..3. With `negatives`, some values are below 0.
std::vector<int64_t> MixedValues(std::mt19937& rng, int32_t count, const int64_t (&limits)[4],
                                 bool negatives) {
  std::vector<int64_t> row(count);
  int block = 0;
  for (int32_t i = 0; i < count; i += 8) {
    if (i % 32 == 0) block = static_cast<int>(rng() % 4);  // 0: zeros, 1: bytes, else mixed
    int band = block == 0 ? 0 : block == 1 ? 1 : static_cast<int>(rng() % 4);
    int64_t top = limits[band], low = band == 0 ? 0 : limits[band - 1] + 1;
    for (int32_t j = i; j < std::min(count, i + 8); ++j) {
      switch (rng() % 5) {
        case 0: row[j] = top; break;
        case 1: row[j] = low; break;
        case 2: row[j] = 0; break;
        default: row[j] = static_cast<int64_t>(rng() % static_cast<uint64_t>(top + 1));
      }
      if (negatives && rng() % 7 == 0) row[j] = -1 - static_cast<int64_t>(rng() % 100000);
    }
  }
  return row;
}

// A random coded stream of `count` values: block modes take blockBytes[mode]
// bytes; a tail group of k values takes k * tailWidth(mode byte) bytes.
template <typename TailWidth>
std::vector<uint8_t> RandomStream(std::mt19937& rng, int32_t count, const int (&blockBytes)[4],
                                  TailWidth tailWidth) {
  std::vector<uint8_t> s;
  auto bytes = [&](int n) {
    for (int b = 0; b < n; ++b) s.push_back(static_cast<uint8_t>(rng()));
  };
  int32_t i = 0;
  for (; count - i >= 32; i += 32) {
    uint8_t header = rng() % 3 == 0 ? 0x00 : rng() % 2 ? 0x55 : static_cast<uint8_t>(rng());
    s.push_back(header);
    for (int g = 0; g < 4; ++g) bytes(blockBytes[(header >> (2 * g)) & 3]);
  }
  for (; i < count; i += 8) {
    int32_t k = std::min(8, count - i);
    uint8_t mode = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : rng() % 4);
    s.push_back(mode);
    bytes(k * tailWidth(mode));
  }
  return s;
}

template <typename T, typename Encode>
std::vector<uint8_t> EncodeInto(Encode encode, const std::vector<T>& row, size_t capacity, size_t* used) {
  std::vector<uint8_t> out(capacity + 64, 0xCD);
  *used = encode(out.data(), row.data(), static_cast<int32_t>(row.size())) - out.data();
  return out;
}

// Decodes `in` (held in a buffer of exactly its size) with both forms and
// requires the same values, positions and untouched guard values.
template <typename T, typename Scalar, typename Vector>
void ExpectSameDecode(Scalar scalar, Vector vector, const std::vector<uint8_t>& in, int32_t count,
                      const std::vector<T>* expected) {
  std::vector<T> a(count + 16, T(0x5A5A)), b(count + 16, T(0x5A5A));
  const uint8_t* endA = scalar(a.data(), count, in.data());
  const uint8_t* endB = vector(b.data(), count, in.data());
  if (endA) {
    EXPECT_EQ(endA - in.data(), static_cast<ptrdiff_t>(in.size())) << count;
  }
  EXPECT_EQ(endA, endB) << count;
  EXPECT_EQ(a, b) << count;
  if (expected) {
    EXPECT_EQ(std::vector<T>(a.begin(), a.begin() + count), *expected) << count;
  }
}

}  // namespace

TEST(BlockCodecForms, U16EncodingsAndDecodesAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(11);
  const int64_t limits[4] = {0, 255, 4095, 65535};
  for (int32_t count : Counts()) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<int64_t> values = MixedValues(rng, count, limits, false);
      std::vector<uint16_t> row(values.begin(), values.end());
      size_t capacity = static_cast<size_t>(MaxU16BlockBytes(count)), usedA = 0, usedB = 0;
      std::vector<uint8_t> a = EncodeInto(scalar_kernels::EncodeU16Blocks, row, capacity, &usedA);
      std::vector<uint8_t> b = EncodeInto(avx2_kernels::EncodeU16Blocks, row, capacity, &usedB);
      ASSERT_EQ(usedA, usedB) << count;
      ASSERT_LE(usedA, capacity);
      ASSERT_EQ(a, b) << count;  // the whole buffer: the same bytes and nothing past the end
      a.resize(usedA);
      ExpectSameDecode(scalar_kernels::DecodeU16Blocks, avx2_kernels::DecodeU16Blocks, a, count, &row);
    }
    const int widths[4] = {0, 8, 12, 16};
    std::vector<uint8_t> stream = RandomStream(rng, count, widths, [](uint8_t m) { return m == 1 ? 1 : 2; });
    ExpectSameDecode<uint16_t>(scalar_kernels::DecodeU16Blocks, avx2_kernels::DecodeU16Blocks, stream, count,
                               nullptr);
  }
}

// The padded decoder reads up to the row's worst-case size: rows (coded and
// random) sit in buffers of exactly that size, the bytes past the row random,
// and decode as the scalar reference does, to the same position.
TEST(BlockCodecForms, PaddedU16DecodeAgrees) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(12);
  const int64_t limits[4] = {0, 255, 4095, 65535};
  const int widths[4] = {0, 8, 12, 16};
  for (int32_t count : Counts()) {
    const size_t bound = static_cast<size_t>(MaxU16BlockBytes(count));
    for (int rep = 0; rep < 4; ++rep) {
      std::vector<uint8_t> coded;
      std::vector<uint16_t> row;
      if (rep < 3) {
        std::vector<int64_t> values = MixedValues(rng, count, limits, false);
        row.assign(values.begin(), values.end());
        coded.resize(bound);
        coded.resize(static_cast<size_t>(scalar_kernels::EncodeU16Blocks(coded.data(), row.data(), count) - coded.data()));
      } else {
        coded = RandomStream(rng, count, widths, [](uint8_t m) { return m == 1 ? 1 : 2; });
      }
      ASSERT_LE(coded.size(), bound) << count;
      std::vector<uint8_t> padded(coded);
      while (padded.size() < bound) padded.push_back(static_cast<uint8_t>(rng()));
      std::vector<uint16_t> a(count + 16, 0x5A5A), b(count + 16, 0x5A5A);
      const uint8_t* endA = scalar_kernels::DecodeU16Blocks(a.data(), count, padded.data());
      const uint8_t* endB = avx2_kernels::DecodeU16BlocksPadded(b.data(), count, padded.data());
      EXPECT_EQ(endA - padded.data(), static_cast<ptrdiff_t>(coded.size())) << count;
      EXPECT_EQ(endA, endB) << count;
      EXPECT_EQ(a, b) << count;
      if (!row.empty()) EXPECT_EQ(std::vector<uint16_t>(a.begin(), a.begin() + count), row) << count;
    }
  }
}

// The padded encoder writes the scalar reference's bytes and position, and
// nothing past the row's worst-case size (guard bytes after the bound stay).
TEST(BlockCodecForms, PaddedU16EncodeAgrees) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(13);
  const int64_t limits[4] = {0, 255, 4095, 65535};
  for (int32_t count : Counts()) {
    const size_t bound = static_cast<size_t>(MaxU16BlockBytes(count));
    for (int rep = 0; rep < 4; ++rep) {
      std::vector<uint16_t> row(static_cast<size_t>(count), 65535);
      if (rep < 3) {
        std::vector<int64_t> values = MixedValues(rng, count, limits, false);
        row.assign(values.begin(), values.end());
      }
      size_t usedA = 0, usedB = 0;
      std::vector<uint8_t> a = EncodeInto(scalar_kernels::EncodeU16Blocks, row, bound, &usedA);
      std::vector<uint8_t> b = EncodeInto(avx2_kernels::EncodeU16BlocksPadded, row, bound, &usedB);
      ASSERT_EQ(usedA, usedB) << count;
      ASSERT_LE(usedB, bound) << count;
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(usedA), b.begin())) << count;
      EXPECT_TRUE(std::all_of(b.begin() + static_cast<ptrdiff_t>(bound), b.end(), [](uint8_t x) { return x == 0xCD; }))
          << count;
    }
  }
}

TEST(BlockCodecForms, Int32EncodingsAndDecodesAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(12);
  const int64_t limits[4] = {0, 255, 65535, 2147483647};
  for (int32_t count : Counts()) {
    for (int rep = 0; rep < 4; ++rep) {
      // The last repetition slips in negative values, outside the format's
      // domain: both forms must still write the same bytes.
      bool negatives = rep == 3;
      std::vector<int64_t> values = MixedValues(rng, count, limits, negatives);
      std::vector<int32_t> row(values.begin(), values.end());
      size_t capacity = static_cast<size_t>(MaxInt32BlockBytes(count)), usedA = 0, usedB = 0;
      std::vector<uint8_t> a = EncodeInto(scalar_kernels::EncodeInt32Blocks, row, capacity, &usedA);
      std::vector<uint8_t> b = EncodeInto(avx2_kernels::EncodeInt32Blocks, row, capacity, &usedB);
      ASSERT_EQ(usedA, usedB) << count;
      ASSERT_LE(usedA, capacity);
      ASSERT_EQ(a, b) << count;
      a.resize(usedA);
      ExpectSameDecode(scalar_kernels::DecodeInt32Blocks, avx2_kernels::DecodeInt32Blocks, a, count,
                       negatives ? nullptr : &row);
    }
    const int widths[4] = {0, 8, 16, 32};
    std::vector<uint8_t> stream =
        RandomStream(rng, count, widths, [](uint8_t m) { return m == 0 ? 1 : m == 1 ? 2 : 4; });
    ExpectSameDecode<int32_t>(scalar_kernels::DecodeInt32Blocks, avx2_kernels::DecodeInt32Blocks, stream, count,
                              nullptr);
  }
}

TEST(BlockCodecForms, U24DecodesAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(13);
  const int widths[4] = {0, 8, 16, 24};
  auto scalar = [](int32_t* out, int32_t count, const uint8_t* in) -> const uint8_t* {
    scalar_kernels::DecodeU24Blocks(out, count, in);
    return nullptr;
  };
  auto vector = [](int32_t* out, int32_t count, const uint8_t* in) -> const uint8_t* {
    avx2_kernels::DecodeU24Blocks(out, count, in);
    return nullptr;
  };
  for (int32_t count : Counts()) {
    for (int rep = 0; rep < 3; ++rep) {
      std::vector<uint8_t> stream =
          RandomStream(rng, count, widths, [](uint8_t m) { return m == 0 ? 1 : m == 1 ? 2 : 3; });
      ExpectSameDecode<int32_t>(scalar, vector, stream, count, nullptr);
    }
  }
}
