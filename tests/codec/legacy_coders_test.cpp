// Range coder (id 0) and fast bit/nibble/byte coder (id 1): exact bytes,
// statistics, round trips and corrupt input.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/array_coder.h"
#include "codec/range_coder.h"

namespace {

// Captures sub-streams on write and serves them back, refusing short reads.
struct Streams {
  std::vector<uint8_t> data[kSubStreamCount];
  size_t position[kSubStreamCount] = {};

  static void Write(void* user, int32_t id, const void* bytes, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    if (length < 1) return;
    auto* p = static_cast<const uint8_t*>(bytes);
    self->data[id].insert(self->data[id].end(), p, p + length);
  }
  static void Read(void* user, int32_t id, void* dest, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    if (id < 0 || id >= kSubStreamCount || self->data[id].size() - self->position[id] < size_t(length))
      throw IOException("short sub-stream");
    std::memcpy(dest, self->data[id].data() + self->position[id], length);
    self->position[id] += length;
  }
};

// Codes transformed rows straight through a coder.
Streams CodeRows(int32_t id, const std::vector<std::vector<uint32_t>>& rows, CoderStats* stats = nullptr,
                 uint64_t* histogramIn = nullptr, uint64_t* histogramOut = nullptr) {
  Streams s;
  CompressorInterface* c = CreateCompressor(id, histogramIn, histogramOut, Streams::Write, &s, stats);
  for (const auto& row : rows) c->Compress(row.data(), int32_t(row.size()), 0);
  DeleteCompressor(c);
  return s;
}

std::vector<uint8_t> Block(std::initializer_list<uint8_t> head, size_t size = 256) {
  std::vector<uint8_t> block(head);
  block.resize(size, 0);
  return block;
}

TEST(FastCoder, ExampleRowBytes) {
  CoderStats stats;
  Streams s = CodeRows(kFastCoderId, {{0, 3, 0, 0, 0, 0, 0, 20}}, &stats);
  std::vector<uint8_t> bytes = Block({0x13});
  bytes.insert(bytes.begin(), 1);  // coder id
  EXPECT_EQ(s.data[0], bytes);
  EXPECT_EQ(s.data[1], Block({0x0A, 0x02}));
  EXPECT_EQ(s.data[2], Block({0xF2}));
  for (int id = 3; id < kSubStreamCount; ++id) EXPECT_TRUE(s.data[id].empty());
  EXPECT_EQ(stats.arrays, 1);
  EXPECT_EQ(stats.rawBytes, 32);
}

TEST(FastCoder, ValueCodes) {
  struct Case {
    uint32_t e;
    uint8_t nibble;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {14, 14, {}},
      {15, 15, {0x0F}},
      {254, 15, {0xFE}},
      {255, 15, {0xFF, 0xFF, 0x00}},
      {65534, 15, {0xFF, 0xFE, 0xFF}},
      {65535, 15, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0xFFFFFFFE, 15, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Streams s = CodeRows(kFastCoderId, {{c.e + 1}});
    EXPECT_EQ(s.data[2][0], c.nibble) << c.e;
    std::vector<uint8_t> bytes(s.data[0].begin() + 1, s.data[0].begin() + 1 + c.bytes.size());
    EXPECT_EQ(bytes, c.bytes) << c.e;
    // Flag 0, group 1, value bit 1.
    EXPECT_EQ(s.data[1][0], 0x06) << c.e;
  }
}

TEST(FastCoder, EmptyRowsAndZeroGroupsCostBitsOnly) {
  // Empty row (flag bit), then 8 zeros (flag + group bit), then 9 values
  // whose last is 1 (flag, zero group, group bit, value bit, nibble 0).
  Streams s = CodeRows(kFastCoderId, {{}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 1}});
  // bits: 0 | 0 0 | 0 0 1 1  -> bit 5 and bit 6 set
  EXPECT_EQ(s.data[1], Block({0x60}));
  EXPECT_EQ(s.data[2], Block({0x00}));
  EXPECT_EQ(s.data[0].size(), 1u);  // the id byte alone: no byte block begun
}

TEST(FastCoder, MaxValueRule) {
  CoderStats stats;
  stats.maxValue = 300;
  CodeRows(kFastCoderId, {{70001}}, &stats);
  EXPECT_EQ(stats.maxValue, 70000);
  CodeRows(kFastCoderId, {{101}, {0xFFFFFFFFu}}, &stats);
  EXPECT_EQ(stats.maxValue, 70000);
}

TEST(FastCoder, TwoByteEscapeStraddlesByteBlocks) {
  // 254 one-byte codes, then e = 300: marker 255 ends at byte 254, the low
  // byte is the last of the block and the high byte begins the next.
  std::vector<uint32_t> row(254, 101);
  row.push_back(301);
  Streams t = CodeRows(kFastCoderId, {row});
  ASSERT_EQ(t.data[0].size(), 1u + 512);
  EXPECT_EQ(t.data[0][1 + 254], 0xFF);
  EXPECT_EQ(t.data[0][1 + 255], 300 & 0xFF);
  EXPECT_EQ(t.data[0][1 + 256], 300 >> 8);
  std::vector<int32_t> out(row.size());
  t.position[0] = 1;  // past the id byte, as CreateDecompressor leaves it
  DecompressorInterface* d = NewFastDecompressor(SubStreamSource{Streams::Read, &t});
  d->DecodeInt32(out.data(), nullptr, uint32_t(row.size()));
  DeleteDecompressor(d);
  // Undo the neighbour deltas by hand: x[i] = sum of unzigzag(t).
  int32_t x = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    x += Unzigzag(row[i]);
    ASSERT_EQ(out[i], x) << i;
  }
}

