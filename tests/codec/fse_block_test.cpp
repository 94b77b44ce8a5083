// FSE block coder: hand-derived header and bitstream bytes, edge results,
// round trips over skewed blocks and corrupt-input rejection.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/cpu_info.h"
#include "codec/fse_block.h"

namespace {

using Bytes = std::vector<uint8_t>;

int64_t Signed(size_t r) { return static_cast<int64_t>(r); }

// Compresses and, when FSE-coded, decodes again; returns the FseCompress result.
size_t RoundTrip(const Bytes& source) {
  Bytes coded(FseCompressBound(source.size()));
  size_t c = FseCompress(coded.data(), coded.size(), source.data(), source.size());
  EXPECT_FALSE(FseIsError(c));
  if (c > 1) {
    EXPECT_LT(c, source.size() - 1);
    Bytes back(source.size());
    size_t d = FseDecompress(back.data(), back.size(), coded.data(), c);
    EXPECT_EQ(d, source.size());
    EXPECT_EQ(back, source);
    // One byte short of the capacity: destination too small.
    Bytes shortBack(source.size() - 1);
    EXPECT_EQ(Signed(FseDecompress(shortBack.data(), shortBack.size(), coded.data(), c)), -5);
  }
  return c;
}

// Hand-derived: table log 5, counts {20, 12}: 4 bits 0, 21 in 5 bits, 15
// in 4 bits = 0x1F50.
TEST(FseBlock, HeaderBytesOfTwoSymbols) {
  int16_t norm[2] = {20, 12};
  uint8_t header[16];
  ASSERT_EQ(FseWriteNCount(header, sizeof(header), norm, 1, 5, true), 2u);
  EXPECT_EQ(header[0], 0x50);
  EXPECT_EQ(header[1], 0x1F);
  int16_t back[256];
  uint32_t maxSymbol = 255, tableLog = 0;
  ASSERT_EQ(FseReadNCount(back, &maxSymbol, &tableLog, header, 2), 2u);
  EXPECT_EQ(maxSymbol, 1u);
  EXPECT_EQ(tableLog, 5u);
  EXPECT_EQ(back[0], 20);
  EXPECT_EQ(back[1], 12);
}

// Zero run after a zero count: 17 in 5 bits, 1 in 4 bits, run code 3 (three
// zeros), run code 0, then 31 in 5 bits = 0x3E6310.
TEST(FseBlock, HeaderBytesWithZeroRun) {
  int16_t norm[6] = {16, 0, 0, 0, 0, 16};
  uint8_t header[16];
  ASSERT_EQ(FseWriteNCount(header, sizeof(header), norm, 5, 5, true), 3u);
  EXPECT_EQ(Bytes(header, header + 3), (Bytes{0x10, 0x63, 0x3E}));
  int16_t back[256];
  uint32_t maxSymbol = 255, tableLog = 0;
  ASSERT_EQ(FseReadNCount(back, &maxSymbol, &tableLog, header, 3), 3u);
  EXPECT_EQ(maxSymbol, 5u);
  for (int s = 0; s < 6; ++s) EXPECT_EQ(back[s], norm[s]);
}

// Hand-derived bitstream of [0, 1, 0, 0] with the table above: states end
// at 36 and 42, bits 00 | 0 | 00100 | 01010 | end mark = 0x2A20.
TEST(FseBlock, BitstreamBytesAndDecode) {
  int16_t norm[2] = {20, 12};
  FseCTable table;
  ASSERT_EQ(FseBuildCTable(&table, norm, 1, 5), 0u);
  Bytes source = {0, 1, 0, 0};
  uint8_t stream[16];
  ASSERT_EQ(FseCompressUsingCTable(stream, sizeof(stream), source.data(), 4, &table, true), 2u);
  EXPECT_EQ(stream[0], 0x20);
  EXPECT_EQ(stream[1], 0x2A);
  Bytes block = {0x50, 0x1F, 0x20, 0x2A};
  Bytes out(4);
  ASSERT_EQ(FseDecompress(out.data(), 4, block.data(), block.size()), 4u);
  EXPECT_EQ(out, source);
  // A destination below 8 bytes is refused.
  EXPECT_EQ(FseCompressUsingCTable(stream, 7, source.data(), 4, &table, true), 0u);
  // Counts that are no normalized counts: below -1, or not adding up.
  int16_t belowMinusOne[3] = {20, -2, 12};
  EXPECT_TRUE(FseIsError(FseBuildCTable(&table, belowMinusOne, 2, 5)));
  int16_t short1[2] = {20, 11};
  EXPECT_TRUE(FseIsError(FseBuildCTable(&table, short1, 1, 5)));
}

TEST(FseBlock, EdgeResults) {
  Bytes one = {7};
  EXPECT_EQ(RoundTrip(one), 0u);
  Bytes equal(65536, 0x41);
  EXPECT_EQ(RoundTrip(equal), 1u);
  Bytes uniform(65536);
  for (size_t i = 0; i < uniform.size(); ++i) uniform[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(RoundTrip(uniform), 0u);
  EXPECT_EQ(FseCompressBound(65536), 66560u);
  EXPECT_EQ(Signed(FseCTableSize(13, 255)), -1);
  EXPECT_EQ(FseCTableSize(11, 255), (1024u + 510 + 3) * 4);
}

TEST(FseBlock, CountVariants) {
  Bytes data = {1, 5, 5, 9};
  uint32_t counts[256];
  uint32_t maxSymbol = 0;
  EXPECT_EQ(FseCount(counts, &maxSymbol, data.data(), data.size(), true), 2u);
  EXPECT_EQ(maxSymbol, 9u);
  EXPECT_EQ(counts[5], 2u);
  maxSymbol = 8;
  EXPECT_EQ(Signed(FseCount(counts, &maxSymbol, data.data(), data.size(), true)), -1);
  maxSymbol = 8;
  EXPECT_EQ(FseCountFast(counts, &maxSymbol, data.data(), data.size()), 2u);
  maxSymbol = 300;
  EXPECT_EQ(FseCountSafe(counts, &maxSymbol, data.data(), data.size()), 2u);
  maxSymbol = 300;
  EXPECT_EQ(Signed(FseCount(counts, &maxSymbol, data.data(), data.size(), false)), -1);
  maxSymbol = 7;
  EXPECT_EQ(FseCount(counts, &maxSymbol, data.data(), 0, true), 0u);
  EXPECT_EQ(maxSymbol, 0u);
}

// Sources of one shape: flat and skewed, few and many symbols, one symbol
// only, rare symbols beside a dominant one (low-probability counts and the
// second normalization method).
Bytes ShapedSource(int shape, size_t size, std::mt19937& rng) {
  Bytes source(size);
  for (auto& b : source) {
    uint32_t r = rng();
    switch (shape) {
      case 0: b = static_cast<uint8_t>(__builtin_ctz(r | 0x80000000u)); break;
      case 1: b = static_cast<uint8_t>(r % 3 * 40); break;
      case 2: b = (r % 100) < 97 ? 0 : static_cast<uint8_t>(r >> 8); break;
      case 3: b = (r % 8) ? static_cast<uint8_t>(r % 5) : static_cast<uint8_t>(r >> 11); break;
      case 4: b = static_cast<uint8_t>((r % 4096) < 4000 ? r % 16 : r >> 24); break;
      case 5: b = static_cast<uint8_t>(r); break;
      case 6: b = 0x5A; break;
      case 7: b = (r % 1000) < 998 ? 17 : static_cast<uint8_t>(r >> 20); break;
      default: b = static_cast<uint8_t>(r % 7 == 0 ? r % 251 : 200 + r % 3); break;
    }
  }
  return source;
}

// Skewed sources of many sizes and shapes: geometric, few symbols, one
// dominant symbol (a table with a large count, decoded without the fast
// loop), and long tails of rare symbols (low-probability counts and the
// second normalization method).
TEST(FseBlock, RoundTripsOfSkewedBlocks) {
  std::mt19937 rng(12345);
  const size_t sizes[] = {2, 3, 4, 5, 17, 128, 129, 1000, 4097, 30000, 65535, 65536};
  int coded = 0;
  for (size_t size : sizes) {
    for (int shape = 0; shape < 5; ++shape) {
      Bytes source = ShapedSource(shape, size, rng);
      if (RoundTrip(source) > 1) coded++;
    }
  }
  EXPECT_GT(coded, 30);
}

// Blocks assembled from hand-set normalized counts (table logs 5..12, the
// largest one beyond what FseCompress picks): the header must read back as
// written and the decoder's table must match the encoder's, so every symbol
// of a random source comes back. Shapes: low-probability symbols beside a
// dominant one, only low-probability symbols, long zero runs up to symbol
// 255, counts around the 8-byte runs of the spread, and many symbols.
TEST(FseBlock, DecodesHandSetTables) {
  struct Case {
    uint32_t tableLog;
    std::vector<std::pair<uint32_t, int16_t>> counts;  // symbol, count; the rest 0
    int16_t fill;  // count of the symbols from 100 on that fill the table (the last takes
                   // what is left), 0 for none
  };
  const Case cases[] = {
      {5, {{0, -1}, {1, -1}, {2, 30}}, 0},
      {5, {{7, 16}, {9, 15}, {255, -1}}, 0},
      {6, {{0, 40}, {3, 8}, {4, 9}, {60, -1}, {61, -1}, {62, -1}, {200, 4}}, 0},
      {7, {}, -1},
      {8, {{0, 7}, {1, 8}, {2, 9}, {3, 16}, {4, 17}, {5, 23}, {6, 24}, {7, 25}, {8, 127}}, 0},
      {9, {{1, 1}, {2, -1}, {40, 2}}, 4},
      {10, {{0, 600}, {1, -1}, {2, -1}}, 4},
      {11, {{10, 1000}, {11, 33}, {12, -1}}, 8},
      {12, {{0, 2000}, {5, -1}, {6, 1}, {7, 31}}, 16},
  };
  std::mt19937 rng(2024);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "table log " << c.tableLog);
    const int32_t tableSize = 1 << c.tableLog;
    int16_t norm[256] = {};
    int32_t used = 0;
    for (auto [symbol, count] : c.counts) {
      norm[symbol] = count;
      used += count < 0 ? 1 : count;
    }
    uint32_t maxSymbol = 0;
    for (uint32_t s = 0; s < 256; ++s)
      if (norm[s] != 0) maxSymbol = s;
    for (uint32_t s = 100; c.fill != 0 && used < tableSize; ++s) {
      ASSERT_LT(s, 256u);
      norm[s] = static_cast<int16_t>(c.fill < tableSize - used ? c.fill : tableSize - used);
      used += norm[s] < 0 ? 1 : norm[s];
      maxSymbol = s;
    }
    ASSERT_EQ(used, tableSize);

    uint8_t header[600];
    const size_t headerSize = FseWriteNCount(header, sizeof(header), norm, maxSymbol, c.tableLog, true);
    ASSERT_FALSE(FseIsError(headerSize));
    int16_t back[256];
    uint32_t backMax = 0, backLog = 0;
    ASSERT_EQ(FseReadNCount(back, &backMax, &backLog, header, headerSize), headerSize);
    EXPECT_EQ(backLog, c.tableLog);
    EXPECT_EQ(backMax, maxSymbol);
    for (uint32_t s = 0; s <= maxSymbol; ++s) EXPECT_EQ(back[s], norm[s]) << "symbol " << s;

    // A source drawing each symbol in proportion to its cells.
    std::vector<uint8_t> cells;
    for (uint32_t s = 0; s <= maxSymbol; ++s)
      for (int32_t k = 0; k < (norm[s] < 0 ? 1 : norm[s]); ++k) cells.push_back(static_cast<uint8_t>(s));
    Bytes source(3000 + rng() % 64);
    for (auto& b : source) b = cells[rng() % cells.size()];
    FseCTable table;
    ASSERT_EQ(FseBuildCTable(&table, norm, maxSymbol, c.tableLog), 0u);
    Bytes block(header, header + headerSize);
    block.resize(headerSize + FseCompressBound(source.size()));
    const size_t streamSize = FseCompressUsingCTable(block.data() + headerSize, block.size() - headerSize,
                                                     source.data(), source.size(), &table, true);
    ASSERT_GT(streamSize, 0u);
    block.resize(headerSize + streamSize);
    Bytes out(source.size());
    ASSERT_EQ(FseDecompress(out.data(), out.size(), block.data(), block.size()), source.size());
    EXPECT_EQ(out, source);
  }
}

