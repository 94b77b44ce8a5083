// FSE multi-stream coder: sub-stream routing and framing bytes, statistics,
// block boundaries, round trips and corrupt-stream rejection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_info.h"
#include "codec/array_coder.h"
#include "codec/fse_block.h"
#include "codec/fse_multi_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Captures the sub-streams on write and serves them back; a read past the
// end of a sub-stream throws, as every owner's callback must.
struct Streams {
  Bytes data[kSubStreamCount];
  size_t position[kSubStreamCount] = {};

  static void Write(void* user, int32_t id, const void* bytes, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    if (length < 1) return;
    auto* p = static_cast<const uint8_t*>(bytes);
    self->data[id].insert(self->data[id].end(), p, p + length);
  }
  static void Read(void* user, int32_t id, void* dest, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    if (self->data[id].size() - self->position[id] < static_cast<size_t>(length))
      throw IOException("short sub-stream");
    memcpy(dest, self->data[id].data() + self->position[id], static_cast<size_t>(length));
    self->position[id] += static_cast<size_t>(length);
  }
  // The unread bytes in place, for a decoder that takes blocks without
  // copying them.
  static const uint8_t* View(void* user, int32_t id, int32_t* available) {
    auto* self = static_cast<Streams*>(user);
    *available = static_cast<int32_t>(self->data[id].size() - self->position[id]);
    return self->data[id].data() + self->position[id];
  }
  static void Skip(void* user, int32_t id, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    if (self->data[id].size() - self->position[id] < static_cast<size_t>(length))
      throw IOException("short sub-stream");
    self->position[id] += static_cast<size_t>(length);
  }
};

Streams CodeRows(const std::vector<std::vector<uint32_t>>& rows, CoderStats* stats = nullptr) {
  Streams s;
  CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, stats);
  for (const auto& row : rows) c->Compress(row.data(), static_cast<int32_t>(row.size()), 0);
  DeleteCompressor(c);
  return s;
}

// FNV-1a over the sub-streams in order, each preceded by its length.
uint64_t StreamsHash(const Streams& s) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (const Bytes& d : s.data) {
    for (int k = 0; k < 8; ++k) mix(static_cast<uint8_t>(static_cast<uint64_t>(d.size()) >> (8 * k)));
    for (uint8_t b : d) mix(b);
  }
  return h;
}

// A raw-stored block: raw size, coded size 0, the bytes.
Bytes RawBlock(const Bytes& bytes) {
  Bytes b = {static_cast<uint8_t>(bytes.size()), 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return b;
}

TEST(FseMultiStream, ExampleRowRouting) {
  CoderStats stats;
  Streams s = CodeRows({{0, 1, 0, 0, 0, 0, 0, 0, 3}}, &stats);
  Bytes stream0 = {2};
  Bytes flagBlock = RawBlock({0});
  stream0.insert(stream0.end(), flagBlock.begin(), flagBlock.end());
  EXPECT_EQ(s.data[0], stream0);
  EXPECT_EQ(s.data[1], RawBlock({0x02, 0x01}));
  EXPECT_EQ(s.data[2], RawBlock({0x00, 0x02}));  // context after e = 0 stays 0
  for (int id = 3; id < kSubStreamCount; ++id) EXPECT_TRUE(s.data[id].empty()) << id;
  EXPECT_EQ(stats.arrays, 1);
  EXPECT_EQ(stats.rawBytes, 36);
  EXPECT_EQ(stats.maxValue, 0);
}

TEST(FseMultiStream, EscapesAndContexts) {
  struct Case {
    uint32_t value;
    std::vector<std::pair<int, Bytes>> streams;
    int32_t maxValue;
  };
  const Case cases[] = {
      {256, {{2, {255}}, {18, {255}}, {19, {0}}}, 255},
      {65536, {{2, {255}}, {18, {255}}, {19, {255}}, {20, {255}}, {21, {255}}, {22, {0}}, {23, {0}}}, 65535},
      {4294967295u, {{2, {255}}, {18, {255}}, {19, {255}}, {20, {254}}, {21, {255}}, {22, {255}}, {23, {255}}}, 0},
  };
  for (const Case& c : cases) {
    CoderStats stats;
    // The second value lands in context 15, the context of an escape.
    Streams s = CodeRows({{c.value, 5}}, &stats);
    for (const auto& [id, bytes] : c.streams) EXPECT_EQ(s.data[id], RawBlock(bytes)) << c.value << " " << id;
    EXPECT_EQ(s.data[17], RawBlock({4}));
    EXPECT_EQ(stats.maxValue, c.maxValue);
  }
}

TEST(FseMultiStream, EmptyRowWritesOnlyItsFlag) {
  Streams s = CodeRows({{}, {}});
  // The id byte, then a run block of the two equal flags.
  EXPECT_EQ(s.data[0], (Bytes{2, 2, 0, 0, 0, 1, 0, 0, 0, 0}));
  for (int id = 1; id < kSubStreamCount; ++id) EXPECT_TRUE(s.data[id].empty());
}

TEST(FseMultiStream, BlockBoundariesAndRunBlocks) {
  // 65,536 flags (the id byte before them is not part of a block): exactly
  // one full block, flushed as soon as the last byte arrives.
  Streams s;
  CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, nullptr);
  for (int i = 0; i < 65536; ++i) c->Compress(nullptr, 0, i % 3 == 0);
  ASSERT_GT(s.data[0].size(), 9u);
  EXPECT_EQ(Bytes(s.data[0].begin() + 1, s.data[0].begin() + 5), (Bytes{0, 0, 1, 0}));
  size_t firstBlock = s.data[0].size();
  c->Compress(nullptr, 0, 1);  // 65,537th byte
  EXPECT_EQ(s.data[0].size(), firstBlock);
  DeleteCompressor(c);
  EXPECT_EQ(Bytes(s.data[0].begin() + static_cast<std::ptrdiff_t>(firstBlock), s.data[0].end()),
            RawBlock({1}));

  // 65,536 equal mask bytes: one run block.
  Streams r;
  std::vector<uint32_t> ones(8, 1);
  c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &r, nullptr);
  for (int i = 0; i < 65536; ++i) c->Compress(ones.data(), 8, 0);
  DeleteCompressor(c);
  EXPECT_EQ(r.data[1], (Bytes{0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF}));
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &r);
  ASSERT_NE(d, nullptr);
  int32_t out[8];
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(d->DecodeInt32(out, nullptr, 8), 0);
  EXPECT_EQ(out[7], -8);  // every coded value 1 is a delta of -1
  DeleteDecompressor(d);
}