TEST(RangeCoder, TreeShapes) {
  SymbolTreeNode tree[kSymbolCount];
  uint64_t h[256] = {};
  ASSERT_EQ(BuildSymbolTree(tree, h), kTreeNodeCount);
  EXPECT_EQ(tree[0].split, 512);
  EXPECT_EQ(tree[1].split, 256);  // left part at its midpoint
  EXPECT_EQ(tree[2].split, 128);
  EXPECT_EQ(tree[tree[0].right].split, 768);
  h[0] = 1000;
  ASSERT_EQ(BuildSymbolTree(tree, h), kTreeNodeCount);
  EXPECT_EQ(tree[0].split, 1);
  EXPECT_EQ(tree[0].right, 1);  // symbol 0 alone on the left takes no node
  // Adversarial weights (sums at or past the top of the range) still give
  // a complete tree.
  h[0] = ~uint64_t(0);
  ASSERT_EQ(BuildSymbolTree(tree, h), kTreeNodeCount);
  EXPECT_EQ(tree[0].split, 1);
  for (auto& v : h) v = ~uint64_t(0) / 3;
  EXPECT_EQ(BuildSymbolTree(tree, h), kTreeNodeCount);
}

TEST(RangeCoder, StreamHeaderHistogramsAndStatistics) {
  uint64_t in[256] = {};
  in[0] = 5;
  in[7] = 9;
  uint64_t out[256];
  std::fill_n(out, 256, 77);
  CoderStats stats;
  std::vector<uint32_t> row(40, 0);
  row[17] = 1;
  row[18] = 3;
  row[19] = 300;
  row[20] = 1024;
  row[21] = 1024 + 65536;
  Streams s = CodeRows(kRangeCoderId, {row, {}}, &stats, in, out);
  ASSERT_GT(s.data[0].size(), 2054u);
  EXPECT_EQ(s.data[0][0], 0);
  EXPECT_EQ(std::string(s.data[0].begin() + 1, s.data[0].begin() + 5), "Cmpr");
  EXPECT_EQ(std::memcmp(s.data[0].data() + 5, in, 2048), 0);
  EXPECT_EQ(s.data[0][2053], 0);  // the first coder output byte
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[2], 1u);
  EXPECT_EQ(out[255], 3u);
  EXPECT_EQ(out[100], 0u);
  EXPECT_EQ(stats.groups, 3);
  EXPECT_EQ(stats.zeroGroups, 2);
  EXPECT_EQ(stats.directValues, 3);
  EXPECT_EQ(stats.escapedValues, 2);
  EXPECT_EQ(stats.valueSum, 1 + 3 + 300 + 1024 + 1024 + 65536);
  EXPECT_EQ(stats.maxValue, 1024 + 65535);
  EXPECT_EQ(stats.arrays, 2);
  EXPECT_EQ(stats.rawBytes, 160);
}