TEST(FseBlock, NormalizedCountsFillTheTable) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    uint32_t counts[256] = {};
    uint32_t symbols = 2 + rng() % 255, total = 0;
    for (uint32_t s = 0; s < symbols; ++s) total += counts[s] = (rng() % 3 == 0) ? rng() % 2000 : rng() % 4;
    if (total == 0) continue;
    uint32_t tableLog = 5 + rng() % 8;
    int16_t norm[256];
    size_t r = FseNormalizeCount(norm, tableLog, counts, total, symbols - 1);
    if (FseIsError(r)) continue;
    int32_t sum = 0;
    for (uint32_t s = 0; s < symbols; ++s) sum += norm[s] < 0 ? 1 : norm[s];
    EXPECT_EQ(sum, 1 << tableLog);
  }
}

// FNV-1a over a result code and the bytes it reports (for results above 1).
uint64_t HashResult(size_t result, const uint8_t* bytes) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (int k = 0; k < 8; ++k) mix(static_cast<uint8_t>(static_cast<uint64_t>(result) >> (8 * k)));
  if (!FseIsError(result) && result > 1)
    for (size_t i = 0; i < result; ++i) mix(bytes[i]);
  return h;
}

// The coded bytes of the encoder are part of the stored formats (saved
// trees keep them), so they are pinned: per shape, a hash over the results
// and blocks of FseCompress for sizes 2 .. 65,536; and per table log 5..12
// a hash of the header and bitstream built stage by stage. Any change to a
// single coded byte fails here.
TEST(FseBlock, CodedBytesArePinned) {
  const size_t sizes[] = {2, 3, 4, 5, 6, 7, 9, 17, 64, 100, 128, 129, 255, 511, 512, 513,
                          1000, 2048, 4097, 10000, 30000, 65535, 65536};
  const uint64_t expectedByShape[] = {
      4602309465698507309ull,  13387425938571712614ull, 5176954446123562736ull,
      15506974730795218257ull, 2190115390069761506ull,  12070509652399973827ull,
      10887319608728364290ull, 88633009741340466ull,    6247579381225888335ull};
  Bytes coded(FseCompressBound(65536));
  for (int shape = 0; shape < 9; ++shape) {
    std::mt19937 rng(1000 + shape);
    uint64_t h = 0;
    for (size_t size : sizes) {
      Bytes source = ShapedSource(shape, size, rng);
      size_t c = FseCompress(coded.data(), coded.size(), source.data(), source.size());
      h = h * 31 + HashResult(c, coded.data());
    }
    EXPECT_EQ(h, expectedByShape[shape]) << "shape " << shape;
  }

  const uint64_t expectedByLog[] = {
      3711534834520131813ull,  989686447954087251ull,  4618940854382371169ull,
      12022013566575363308ull, 4765627395985305489ull, 4270031236290550742ull,
      14841314508959067160ull, 4489597185728674586ull};
  for (uint32_t tableLog = 5; tableLog <= 12; ++tableLog) {
    uint64_t h = 0;
    for (int shape : {0, 3, 4, 7, 8}) {
      std::mt19937 rng(tableLog * 16 + shape);
      Bytes source = ShapedSource(shape, 3000, rng);
      uint32_t counts[256], maxSymbol = 255;
      FseCountFast(counts, &maxSymbol, source.data(), source.size());
      int16_t norm[256];
      // Too many symbols for a small table is an error result, pinned as well.
      size_t normalized = FseNormalizeCount(norm, tableLog, counts, source.size(), maxSymbol);
      if (normalized != 0) {
        h = h * 31 + HashResult(normalized, nullptr);
        continue;
      }
      size_t header = FseWriteNCount(coded.data(), coded.size(), norm, maxSymbol, tableLog, true);
      ASSERT_FALSE(FseIsError(header));
      FseCTable table;
      ASSERT_EQ(FseBuildCTable(&table, norm, maxSymbol, tableLog), 0u);
      size_t stream = FseCompressUsingCTable(coded.data() + header, coded.size() - header,
                                             source.data(), source.size(), &table, true);
      ASSERT_GT(stream, 0u);
      h = h * 31 + HashResult(header + stream, coded.data());
      Bytes back(source.size());
      ASSERT_EQ(FseDecompress(back.data(), back.size(), coded.data(), header + stream), source.size());
      EXPECT_EQ(back, source);
    }
    EXPECT_EQ(h, expectedByLog[tableLog - 5]) << "table log " << tableLog;
  }
}