TEST(FseMultiStream, GroupMaskKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(3);
  // Values that saturate or lose their low bits when narrowed.
  const uint32_t edges[] = {1, 0x80000000u, 0x00010000u, 0xFFFF0000u, 0x7FFFFFFFu, 0x00000100u, 0xFFFFFFFFu};
  for (int n = 0; n <= 200; ++n) {
    std::vector<uint32_t> v(static_cast<size_t>(n));
    for (auto& x : v) x = rng() % 3 == 0 ? 0 : rng() % 4 == 0 ? edges[rng() % 7] : rng();
    uint8_t a[32] = {}, b[32] = {};
    scalar_kernels::NonZeroGroupMasks(a, v.data(), n);
    avx2_kernels::NonZeroGroupMasks(b, v.data(), n);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << n;
  }
}

// The prefix sums that undo the transform: every length around the vector
// widths, with and without a predictor and the double delta, values near the
// wrap of each width.
TEST(FseMultiStream, PrefixSumKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(17);
  for (int n = 0; n <= 80; ++n) {
    for (int mode = 0; mode < 3; ++mode) {
      const bool withPredictor = mode > 0, doubleDelta = mode == 2;
      std::vector<uint16_t> d16(static_cast<size_t>(n) + 1), p16(static_cast<size_t>(n) + 1);
      std::vector<uint32_t> d32(static_cast<size_t>(n) + 1), p32(static_cast<size_t>(n) + 1);
      for (int i = 0; i <= n; ++i) {
        const uint32_t r = rng();
        d16[i] = static_cast<uint16_t>(r % 4 == 0 ? r : r % 3);
        d32[i] = r % 4 == 0 ? r : 0xFFFFFFFFu - r % 3;
        p16[i] = static_cast<uint16_t>(rng());
        p32[i] = rng();
      }
      auto a16 = d16, b16 = d16;
      auto a32 = d32, b32 = d32;
      scalar_kernels::PrefixSumRow16(a16.data(), withPredictor ? p16.data() : nullptr, n, doubleDelta);
      avx2_kernels::PrefixSumRow16(b16.data(), withPredictor ? p16.data() : nullptr, n, doubleDelta);
      scalar_kernels::PrefixSumRow32(a32.data(), withPredictor ? p32.data() : nullptr, n, doubleDelta);
      avx2_kernels::PrefixSumRow32(b32.data(), withPredictor ? p32.data() : nullptr, n, doubleDelta);
      EXPECT_EQ(a16, b16) << n << " " << mode;
      EXPECT_EQ(a32, b32) << n << " " << mode;
      EXPECT_EQ(a16[static_cast<size_t>(n)], d16[static_cast<size_t>(n)]) << "wrote past the row";
      EXPECT_EQ(a32[static_cast<size_t>(n)], d32[static_cast<size_t>(n)]);
    }
  }
}

