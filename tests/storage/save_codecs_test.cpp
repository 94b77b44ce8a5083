#include "storage/save_codecs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "codec/binary_stream.h"

namespace {

// Rows written through a save writer and read back through the matching
// reader, with the same predictors on both sides.
struct RowSet {
  std::vector<std::vector<int32_t>> i32;
  std::vector<std::vector<uint16_t>> u16;
};

RowSet MakeRows(uint32_t seed) {
  std::mt19937 rng(seed);
  RowSet rows;
  for (int r = 0; r < 8; ++r) {
    const int32_t n = r == 3 ? 0 : static_cast<int32_t>(rng() % 1327);
    std::vector<int32_t> a(static_cast<size_t>(n));
    std::vector<uint16_t> b(static_cast<size_t>(n));
    for (int32_t h = 0; h < n; ++h) {
      // Non-negative: the block format keeps int32 values of 0 and up.
      a[h] = static_cast<int32_t>(rng() >> (1 + r % 3 * 10));
      b[h] = static_cast<uint16_t>(rng() >> (r % 4 * 4));
    }
    rows.i32.push_back(a);
    rows.u16.push_back(b);
  }
  return rows;
}

void WriteRows(SaveCompressor& c, const RowSet& rows) {
  for (size_t r = 0; r < rows.i32.size(); ++r) {
    const bool p = r > 0 && rows.i32[r - 1].size() >= rows.i32[r].size();
    c.WriteInt32Array(rows.i32[r].data(), p ? rows.i32[r - 1].data() : nullptr, static_cast<int32_t>(rows.i32[r].size()));
    c.WriteUInt16Array(rows.u16[r].data(), p ? rows.u16[r - 1].data() : nullptr, static_cast<int32_t>(rows.u16[r].size()));
  }
  c.Finish();
}

void ExpectRows(SaveDecompressor& d, const RowSet& rows) {
  RowSet got;
  for (size_t r = 0; r < rows.i32.size(); ++r) {
    const bool p = r > 0 && rows.i32[r - 1].size() >= rows.i32[r].size();
    got.i32.emplace_back(rows.i32[r].size());
    got.u16.emplace_back(rows.u16[r].size());
    d.ReadInt32Array(got.i32[r].data(), p ? got.i32[r - 1].data() : nullptr, static_cast<int32_t>(got.i32[r].size()));
    d.ReadUInt16Array(got.u16[r].data(), p ? got.u16[r - 1].data() : nullptr, static_cast<int32_t>(got.u16[r].size()));
  }
  EXPECT_EQ(got.i32, rows.i32);
  EXPECT_EQ(got.u16, rows.u16);
}

}  // namespace

TEST(SaveCodecs, FastFormBytesAndRoundTrip) {
  // 33 ones: L = 35, header 0x55, 32 ones, tail mode 1 and one 1; a row of
  // count 0 writes nothing.
  std::vector<uint16_t> ones(33, 1);
  MemoryWriter w;
  FastSaveCompressor c(w);
  c.WriteUInt16Array(ones.data(), nullptr, 33);
  c.WriteUInt16Array(ones.data(), nullptr, 0);
  std::vector<uint8_t> expected = {35, 0, 0x55};
  expected.insert(expected.end(), 32, 1);
  expected.push_back(1);
  expected.push_back(1);
  EXPECT_EQ(w.buffer, expected);
  MemoryReader r(w.buffer);
  FastSaveDecompressor d(r);
  std::vector<uint16_t> back(33);
  d.ReadUInt16Array(back.data(), nullptr, 0);  // consumes nothing
  d.ReadUInt16Array(back.data(), nullptr, 33);
  EXPECT_EQ(back, ones);
  EXPECT_EQ(r.Remaining(), 0u);

  const RowSet rows = MakeRows(1);
  MemoryWriter all;
  FastSaveCompressor writer(all);
  WriteRows(writer, rows);
  all.buffer.push_back(0xEE);  // what follows the section stays unread
  MemoryReader reader(all.buffer);
  FastSaveDecompressor fast(reader);
  ExpectRows(fast, rows);
  EXPECT_EQ(reader.Remaining(), 1u);
}

TEST(SaveCodecs, SlowFormRoundTripsWithEveryCoder) {
  for (int32_t coder : {0, 1, 2}) {
    SCOPED_TRACE(coder);
    const RowSet rows = MakeRows(10 + coder);
    MemoryWriter w;
    SlowSaveCompressor c(w, coder);
    WriteRows(c, rows);
    w.buffer.push_back(0xEE);
    MemoryReader r(w.buffer);
    SlowSaveDecompressor d(r);
    EXPECT_EQ(r.Remaining(), 1u);  // all 24 blocks read at construction
    ExpectRows(d, rows);
  }
  // Only the coder id byte: no rows; a row of count 0 reads nothing.
  MemoryWriter w;
  for (int i = 0; i < 24; ++i) {
    WriteValue(w, static_cast<uint64_t>(i == 0 ? 1 : 0));
    if (i == 0) WriteValue(w, static_cast<uint8_t>(2));
  }
  MemoryReader r(w.buffer);
  SlowSaveDecompressor d(r);
  int32_t none = 0;
  d.ReadInt32Array(&none, nullptr, 0);
  EXPECT_THROW(d.ReadInt32Array(&none, nullptr, 1), IOException);  // past the sub-stream ends
}

TEST(SaveCodecs, MalformedSectionsFailCleanly) {
  std::vector<uint16_t> row(40, 300);
  MemoryWriter w;
  FastSaveCompressor c(w);
  c.WriteUInt16Array(row.data(), nullptr, 40);
  struct Case {
    int16_t length;
    const char* what;
  } cases[] = {{0, "empty row"}, {-5, "negative"}, {5000, "past the buffer"}, {1, "short"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> bytes = w.buffer;
    std::memcpy(bytes.data(), &k.length, 2);
    MemoryReader r(bytes);
    FastSaveDecompressor d(r);
    std::vector<uint16_t> out(40);
    EXPECT_THROW(d.ReadUInt16Array(out.data(), nullptr, 40), std::runtime_error);
  }
  // A row longer than any hand list.
  MemoryReader r(w.buffer);
  FastSaveDecompressor d(r);
  std::vector<uint16_t> out(2000);
  EXPECT_THROW(d.ReadUInt16Array(out.data(), nullptr, 2000), std::runtime_error);
  // Slow form: a huge length fails at the end of the data; an unknown coder id is refused.
  MemoryWriter huge;
  WriteValue(huge, uint64_t{1} << 30);
  huge.buffer.resize(huge.buffer.size() + 100);
  MemoryReader hugeReader(huge.buffer);
  EXPECT_THROW(SlowSaveDecompressor{hugeReader}, IOException);
  MemoryWriter unknown;
  for (int i = 0; i < 24; ++i) {
    WriteValue(unknown, static_cast<uint64_t>(i == 0 ? 1 : 0));
    if (i == 0) WriteValue(unknown, static_cast<uint8_t>(9));
  }
  MemoryReader unknownReader(unknown.buffer);
  EXPECT_THROW(SlowSaveDecompressor{unknownReader}, std::runtime_error);
}