// FseCompress against the whole coding done stage by stage: whether a block
// is kept raw (the coding not one byte shorter than the block, decided
// without coding when the bits it must take already say so) and every coded
// byte. Small blocks like the context streams' (small bytes, some escapes
// 255), where the decision falls either way, and the shaped sources.
TEST(FseBlock, RawDecisionMatchesFullCoding) {
  // The table log FseCompress chooses.
  auto tableLogFor = [](size_t size, uint32_t maxSymbol) {
    const uint32_t hb = 31u - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(size - 1)));
    uint32_t log = hb - 2 < 11u ? hb - 2 : 11u;
    const uint32_t symbols = 31u - static_cast<uint32_t>(__builtin_clz(maxSymbol | 1)) + 2;
    const uint32_t least = hb + 1 < symbols ? hb + 1 : symbols;
    if (log < least) log = least;
    return log < 5 ? 5u : log > 12 ? 12u : log;
  };
  std::mt19937 rng(77);
  Bytes coded(FseCompressBound(65536)), staged(FseCompressBound(65536));
  int raw = 0, fse = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t size = 2 + rng() % (round < 2000 ? 300 : 1500);
    Bytes source(size);
    if (round % 3 == 2) {
      source = ShapedSource(static_cast<int>(rng() % 9), size, rng);
    } else {
      const uint32_t escapes = rng() % 40;  // per thousand
      for (auto& b : source) {
        const uint32_t r = rng();
        b = r % 1000 < escapes ? 255 : static_cast<uint8_t>(__builtin_ctz((r >> 10) | 0x400000u) % 40);
      }
    }
    const size_t c = FseCompress(coded.data(), coded.size(), source.data(), size);
    ASSERT_FALSE(FseIsError(c));
    uint32_t counts[256], maxSymbol = 255;
    const size_t largest = FseCountFast(counts, &maxSymbol, source.data(), size);
    size_t expected = 0;
    if (largest == size) {
      expected = 1;
    } else if (largest > 1 && largest >= (size >> 7)) {
      const uint32_t log = tableLogFor(size, maxSymbol);
      int16_t norm[256];
      ASSERT_EQ(FseNormalizeCount(norm, log, counts, size, maxSymbol), 0u);
      const size_t header = FseWriteNCount(staged.data(), staged.size(), norm, maxSymbol, log, true);
      ASSERT_FALSE(FseIsError(header));
      FseCTable table;
      ASSERT_EQ(FseBuildCTable(&table, norm, maxSymbol, log), 0u);
      const size_t stream = FseCompressUsingCTable(staged.data() + header, staged.size() - header,
                                                   source.data(), size, &table, true);
      ASSERT_GT(stream, 0u);
      if (header + stream < size - 1) expected = header + stream;
    }
    ASSERT_EQ(c, expected) << "round " << round << " size " << size;
    if (c > 1) EXPECT_EQ(0, memcmp(coded.data(), staged.data(), c)) << "round " << round;
    raw += c == 0;
    fse += c > 1;
  }
  // Both outcomes are well represented.
  EXPECT_GT(raw, 150);
  EXPECT_GT(fse, 500);
}