// Mask bitmaps of rows of every length up to the longest, from bytes that
// are empty, full, single bits at byte edges or random, with set bits past
// the row's end to be cleared; also gathered in place.
TEST(FseMultiStream, TakeRowMasksKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(37);
  constexpr int32_t kBytes = (kMaxRowCount + 63) / 64 * 8;
  for (int trial = 0; trial < 40; ++trial) {
    uint8_t from[kBytes + 8];
    for (auto& b : from) {
      const uint32_t r = rng();
      b = static_cast<uint8_t>(trial % 4 == 0 ? 0 : trial % 4 == 1 ? 255 : trial % 4 == 2 ? (r % 2 ? 1 : 128) : r);
    }
    for (int32_t n = 1; n <= kMaxRowCount; n += n < 140 ? 1 : 1 + static_cast<int32_t>(rng() % 40)) {
      alignas(8) uint8_t a[kBytes], b[kBytes], c[kBytes];
      memset(a, 0xEE, sizeof(a));
      memset(b, 0xEE, sizeof(b));
      const int32_t countA = scalar_kernels::TakeRowMasks(a, from, n);
      const int32_t countB = avx2_kernels::TakeRowMasks(b, from, n);
      const int32_t used = (n + 63) / 64 * 8;
      ASSERT_EQ(countA, countB) << trial << " " << n;
      ASSERT_EQ(memcmp(a, b, static_cast<size_t>(used)), 0) << trial << " " << n;
      memcpy(c, from, sizeof(c));
      ASSERT_EQ(avx2_kernels::TakeRowMasks(c, c, n), countA) << trial << " " << n;
      ASSERT_EQ(memcmp(a, c, static_cast<size_t>(used)), 0) << trial << " " << n;
      int32_t expected = 0;
      for (int32_t i = 0; i < n; ++i) expected += from[i / 8] >> (i % 8) & 1;
      ASSERT_EQ(countA, expected) << trial << " " << n;
      for (int32_t i = n; i < 8 * used; ++i) ASSERT_EQ(a[i / 8] >> (i % 8) & 1, 0) << trial << " " << n << " " << i;
    }
  }
}

// The context-byte chain over successive rows of one set of streams, the
// look-ahead carried from row to row: the bytes read, the positions and the
// look-ahead agree after every row. Stream shapes: long runs in one context
// (more than a count lane holds), every context in turn, random bytes.
TEST(FseMultiStream, ContextChainKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(29);
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<uint8_t> streams[16];
    for (auto& st : streams) {
      st.resize(20000 + kMaxRowCount + kContextPeek);
      for (auto& b : st) {
        const uint32_t r = rng();
        b = static_cast<uint8_t>(shape == 0 ? (r % 16 == 0 ? r >> 8 : 15 + r % 241)
                                 : shape == 1 ? r % 17
                                              : r);
      }
    }
    const uint8_t* a[16];
    const uint8_t* b[16];
    for (int c = 0; c < 16; ++c) a[c] = b[c] = streams[c].data();
    alignas(16) ContextPeek peekA, peekB;
    LoadContextPeek(peekA, a);
    LoadContextPeek(peekB, b);
    std::vector<uint8_t> eA(kMaxRowCount + 16), eB(kMaxRowCount + 16);
    for (int row = 0; row < 60; ++row) {
      const int32_t count = row % 10 == 0 ? kMaxRowCount : static_cast<int32_t>(rng() % 300);
      scalar_kernels::DecodeContextChain(eA.data(), count, a, peekA);
      avx2_kernels::DecodeContextChain(eB.data(), count, b, peekB);
      ASSERT_EQ(memcmp(eA.data(), eB.data(), static_cast<size_t>(count)), 0) << shape << " " << row;
      ASSERT_EQ(memcmp(a, b, sizeof(a)), 0) << shape << " " << row;
      ASSERT_EQ(memcmp(peekA, peekB, sizeof(peekA)), 0) << shape << " " << row;
    }
  }
}

