#include "storage/storage_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/binary_stream.h"

namespace {

std::unique_ptr<StorageStreamInterface> MakeStream(int kind, int64_t values, bool int32Values) {
  if (kind == 1) return std::make_unique<FastStorageStream>(FastStreamReservation(values, int32Values));
  return std::make_unique<CompressedStorageStream>(CompressedStreamReservation(values));
}

// A row sequence: uint16 and int32 rows of mixed lengths and value bands,
// some with the previous row of the same type as predictor.
struct Rows {
  std::vector<std::vector<uint16_t>> u16;
  std::vector<std::vector<int32_t>> i32;
};

Rows RandomRows(uint32_t seed) {
  std::mt19937 rng(seed);
  Rows rows;
  for (int r = 0; r < 12; ++r) {
    const int32_t n = static_cast<int32_t>(rng() % 1082);
    const uint32_t band = r % 4 == 0 ? 1 : r % 4 == 1 ? 256 : r % 4 == 2 ? 4096 : 65536;
    std::vector<uint16_t> u(static_cast<size_t>(n));
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t h = 0; h < n; ++h) {
      u[h] = static_cast<uint16_t>(rng() % band);
      v[h] = static_cast<int32_t>(rng() % (band * 40000u));
    }
    rows.u16.push_back(u);
    rows.i32.push_back(v);
  }
  return rows;
}

void WriteAll(StorageStreamInterface& s, const Rows& rows) {
  s.BeginWrite();
  for (size_t r = 0; r < rows.u16.size(); ++r) {
    const bool predicted = r > 0 && rows.u16[r - 1].size() >= rows.u16[r].size();
    s.WriteUInt16Array(rows.u16[r].data(), predicted ? rows.u16[r - 1].data() : nullptr,
                       static_cast<int32_t>(rows.u16[r].size()));
    s.WriteInt32Array(rows.i32[r].data(), predicted ? rows.i32[r - 1].data() : nullptr,
                      static_cast<int32_t>(rows.i32[r].size()));
  }
  s.EndWrite();
}

void ExpectReadsBack(StorageStreamInterface& s, const Rows& rows) {
  ASSERT_TRUE(s.HasData());
  s.BeginRead();
  std::vector<std::vector<uint16_t>> u16;
  std::vector<std::vector<int32_t>> i32;
  for (size_t r = 0; r < rows.u16.size(); ++r) {
    const bool predicted = r > 0 && rows.u16[r - 1].size() >= rows.u16[r].size();
    u16.emplace_back(rows.u16[r].size());
    i32.emplace_back(rows.i32[r].size());
    s.ReadUInt16Array(u16[r].data(), predicted ? u16[r - 1].data() : nullptr, static_cast<int32_t>(u16[r].size()));
    s.ReadInt32Array(i32[r].data(), predicted ? i32[r - 1].data() : nullptr, static_cast<int32_t>(i32[r].size()));
  }
  s.EndRead();
  EXPECT_EQ(u16, rows.u16);
  EXPECT_EQ(i32, rows.i32);
}

std::vector<uint8_t> Saved(StorageStreamInterface& s) {
  MemoryWriter w;
  s.Save(w);
  return w.TakeBuffer();
}

}  // namespace

TEST(StorageStream, Reservations) {
  EXPECT_EQ(FastStreamReservation(1000, false), 16384);
  EXPECT_EQ(FastStreamReservation(1000, true), 16384);
  EXPECT_EQ(FastStreamReservation(5000, true), 32768);
  EXPECT_EQ(CompressedStreamReservation(1000), 4096);
  EXPECT_EQ(CompressedStreamReservation(2048), 4096);
  EXPECT_EQ(CompressedStreamReservation(2049), 8192);
}