// Rows of every shape through the front-end, for both coders.
struct RowCase {
  const char* name;
  int32_t count;
  int kind;  // 0 sparse small, 1 dense wide, 2 extremes, 3 constant, 4 near predictor
};

int32_t DrawValue(std::mt19937& rng, int kind) {
  switch (kind) {
    case 0:
      return rng() % 5 == 0 ? int32_t(rng() % 40) - 20 : 0;
    case 1:
      return int32_t(rng() % 2000000) - 1000000;
    case 2: {
      const int32_t extremes[] = {INT_MIN, INT_MAX, 0, -1, 1, 1023, 1024, 65535 + 1024, 65536 + 1024, -65536};
      return extremes[rng() % 10];
    }
    default:
      return 12345;
  }
}

TEST(LegacyCoders, RoundTripsMixedRows) {
  const RowCase cases[] = {{"empty", 0, 0},   {"one", 1, 2},        {"sparse", 1326, 0}, {"dense", 1326, 1},
                           {"extremes", 777, 2}, {"constant", 100, 3}, {"predicted", 1081, 4}, {"odd", 17, 1}};
  for (int32_t id : {int32_t(kRangeCoderId), int32_t(kFastCoderId)}) {
    std::mt19937 rng(11 + id);
    std::vector<std::vector<int32_t>> rows32, preds32;
    std::vector<std::vector<uint16_t>> rows16, preds16;
    Streams s;
    uint64_t histogram[256] = {};
    for (int i = 0; i < 256; ++i) histogram[i] = 256 - i;
    CompressorInterface* c = CreateCompressor(id, histogram, nullptr, Streams::Write, &s, nullptr);
    ASSERT_NE(c, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
      for (const RowCase& rc : cases) {
        std::vector<int32_t> x(rc.count), p(rc.count);
        std::vector<uint16_t> x16(rc.count), p16(rc.count);
        for (int32_t i = 0; i < rc.count; ++i) {
          p[i] = DrawValue(rng, 1);
          x[i] = rc.kind == 4 ? p[i] + (rng() % 9 == 0 ? 5 : 0) : DrawValue(rng, rc.kind);
          p16[i] = uint16_t(p[i]);
          x16[i] = uint16_t(x[i]);
        }
        bool usePredictor = pass == 1;
        CompressArray32(c, x.data(), usePredictor ? p.data() : nullptr, rc.count);
        CompressArray16(c, x16.data(), usePredictor ? p16.data() : nullptr, rc.count);
        rows32.push_back(x);
        preds32.push_back(usePredictor ? p : std::vector<int32_t>{});
        rows16.push_back(x16);
        preds16.push_back(usePredictor ? p16 : std::vector<uint16_t>{});
      }
    }
    DeleteCompressor(c);

    DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
    ASSERT_NE(d, nullptr);
    for (size_t r = 0; r < rows32.size(); ++r) {
      uint32_t n = uint32_t(rows32[r].size());
      std::vector<int32_t> out(n + 1, -7);
      std::vector<uint16_t> out16(n + 1, 7);
      DecompressArray32(d, out.data(), preds32[r].empty() ? nullptr : preds32[r].data(), n);
      DecompressArray16(d, out16.data(), preds16[r].empty() ? nullptr : preds16[r].data(), n);
      ASSERT_EQ(std::vector<int32_t>(out.begin(), out.begin() + n), rows32[r]) << "coder " << id << " row " << r;
      ASSERT_EQ(std::vector<uint16_t>(out16.begin(), out16.begin() + n), rows16[r]) << "coder " << id;
      EXPECT_EQ(out[n], -7);
      EXPECT_EQ(out16[n], 7);
    }
    DeleteDecompressor(d);
  }
}