// Rows from their context bytes: every row length around the group and
// chunk widths and full rows, densities from empty to full, escapes of both
// sizes (a 32-bit one in some chunks), without and with a predictor and the
// double delta, a sentinel after the row.
TEST(FseMultiStream, ExpandKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(31);
  std::vector<uint8_t> escapeBytes[6];
  for (auto& st : escapeBytes) st.resize(200000);
  for (int trial = 0; trial < 400; ++trial) {
    const int32_t n = trial < 40 ? trial : trial % 7 == 0 ? kMaxRowCount : static_cast<int32_t>(rng() % 1327);
    const uint32_t density = rng() % 5;  // 0: empty ... 4: full
    const uint32_t escapes = rng() % 4;  // share of escape bytes, 0 to 3/4
    uint8_t masks[(kMaxRowCount + 63) / 64 * 8] = {};
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (density == 4 || rng() % 4 < density) {
        masks[i / 8] = static_cast<uint8_t>(masks[i / 8] | 1u << (i % 8));
        ++count;
      }
    }
    std::vector<uint8_t> e(static_cast<size_t>(count) + 16);
    for (auto& x : e) x = static_cast<uint8_t>(rng() % 4 < escapes ? 255 : rng());
    for (auto& st : escapeBytes) {
      for (auto& x : st) {
        const uint32_t r = rng() % 64;
        x = static_cast<uint8_t>(r == 0 ? 255 : rng());
      }
    }
    // Some lo, hi pairs both 255: a 32-bit escape follows.
    for (size_t k = 0; k < escapeBytes[0].size(); k += 1 + rng() % 200) escapeBytes[0][k] = escapeBytes[1][k] = 255;
    const uint8_t* curA[6];
    const uint8_t* curB[6];
    for (int k = 0; k < 6; ++k) curA[k] = curB[k] = escapeBytes[k].data() + rng() % 1000;
    std::vector<uint16_t> p(static_cast<size_t>(n) + 8);
    for (auto& x : p) x = static_cast<uint16_t>(rng());
    const int mode = trial % 3;  // no predictor, predictor, double delta
    const uint16_t* predictor = mode > 0 ? p.data() : nullptr;
    std::vector<uint16_t> outA(static_cast<size_t>(n) + 8, 0xABCD), outB(static_cast<size_t>(n) + 8, 0xABCD);
    scalar_kernels::ExpandRow16(outA.data(), n, masks, e.data(), count, curA, predictor, mode == 2);
    avx2_kernels::ExpandRow16(outB.data(), n, masks, e.data(), count, curB, predictor, mode == 2);
    ASSERT_EQ(outA, outB) << trial;
    ASSERT_EQ(memcmp(curA, curB, sizeof(curA)), 0) << trial;
    EXPECT_EQ(outB[static_cast<size_t>(n)], 0xABCD) << "wrote past the row";
  }
}

// A coded row of the given shape: which values are non-zero and what they
// are (e = v - 1 small, around the context cut at 15, around the byte and
// 16-bit escape limits, or anything).
std::vector<uint32_t> ShapedCodedRow(std::mt19937& rng, int32_t n, int shape) {
  const uint32_t edges[] = {1, 2, 15, 16, 17, 255, 256, 257, 65535, 65536, 65537, 0x80000000u, 0x80000001u,
                            0xFFFFFFFFu};
  std::vector<uint32_t> row(static_cast<size_t>(n));
  const uint32_t density = rng() % 5;  // 0: empty ... 4: full
  for (auto& v : row) {
    if (density < 4 && rng() % 4 >= density) continue;
    const uint32_t r = rng();
    switch (shape) {
      case 0: v = 1 + r % 2; break;                              // contexts 0 and 1
      case 1: v = 14 + r % 6; break;                             // around context 15
      case 2: v = r % 8 == 0 ? edges[(r >> 3) % 14] : 1 + r % 20; break;  // some escapes of both sizes
      case 3: v = 200 + r % 120; break;                          // byte escapes half the time
      case 4: v = r % 2 ? 65536 + r % 0xFFFF0000u : 256 + r % 65280; break;  // escapes only
      default: v = r % 3 == 0 ? r : 1 + r % 300; break;          // anything
    }
  }
  return row;
}