// The batch decoder against single decodes: blocks of every shape and of
// sizes that end the shared loop early on either lane, whole, cut short,
// with flipped bits, or with a capacity one byte short, in batches of 1 to
// more than kFseMaxBlockJobs blocks. Results and every byte of every
// destination (pre-filled alike) must match.
TEST(FseBlock, BatchDecodesLikeSingleDecodes) {
  std::mt19937 rng(77);
  struct Block {
    Bytes coded;
    size_t capacity;
  };
  std::vector<Block> blocks;
  const size_t sizes[] = {5, 17, 100, 511, 2048, 30000, 65536};
  for (int shape = 0; shape < 9; ++shape) {
    for (size_t size : sizes) {
      Bytes source = ShapedSource(shape, size, rng);
      Bytes coded(FseCompressBound(size));
      const size_t c = FseCompress(coded.data(), coded.size(), source.data(), size);
      if (FseIsError(c) || c <= 1) continue;
      coded.resize(c);
      blocks.push_back({coded, size});
      blocks.push_back({coded, size - 1});
      Bytes cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(rng() % c));
      blocks.push_back({cut, size});
      Bytes flipped = coded;
      flipped[rng() % c] ^= static_cast<uint8_t>(1u << (rng() % 8));
      blocks.push_back({flipped, size});
    }
  }
  ASSERT_GT(blocks.size(), 120u);
  auto fill = [](Bytes& b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  };
  std::vector<size_t> singleResults(blocks.size());
  std::vector<Bytes> singles(blocks.size(), Bytes(65536));
  int errors = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    fill(singles[i]);
    singleResults[i] = FseDecompress(singles[i].data(), blocks[i].capacity, blocks[i].coded.data(),
                                     blocks[i].coded.size());
    errors += FseIsError(singleResults[i]);
  }
  EXPECT_GT(errors, 25);
  const int32_t counts[] = {1, 2, 3, 5, 24, kFseMaxBlockJobs + 7};
  for (int round = 0; round < 40; ++round) {
    const int32_t count = counts[round % 6];
    std::vector<size_t> picks(static_cast<size_t>(count));
    for (size_t& pick : picks) pick = rng() % blocks.size();
    std::vector<Bytes> outs(picks.size(), Bytes(65536));
    std::vector<FseBlockJob> jobs(picks.size());
    for (size_t k = 0; k < picks.size(); ++k) {
      fill(outs[k]);
      const Block& b = blocks[picks[k]];
      jobs[k] = {outs[k].data(), b.capacity, b.coded.data(), b.coded.size(), 0};
    }
    FseDecompressBlocks(jobs.data(), count);
    for (size_t k = 0; k < picks.size(); ++k) {
      ASSERT_EQ(jobs[k].result, singleResults[picks[k]]) << round << " " << k;
      ASSERT_EQ(outs[k], singles[picks[k]]) << round << " " << k;
    }
  }
}