TEST(RangeCoder, WrongTagIsRejected) {
  Streams s;
  s.data[0] = {0, 'C', 'm', 'p', 'x'};
  s.data[0].resize(5 + 2048 + 5, 0);
  try {
    CreateDecompressor(Streams::Read, &s);
    FAIL() << "no error";
  } catch (const IOException& e) {
    EXPECT_EQ(e.message, "compressor wrong id");
  }
}

// Truncated or scrambled streams end in an IOException or in wrong values,
// never in a crash or a read past the data.
TEST(LegacyCoders, CorruptStreamsFailCleanly) {
  std::mt19937 rng(5);
  std::vector<int32_t> row(1326);
  for (auto& v : row) v = rng() % 3 == 0 ? int32_t(rng() % 100000) : 0;
  for (int32_t id : {int32_t(kRangeCoderId), int32_t(kFastCoderId)}) {
    Streams good;
    CompressorInterface* c = CreateCompressor(id, nullptr, nullptr, Streams::Write, &good, nullptr);
    for (int i = 0; i < 4; ++i) CompressArray32(c, row.data(), nullptr, 1326);
    DeleteCompressor(c);
    for (int trial = 0; trial < 40; ++trial) {
      Streams bad = good;
      for (auto& stream : bad.data) {
        if (stream.empty()) continue;
        if (trial % 2 == 0) {
          stream.resize(stream.size() * (rng() % 100) / 100);
        } else {
          for (int k = 0; k < 20; ++k) stream[rng() % stream.size()] = uint8_t(rng());
        }
      }
      if (!bad.data[0].empty()) bad.data[0][0] = uint8_t(id);
      std::vector<int32_t> out(1326);
      DecompressorInterface* d = nullptr;
      try {
        d = CreateDecompressor(Streams::Read, &bad);
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 4; ++i) DecompressArray32(d, out.data(), nullptr, 1326);
      } catch (const IOException&) {
      }
      DeleteDecompressor(d);
    }
    // A count read from a file that is too long is a data error.
    Streams again = good;
    DecompressorInterface* d = CreateDecompressor(Streams::Read, &again);
    std::vector<int32_t> out(1400);
    EXPECT_THROW(d->DecodeInt32(out.data(), nullptr, 1327), IOException);
    DeleteDecompressor(d);
  }
}

}  // namespace

namespace {

// Transformed values at the coders' boundaries, coded directly and decoded
// through DecodeInt32 (no predictor: x = running sum of unzigzag(t)).
TEST(LegacyCoders, BoundaryValuesRoundTrip) {
  const std::vector<uint32_t> t = {1,     15,          16,         255,         256,        1023,      1024,
                                   1025,  1024 + 65535, 1024 + 65536, 65535,     65536,      65537,     0,
                                   0,     0x7FFFFFFF,  0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 2,         0};
  for (int32_t id : {int32_t(kRangeCoderId), int32_t(kFastCoderId)}) {
    Streams s = CodeRows(id, {t, t});
    DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
    for (int row = 0; row < 2; ++row) {
      std::vector<int32_t> out(t.size());
      EXPECT_EQ(d->DecodeInt32(out.data(), nullptr, uint32_t(t.size())), 0);
      uint32_t x = 0;
      for (size_t i = 0; i < t.size(); ++i) {
        x += uint32_t(Unzigzag(t[i]));
        ASSERT_EQ(out[i], int32_t(x)) << "coder " << id << " value " << i;
      }
    }
    DeleteDecompressor(d);
  }
}

}  // namespace