// The bytes a row gives sub-streams 2..23: rows of every length up to the
// longest, from empty to full, with escapes of both sizes, coded through one
// set of positions row after row (as the compressor does). Both forms write
// the same bytes, stop at the same positions, and report the same largest
// escape.
TEST(FseMultiStream, CodeRowValuesKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(43);
  constexpr size_t kRoom = 40 * kMaxRowCount + 1;  // and a byte to see that nothing went past
  std::vector<uint8_t> streamsA(22 * kRoom, 0xEE), streamsB(22 * kRoom, 0xEE);
  uint8_t* a[22];
  uint8_t* b[22];
  for (int s = 0; s < 22; ++s) {
    a[s] = streamsA.data() + s * kRoom;
    b[s] = streamsB.data() + s * kRoom;
  }
  int32_t used = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const int32_t n = trial <= 140 ? trial : trial % 9 == 0 ? kMaxRowCount : static_cast<int32_t>(rng() % 1327);
    if (used + n > 40 * kMaxRowCount) {
      for (int s = 0; s < 22; ++s) a[s] = streamsA.data() + s * kRoom, b[s] = streamsB.data() + s * kRoom;
      used = 0;
    }
    used += n;
    const std::vector<uint32_t> row = ShapedCodedRow(rng, n, trial % 6);
    uint8_t masks[kRowMaskBytes];
    scalar_kernels::NonZeroGroupMasks(masks, row.data(), n);
    uint8_t* startA[22];
    memcpy(startA, a, sizeof(a));
    const int32_t maxA = scalar_kernels::CodeRowValues(a, row.data(), masks, n);
    const int32_t maxB = avx2_kernels::CodeRowValues(b, row.data(), masks, n);
    ASSERT_EQ(maxA, maxB) << trial;
    for (int s = 0; s < 22; ++s) {
      ASSERT_EQ(a[s] - streamsA.data(), b[s] - streamsB.data()) << trial << " " << s;
      const size_t from = static_cast<size_t>(startA[s] - streamsA.data());
      ASSERT_EQ(memcmp(startA[s], streamsB.data() + from, static_cast<size_t>(a[s] - startA[s]) + 1), 0)
          << trial << " " << s;
    }
  }
  EXPECT_TRUE(streamsA == streamsB);
}

// The coded streams of many rows of every shape and length, flags varying,
// against a model of the coder: the sub-streams' bytes as the scalar value
// coder gives them, cut into blocks of 65,536 bytes and framed as FSE, run
// or raw blocks. Enough rows for more than one block in the busiest
// sub-streams, so that rows are also coded into blocks too full to take
// them.
TEST(FseMultiStream, CodedStreamsMatchTheValueByValueCoder) {
  std::mt19937 rng(47);
  std::vector<std::vector<uint32_t>> rows;
  for (int r = 0; r < 2400; ++r) {
    const int32_t n = r % 11 == 0 ? kMaxRowCount : r % 13 == 0 ? 0 : static_cast<int32_t>(1 + rng() % 1326);
    rows.push_back(ShapedCodedRow(rng, n, r % 6));
  }
  Streams coded;
  CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &coded, nullptr);
  for (size_t r = 0; r < rows.size(); ++r) c->Compress(rows[r].data(), static_cast<int32_t>(rows[r].size()), r % 3 == 0);
  DeleteCompressor(c);

  Bytes raw[kSubStreamCount];
  std::vector<uint8_t> rowBytes(22 * static_cast<size_t>(kMaxRowCount));
  for (size_t r = 0; r < rows.size(); ++r) {
    const int32_t n = static_cast<int32_t>(rows[r].size());
    raw[0].push_back(r % 3 == 0);
    uint8_t masks[kRowMaskBytes];
    scalar_kernels::NonZeroGroupMasks(masks, rows[r].data(), n);
    raw[1].insert(raw[1].end(), masks, masks + (n + 7) / 8);
    uint8_t* cursors[22];
    for (int s = 0; s < 22; ++s) cursors[s] = rowBytes.data() + s * kMaxRowCount;
    scalar_kernels::CodeRowValues(cursors, rows[r].data(), masks, n);
    for (int s = 0; s < 22; ++s) raw[2 + s].insert(raw[2 + s].end(), rowBytes.data() + s * kMaxRowCount, cursors[s]);
  }
  Bytes block(FseCompressBound(kFseStreamBlockSize));
  for (int s = 0; s < kSubStreamCount; ++s) {
    Bytes want = s == 0 ? Bytes{kFseCoderId} : Bytes{};
    for (size_t at = 0; at < raw[s].size(); at += kFseStreamBlockSize) {
      const uint32_t length = static_cast<uint32_t>(std::min<size_t>(raw[s].size() - at, kFseStreamBlockSize));
      const size_t result = FseCompress(block.data(), block.size(), raw[s].data() + at, length);
      const int32_t size = FseIsError(result) ? 0 : static_cast<int32_t>(result);
      uint8_t header[8];
      memcpy(header, &length, 4);
      memcpy(header + 4, &size, 4);
      want.insert(want.end(), header, header + 8);
      if (size > 1)
        want.insert(want.end(), block.data(), block.data() + size);
      else
        want.insert(want.end(), raw[s].data() + at, raw[s].data() + at + (size == 1 ? 1 : length));
    }
    EXPECT_TRUE(coded.data[s] == want) << "sub-stream " << s;
    if (s == 1 || s == 2 || s == 17 || s == 18 || s == 20) EXPECT_GT(raw[s].size(), size_t{kFseStreamBlockSize}) << s;
  }
}