// The set of symbols with a count: every alphabet end (the last group cut
// anywhere in its 32 counts), sparse and full alphabets; the counts past
// the alphabet hold garbage, which neither form may take.
TEST(FseBlock, SymbolSetKernelsAgree) {
  if (!HasAVX2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  for (uint32_t maxSymbol = 0; maxSymbol <= 255; ++maxSymbol) {
    for (int trial = 0; trial < 4; ++trial) {
      uint32_t counts[256];
      for (uint32_t s = 0; s < 256; ++s) {
        const uint32_t r = rng();
        counts[s] = s > maxSymbol ? r | 1 : trial == 0 ? r : r % (2 + trial * 3) == 0 ? (r >> 1) : 0;
      }
      uint64_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
      scalar_kernels::NonZeroSymbols(a, counts, maxSymbol);
      avx2_kernels::NonZeroSymbols(b, counts, maxSymbol);
      EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << maxSymbol << " " << trial;
      EXPECT_EQ(a[maxSymbol >> 6] >> (maxSymbol & 63) >> 1, 0u) << maxSymbol;
    }
  }
}

TEST(FseBlock, CorruptInputIsRejected) {
  Bytes out(1024);
  // Table-log field 11 (log 16) and field 8 (log 13).
  Bytes log16 = {0x0B, 0, 0, 0, 1};
  EXPECT_EQ(Signed(FseDecompress(out.data(), out.size(), log16.data(), log16.size())), -2);
  // A well-formed description of log 13: counts {4096, 4096}.
  Bytes log13 = {0x18, 0x00, 0xFF, 0x3F, 1};
  EXPECT_EQ(Signed(FseDecompress(out.data(), out.size(), log13.data(), log13.size())), -2);
  // Bitstream whose last byte is 0.
  Bytes zeroEnd = {0x50, 0x1F, 0x20, 0x00};
  EXPECT_TRUE(FseIsError(FseDecompress(out.data(), out.size(), zeroEnd.data(), zeroEnd.size())));
  // Too short a source.
  EXPECT_EQ(Signed(FseDecompress(out.data(), out.size(), zeroEnd.data(), 3)), -6);

  // Every truncation and many single-byte corruptions of a real block fail
  // cleanly or decode to some bytes within the capacity.
  std::mt19937 rng(99);
  Bytes source(5000);
  for (auto& b : source) b = static_cast<uint8_t>(__builtin_ctz(rng() | 0x100u));
  Bytes coded(FseCompressBound(source.size()));
  size_t c = FseCompress(coded.data(), coded.size(), source.data(), source.size());
  ASSERT_GT(c, 1u);
  Bytes back(source.size());
  for (size_t cut = 0; cut < c; ++cut) {
    Bytes part(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(cut));
    size_t d = FseDecompress(back.data(), back.size(), part.data(), part.size());
    EXPECT_TRUE(FseIsError(d) || d <= back.size());
  }
  for (int trial = 0; trial < 2000; ++trial) {
    Bytes bad(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(c));
    bad[rng() % c] ^= static_cast<uint8_t>(1u << (rng() % 8));
    size_t d = FseDecompress(back.data(), back.size(), bad.data(), bad.size());
    EXPECT_TRUE(FseIsError(d) || d <= back.size());
  }
}

}  // namespace