TEST(StorageStream, EmptyWritesAndTheFirstPromise) {
  CompressedStorageStream compressed(4096);
  FastStorageStream fast(16384);
  EXPECT_FALSE(compressed.HasData());
  EXPECT_FALSE(fast.HasData());
  compressed.BeginWrite();
  compressed.EndWrite();
  fast.BeginWrite();
  fast.EndWrite();
  EXPECT_TRUE(compressed.HasData());  // the coder id byte
  EXPECT_FALSE(fast.HasData());
  // One int32 row of one small value: promise 5, commit 4096, write 2.
  const int32_t one = 7;
  fast.BeginWrite();
  fast.WriteInt32Array(&one, nullptr, 1);
  fast.EndWrite();
  EXPECT_EQ(fast.ensuredBytes, 5);
  EXPECT_EQ(fast.committedSize, 4096);
  EXPECT_EQ(fast.allocatedSize, 4096);
  EXPECT_EQ(fast.reservedSize, 16384);
  EXPECT_EQ(fast.position, 2);
  const int64_t written = fast.position;
  int32_t back = 0;
  fast.BeginRead();
  fast.ReadInt32Array(&back, nullptr, 1);
  EXPECT_EQ(back, 7);
  EXPECT_EQ(fast.position, written);
  fast.EndRead();
}

// A fast stream's buffer grows in steps of 4096 bytes, its reservation
// (saved with it) in steps of 16384 and only where a buffer growing in such
// steps would have had to grow: past the reservation while writing, and not
// for the rows a loaded stream held already.
TEST(StorageStream, FastBufferAndReservationSteps) {
  const std::vector<uint16_t> wide(1000, 0xFFFF);  // codes to its worst case, 2032 bytes
  FastStorageStream fast(0);
  fast.BeginWrite();
  fast.WriteUInt16Array(wide.data(), nullptr, 1000);
  fast.EndWrite();
  EXPECT_EQ(fast.payloadSize, 2032);
  EXPECT_EQ(fast.allocatedSize, 4096);
  EXPECT_EQ(fast.reservedSize, 16384);
  fast.BeginWrite();
  for (int k = 0; k < 9; ++k) fast.WriteUInt16Array(wide.data(), nullptr, 1000);
  fast.EndWrite();
  EXPECT_EQ(fast.payloadSize, 9 * 2032);
  EXPECT_EQ(fast.allocatedSize, 20480);
  EXPECT_EQ(fast.reservedSize, 32768);
  // A saved form whose reservation is its payload: writing the same row
  // after loading leaves the reservation as saved.
  FastStorageStream one(0);
  one.BeginWrite();
  one.WriteUInt16Array(wide.data(), nullptr, 1000);
  one.EndWrite();
  std::vector<uint8_t> bytes = Saved(one);
  const int64_t payload = 2032;
  std::memcpy(&bytes[4], &payload, 8);  // reservedSize
  MemoryReader reader(bytes);
  FastStorageStream loaded(0);
  loaded.Load(reader);
  loaded.BeginWrite();
  loaded.WriteUInt16Array(wide.data(), nullptr, 1000);
  loaded.EndWrite();
  EXPECT_EQ(Saved(loaded), bytes);
}

TEST(StorageStream, RoundTripsSaveAndLoadForBothKinds) {
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    const Rows rows = RandomRows(11u + kind);
    // A small reservation: the stream grows past it and keeps its data.
    std::unique_ptr<StorageStreamInterface> s = MakeStream(kind, 100, false);
    WriteAll(*s, rows);
    ExpectReadsBack(*s, rows);
    ExpectReadsBack(*s, rows);  // committed again after a read
    std::vector<uint8_t> bytes = Saved(*s);
    std::unique_ptr<StorageStreamInterface> copy = MakeStream(kind, 0, false);
    MemoryReader reader(bytes);
    copy->Load(reader);
    EXPECT_EQ(reader.Remaining(), 0u);
    EXPECT_EQ(Saved(*copy), bytes);
    ExpectReadsBack(*copy, rows);
    // Rewriting reuses the stream.
    const Rows other = RandomRows(99u + kind);
    WriteAll(*copy, other);
    ExpectReadsBack(*copy, other);
  }
}