// Rows whose bytes cross block ends of the context and escape sub-streams:
// the decoder reads most rows without looking at block ends and must fall
// back to fetching the next block exactly where one ends. Dense rows of small
// values fill stream 2 past 65,536 bytes, escapes of both sizes fill streams
// 18..23, and long runs of zero groups sit between them.
TEST(FseMultiStream, RowsAcrossBlockEndsRoundTrip) {
  std::mt19937 rng(23);
  std::vector<std::vector<int32_t>> rows;
  for (int r = 0; r < 1200; ++r) {
    const int32_t n = r % 5 == 0 ? 1326 : 1 + static_cast<int32_t>(rng() % 1326);
    std::vector<int32_t> row(static_cast<size_t>(n));
    int32_t x = 0;
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t kind = rng() % 32;
      if (r % 7 == 3 && i > 8 && i < n - 200) {
        row[static_cast<size_t>(i)] = x;  // long zero run
        continue;
      }
      // Deltas wrap like the coder's uint32 arithmetic.
      int32_t delta = 0;  // a zero delta ...
      if (kind >= 12 && kind < 22)
        delta = static_cast<int32_t>(rng() % 3) - 1;  // ... small ones (e = 0..2)
      else if (kind >= 22 && kind < 27)
        delta = static_cast<int32_t>(rng() % 40000) - 20000;  // two-byte escapes
      else if (kind >= 27)
        delta = static_cast<int32_t>(rng());  // four-byte escapes
      x = static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(delta));
      row[static_cast<size_t>(i)] = x;
    }
    rows.push_back(row);
  }
  // Every other row against a predictor (the double delta where it helps),
  // as int32 and as uint16 rows.
  std::vector<int32_t> p32(1326);
  for (auto& v : p32) v = static_cast<int32_t>(rng() % 3000);
  std::vector<uint16_t> p16(p32.begin(), p32.end());
  for (bool is16 : {false, true}) {
    Streams s;
    CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, nullptr);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto& row = rows[r];
      const uint32_t n = static_cast<uint32_t>(row.size());
      if (is16) {
        std::vector<uint16_t> x(row.begin(), row.end());
        CompressArray16(c, x.data(), r % 2 ? p16.data() : nullptr, n);
      } else {
        CompressArray32(c, row.data(), r % 2 ? p32.data() : nullptr, n);
      }
    }
    DeleteCompressor(c);
    // The coded bytes are kept in saved trees: pinned.
    EXPECT_EQ(StreamsHash(s), is16 ? 3209166539511063462ull : 11879366717470282523ull);
    // Several blocks in the context stream of value 1 and in the escape streams.
    uint32_t raw;
    memcpy(&raw, s.data[2].data(), 4);
    EXPECT_EQ(raw, 65536u);
    memcpy(&raw, s.data[18].data(), 4);
    EXPECT_EQ(raw, 65536u);
    ASSERT_GE(s.data[20].size(), 4u);
    memcpy(&raw, s.data[20].data(), 4);
    if (!is16) EXPECT_EQ(raw, 65536u);
    DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
    ASSERT_NE(d, nullptr);
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto& row = rows[r];
      const uint32_t n = static_cast<uint32_t>(row.size());
      if (is16) {
        std::vector<uint16_t> out(n), want(row.begin(), row.end());
        DecompressArray16(d, out.data(), r % 2 ? p16.data() : nullptr, n);
        ASSERT_EQ(out, want) << "row " << r;
      } else {
        std::vector<int32_t> out(n);
        DecompressArray32(d, out.data(), r % 2 ? p32.data() : nullptr, n);
        ASSERT_EQ(out, row) << "row " << r;
      }
    }
    DeleteDecompressor(d);
    for (int id = 0; id < kSubStreamCount; ++id) EXPECT_EQ(s.position[id], s.data[id].size()) << id;
  }
}

// Streams big enough for several blocks per sub-stream, then every kind of
// damage: truncation, bad block headers, stray mask bits, flipped bytes.
class FseCorruptStream : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(5);
    Streams s;
    CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, nullptr);
    for (int r = 0; r < rows; ++r) {
      std::vector<int32_t> row(300);
      for (auto& x : row) x = static_cast<int32_t>(rng() % 7 == 0 ? rng() : rng() % 50);
      CompressArray32(c, row.data(), nullptr, 300);
      original.push_back(row);
    }
    DeleteCompressor(c);
    good = s;
  }

  // Decodes all rows; true when they all came back. The decompressor is
  // released also when decoding throws on damaged data.
  bool Decode(Streams s) {
    struct Deleter {
      void operator()(DecompressorInterface* d) const { DeleteDecompressor(d); }
    };
    std::unique_ptr<DecompressorInterface, Deleter> d(CreateDecompressor(Streams::Read, &s));
    if (!d) return false;
    bool same = true;
    std::vector<int32_t> row(300);
    for (int r = 0; r < rows; ++r) {
      DecompressArray32(d.get(), row.data(), nullptr, 300);
      same = same && row == original[static_cast<size_t>(r)];
    }
    return same;
  }

  static constexpr int rows = 600;
  std::vector<std::vector<int32_t>> original;
  Streams good;
};

TEST_F(FseCorruptStream, DamageIsReportedNotFollowed) {
  EXPECT_TRUE(Decode(good));
  // Truncated context stream.
  Streams cut = good;
  cut.data[2].resize(cut.data[2].size() - 3);
  EXPECT_THROW(Decode(cut), IOException);
  // Raw size 0 and above 65,536; coded size above the bound.
  for (uint32_t raw : {0u, 65537u, 0xFFFFFFFFu}) {
    Streams bad = good;
    memcpy(bad.data[1].data(), &raw, 4);
    EXPECT_THROW(Decode(bad), IOException) << raw;
  }
  Streams huge = good;
  int32_t codedSize = 70000;
  memcpy(huge.data[2].data() + 4, &codedSize, 4);
  EXPECT_THROW(Decode(huge), IOException);
  // Flipped bytes anywhere: an exception or wrong values, never a crash.
  std::mt19937 rng(11);
  int reported = 0;
  for (int trial = 0; trial < 300; ++trial) {
    Streams bad = good;
    int id = static_cast<int>(rng() % 18);
    if (bad.data[id].size() < 2) continue;
    bad.data[id][1 + rng() % (bad.data[id].size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    try {
      Decode(bad);
    } catch (const IOException&) {
      reported++;
    }
  }
  EXPECT_GT(reported, 0);
}

// What a reading of all rows gives: the rows decoded until the first
// error, and the error's text ("" when none).
struct Reading {
  std::vector<std::vector<int32_t>> rows;
  std::string error;
  bool operator==(const Reading&) const = default;
};

Reading ReadAll(Streams s, bool inPlace, int rows, uint32_t count) {
  Reading reading;
  DecompressorInterface* d = inPlace ? CreateDecompressor(Streams::Read, &s, Streams::View, Streams::Skip)
                                     : CreateDecompressor(Streams::Read, &s);
  if (!d) {
    reading.error = "no decoder";
    return reading;
  }
  try {
    std::vector<int32_t> row(count);
    for (int r = 0; r < rows; ++r) {
      DecompressArray32(d, row.data(), nullptr, count);
      reading.rows.push_back(row);
    }
    for (int id = 0; id < kSubStreamCount; ++id)
      if (s.position[id] != s.data[id].size()) reading.error = "bytes left";
  } catch (const IOException& e) {
    reading.error = e.what();
  }
  DeleteDecompressor(d);
  return reading;
}

// A source that shows its bytes in place (the first blocks are then taken
// together, without copies) reads exactly like one that copies: the same
// rows, and on damage the same error at the same row. Damage to the first
// block of every sub-stream (its header sizes, its coded bytes, cut short)
// and anywhere else.
TEST_F(FseCorruptStream, InPlaceSourceReadsLikeCopyingSource) {
  EXPECT_EQ(ReadAll(good, true, rows, 300), ReadAll(good, false, rows, 300));
  EXPECT_EQ(ReadAll(good, true, rows, 300).error, "");
  std::mt19937 rng(17);
  int failed = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Streams bad = good;
    const int id = static_cast<int>(rng() % kSubStreamCount);
    Bytes& d = bad.data[id];
    if (d.size() < 10) continue;
    const size_t start = id == 0 ? 1 : 0;  // after the coder id byte
    switch (trial % 4) {
      case 0: d[start + rng() % 8] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: d[start + 8 + rng() % std::min<size_t>(d.size() - start - 8, 600)] ^= 1; break;
      case 2: d.resize(start + rng() % (d.size() - start)); break;
      default: d[start + rng() % (d.size() - start)] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
    }
    const Reading copied = ReadAll(bad, false, rows, 300);
    ASSERT_EQ(ReadAll(bad, true, rows, 300), copied) << "trial " << trial;
    failed += copied.error != "";
  }
  EXPECT_GT(failed, 100);
}

// Reading past a short (last) block is an error even when more bytes follow
// in the sub-stream: only full blocks are followed by another block.
TEST(FseMultiStream, ReadPastTheLastBlockIsRejected) {
  Streams s = CodeRows({{1, 2, 3}});
  Bytes extra = RawBlock({0});
  s.data[0].insert(s.data[0].end(), extra.begin(), extra.end());
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
  int32_t out[3];
  d->DecodeInt32(out, nullptr, 3);
  EXPECT_THROW(d->DecodeInt32(out, nullptr, 3), IOException);
  DeleteDecompressor(d);
}

// Mask bits beyond the end of a row name no value and are not looked at.
TEST(FseMultiStream, MaskBitBeyondTheRowIsIgnored) {
  Streams s = CodeRows({{1, 2, 3}});
  s.data[1].back() |= 0x80;
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
  int32_t out[4] = {0, 0, 0, 99};
  d->DecodeInt32(out, nullptr, 3);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], -2);
  EXPECT_EQ(out[3], 99);
  DeleteDecompressor(d);
}

}  // namespace