TEST(StorageStream, CorruptSavedFormsFailCleanly) {
  for (int kind : {1, 2}) {
    SCOPED_TRACE(kind);
    const Rows rows = RandomRows(5u);
    std::unique_ptr<StorageStreamInterface> s = MakeStream(kind, 20000, false);
    WriteAll(*s, rows);
    const std::vector<uint8_t> bytes = Saved(*s);
    // Truncated data: the reader's error.
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
    MemoryReader shortReader(cut);
    EXPECT_THROW(MakeStream(kind, 0, false)->Load(shortReader), IOException);
    // A size field pointing far past the data is refused or fails at the end
    // of the data, without allocating it.
    std::vector<uint8_t> huge = bytes;
    const size_t sizeField = kind == 1 ? 12 : 192 + 8;  // payloadSize / totalSize
    const int64_t big = int64_t{1} << 30;
    std::memcpy(&huge[sizeField], &big, 8);
    MemoryReader hugeReader(huge);
    bool failed = false;
    try {
      MakeStream(kind, 0, false)->Load(hugeReader);
    } catch (const IOException&) {
      failed = true;
    } catch (const std::runtime_error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // Garbage payload: reading fails with an error, never out of bounds.
    std::vector<uint8_t> noisy = bytes;
    const size_t header = kind == 1 ? 20 : 208;
    std::mt19937 rng(3);
    for (size_t i = header; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>(rng());
    MemoryReader noisyReader(noisy);
    std::unique_ptr<StorageStreamInterface> bad = MakeStream(kind, 0, false);
    bad->Load(noisyReader);
    std::vector<uint16_t> row(1081);
    std::vector<int32_t> wide(1081);
    bool threw = false;
    try {
      bad->BeginRead();
      for (int r = 0; r < 200; ++r) {
        bad->ReadUInt16Array(row.data(), nullptr, 1081);
        bad->ReadInt32Array(wide.data(), nullptr, 1081);
      }
    } catch (const IOException&) {
      threw = true;
    }
    bad->EndRead();
    EXPECT_TRUE(threw);
  }
}

// The coder takes its blocks in place from the committed bytes, bounded
// like a copying read: a first block claiming one byte more than its
// sub-stream holds is the stream's data error, an impossible raw size the
// coder's, whichever sub-stream it is in.
TEST(StorageStream, CompressedBlockHeadersAreBoundedBySubStream) {
  const Rows rows = RandomRows(8u);
  CompressedStorageStream s(0);
  WriteAll(s, rows);
  const std::vector<uint8_t> bytes = Saved(s);
  constexpr size_t kHeader = 208;
  size_t offset = kHeader;
  int checked = 0;
  for (int32_t id = 0; id < kSubStreamCount; ++id) {
    int32_t size;
    std::memcpy(&size, &bytes[8 * id + 4], 4);
    const size_t start = offset + (id == 0 ? 1 : 0);  // after the coder id byte
    offset += static_cast<size_t>(size);
    if (offset - start < 8) continue;
    for (int damage = 0; damage < 2; ++damage) {
      std::vector<uint8_t> bad = bytes;
      const int32_t claimed = static_cast<int32_t>(offset - start - 8 + 1);
      const uint32_t zeroRaw = 0;
      if (damage == 0)
        std::memcpy(&bad[start + 4], &claimed, 4);
      else
        std::memcpy(&bad[start], &zeroRaw, 4);
      MemoryReader reader(bad);
      CompressedStorageStream copy(0);
      copy.Load(reader);
      std::string error;
      try {
        copy.BeginRead();
        for (size_t r = 0; r < rows.u16.size(); ++r) {
          std::vector<uint16_t> u(rows.u16[r].size());
          std::vector<int32_t> v(rows.i32[r].size());
          copy.ReadUInt16Array(u.data(), nullptr, static_cast<int32_t>(u.size()));
          copy.ReadInt32Array(v.data(), nullptr, static_cast<int32_t>(v.size()));
        }
      } catch (const IOException& e) {
        error = e.what();
      }
      copy.EndRead();
      EXPECT_EQ(error, damage == 0 ? "storage stream data error" : "fse error") << "sub-stream " << id;
      checked++;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(StorageStreamDeathTest, DoubleBeginWriteEndsTheProcess) {
  EXPECT_EXIT(
      {
        CompressedStorageStream s(4096);
        s.BeginWrite();
        s.BeginWrite();
      },
      ::testing::ExitedWithCode(1), "");
}