namespace {

// A row that follows a varying predictor except at a few places, so that the
// double delta is chosen and most groups of the coded row are zero.
struct PredictedRow {
  std::vector<uint32_t> x, p;
};

PredictedRow MakePredictedRow(std::mt19937& rng, int32_t n, uint32_t width) {
  PredictedRow r;
  for (int32_t i = 0; i < n; ++i) {
    uint32_t p = rng() & width;
    r.p.push_back(p);
    r.x.push_back(rng() % 23 == 0 ? p + rng() % 700 - 350 : p);
  }
  return r;
}

}  // namespace

// Rows decode back exactly through every path of the decoder: zero groups
// with and without the double delta, partial last groups, flags 0 and 1,
// both value widths (uint16 rows wrap modulo 65536).
TEST(FseMultiStream, PredictedRowsRoundTrip) {
  std::mt19937 rng(41);
  std::vector<PredictedRow> rows;
  for (int32_t n : {1, 5, 8, 9, 16, 31, 200, 1081, 1326})
    for (uint32_t width : {0x0u, 0xFFFFu, 0xFFFFFFFFu}) rows.push_back(MakePredictedRow(rng, n, width));
  for (bool is16 : {false, true}) {
    for (bool withPredictor : {false, true}) {
      Streams s;
      CompressorInterface* c = CreateCompressor(kFseCoderId, nullptr, nullptr, Streams::Write, &s, nullptr);
      std::vector<std::vector<uint16_t>> x16(rows.size()), p16(rows.size());
      std::vector<std::vector<int32_t>> x32(rows.size()), p32(rows.size());
      for (size_t r = 0; r < rows.size(); ++r) {
        for (uint32_t v : rows[r].x) x16[r].push_back(static_cast<uint16_t>(v)), x32[r].push_back(static_cast<int32_t>(v));
        for (uint32_t v : rows[r].p) p16[r].push_back(static_cast<uint16_t>(v)), p32[r].push_back(static_cast<int32_t>(v));
        const uint32_t n = static_cast<uint32_t>(rows[r].x.size());
        if (is16)
          CompressArray16(c, x16[r].data(), withPredictor ? p16[r].data() : nullptr, n);
        else
          CompressArray32(c, x32[r].data(), withPredictor ? p32[r].data() : nullptr, n);
      }
      DeleteCompressor(c);
      DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
      ASSERT_NE(d, nullptr);
      int32_t flagged = 0;
      for (size_t r = 0; r < rows.size(); ++r) {
        const uint32_t n = static_cast<uint32_t>(rows[r].x.size());
        if (is16) {
          std::vector<uint16_t> out(n);
          flagged += DecompressArray16(d, out.data(), withPredictor ? p16[r].data() : nullptr, n);
          EXPECT_EQ(out, x16[r]) << "row " << r;
        } else {
          std::vector<int32_t> out(n);
          flagged += DecompressArray32(d, out.data(), withPredictor ? p32[r].data() : nullptr, n);
          EXPECT_EQ(out, x32[r]) << "row " << r;
        }
      }
      DeleteDecompressor(d);
      if (withPredictor) EXPECT_GT(flagged, 10);
    }
  }
}
