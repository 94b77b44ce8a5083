// Fuzz target: the storage stream loader (Load of a saved stream) and the
// reading of rows from what it loaded.
//
// Input: byte 0: bit 0 the stream kind (0 compressed, 1 fast), bits 1..7 the
// row types of up to 7 rows read after a successful load (bit set: int32);
// byte 1: the number of rows (modulo 8); bytes 2..3 the row length (modulo
// 1327); byte 4: bit 0 rows predicted by the row of the same type before.
// The rest is the saved stream as a tree file holds it. A stream that loads
// is saved again, and the copy must load to the same bytes; then its rows
// are read until the first error. Every damage must come out as
// std::runtime_error or IOException.
//
// Seeds: with QUANDREL_FUZZ_WRITE_SEEDS=<folder> the target writes its seeds
// there and exits: streams of both kinds written by the storage's own
// writer, with the header bytes that read them back whole (the same row
// types, count and predictors), for the value shapes a solve stores: zero
// rows, rows over all of uint16, int32 rows over all of their domain (the
// compressed kind's negative values too; the fast kind's block codec holds
// none), smooth rows that a predictor makes small, rows equal to the last,
// and row lengths at the coders' edges (1, 31, 32, 33, the longest) and
// none at all. The writer checks that each stream reads back whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/binary_stream.h"
#include "fuzz_support.h"
#include "storage/storage_stream.h"

namespace {

std::unique_ptr<StorageStreamInterface> MakeStream(bool fast, int64_t values) {
  if (fast) return std::make_unique<FastStorageStream>(FastStreamReservation(values, true));
  return std::make_unique<CompressedStorageStream>(CompressedStreamReservation(values));
}

// One seed: the rows, all of one length, in the order the target reads them.
struct SeedRows {
  std::vector<bool> int32Rows;
  std::vector<std::vector<int32_t>> values;  // int32 rows as they are, uint16 rows in the low 16 bits
};

// The target's input for the rows written to a stream of the kind; empty
// when the stream does not read them back whole (which would make it no
// seed of the reading).
std::vector<uint8_t> SeedInput(bool fast, bool predicted, int32_t count, const SeedRows& rows) {
  std::unique_ptr<StorageStreamInterface> stream = MakeStream(fast, count);
  stream->BeginWrite();
  std::vector<int32_t> last32;
  std::vector<uint16_t> last16;
  for (size_t r = 0; r < rows.values.size(); ++r) {
    if (rows.int32Rows[r]) {
      stream->WriteInt32Array(rows.values[r].data(), predicted && !last32.empty() ? last32.data() : nullptr, count);
      last32 = rows.values[r];
    } else {
      std::vector<uint16_t> row(rows.values[r].begin(), rows.values[r].end());
      stream->WriteUInt16Array(row.data(), predicted && !last16.empty() ? last16.data() : nullptr, count);
      last16 = row;
    }
  }
  stream->EndWrite();
  if (!rows.values.empty()) {
    stream->BeginRead();
    last32.clear();
    last16.clear();
    for (size_t r = 0; r < rows.values.size(); ++r) {
      if (rows.int32Rows[r]) {
        std::vector<int32_t> row(count);
        stream->ReadInt32Array(row.data(), predicted && !last32.empty() ? last32.data() : nullptr, count);
        if (row != rows.values[r]) return {};
        last32 = row;
      } else {
        std::vector<uint16_t> row(count);
        stream->ReadUInt16Array(row.data(), predicted && !last16.empty() ? last16.data() : nullptr, count);
        if (std::vector<int32_t>(row.begin(), row.end()) != rows.values[r]) return {};
        last16 = row;
      }
    }
    stream->EndRead();
  }
  uint8_t types = 0;
  for (size_t r = 0; r < rows.int32Rows.size(); ++r)
    if (rows.int32Rows[r]) types |= static_cast<uint8_t>(1 << r);
  std::vector<uint8_t> input = {static_cast<uint8_t>((fast ? 1 : 0) | (types << 1)),
                                static_cast<uint8_t>(rows.values.size()), static_cast<uint8_t>(count & 0xff),
                                static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(predicted ? 1 : 0)};
  MemoryWriter saved;
  stream->Save(saved);
  input.insert(input.end(), saved.buffer.begin(), saved.buffer.end());
  return input;
}

void WriteSeeds(const std::string& folder) {
  std::mt19937 random(20261214);
  auto uniform = [&](int64_t low, int64_t high) {
    return static_cast<int32_t>(std::uniform_int_distribution<int64_t>(low, high)(random));
  };
  struct Shape {
    const char* name;
    int32_t count;
    bool predicted;
    std::vector<bool> int32Rows;
    // The value of combo h in row r.
    std::function<int32_t(int r, int32_t h)> value;
  };
  const int32_t longest = kMaxRowCount;
  const std::vector<Shape> shapes = {
      {"zero_rows", longest, false, {false, true, false}, [](int, int32_t) { return 0; }},
      {"uint16_full_range", longest, true, {false, false, false, false},
       [&](int, int32_t) { return uniform(0, 65535); }},
      {"int32_full_range", longest, true, {true, true, true},
       [&](int, int32_t) {
         return uniform(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
       }},
      {"regrets_mixed_types", longest, true, {true, false, true, false, true, false, true},
       [&](int r, int32_t) { return r % 2 == 0 ? uniform(-2000000, 2000000) : uniform(0, 65535); }},
      {"smooth_rows", longest, true, {false, true, false, true},
       [](int r, int32_t h) { return r % 2 == 0 ? (h * 37 + r) % 65536 : h * 1000 - 500000 + r; }},
      {"rows_equal_to_the_last", 200, true, {false, false, true, true},
       [](int r, int32_t h) { return r < 2 ? (h * 7919) % 4096 : (h * 7919) % 4096 - 2048; }},
      {"one_value", 1, false, {true, false}, [](int r, int32_t) { return r == 0 ? -1 : 65535; }},
      {"row_of_31", 31, true, {false, true, false}, [&](int, int32_t) { return uniform(0, 300); }},
      {"row_of_32", 32, true, {true, false, true}, [&](int, int32_t) { return uniform(-300, 300); }},
      {"row_of_33", 33, false, {false, true}, [&](int, int32_t) { return uniform(0, 40000); }},
      {"no_rows", 100, false, {}, [](int, int32_t) { return 0; }},
  };
  for (bool fast : {false, true}) {
    for (const Shape& shape : shapes) {
      SeedRows rows;
      rows.int32Rows = shape.int32Rows;
      for (size_t r = 0; r < shape.int32Rows.size(); ++r) {
        std::vector<int32_t> row(shape.count);
        // uint16 rows hold 0..65535; the fast kind's int32 rows hold
        // non-negative values only (its block codec has no sign).
        for (int32_t h = 0; h < shape.count; ++h) {
          const int32_t value = shape.value(static_cast<int>(r), h);
          row[h] = !shape.int32Rows[r] ? value & 0xffff : fast ? value & 0x7fffffff : value;
        }
        rows.values.push_back(row);
      }
      const std::vector<uint8_t> input = SeedInput(fast, shape.predicted, shape.count, rows);
      const std::string path = folder + "/" + (fast ? "fast_" : "compressed_") + shape.name;
      if (input.empty()) {
        fprintf(stderr, "fuzz_storage_stream: %s does not read back\n", path.c_str());
        exit(1);
      }
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                  static_cast<std::streamsize>(input.size()));
    }
  }
}

}  // namespace

// The seed mode leaves before libFuzzer runs any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* folder = getenv("QUANDREL_FUZZ_WRITE_SEEDS")) {
    WriteSeeds(folder);
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool fast = data[0] & 1;
  const uint8_t types = data[0] >> 1;
  const int rows = data[1] % 8;
  const int32_t count = (data[2] | (data[3] << 8)) % (kMaxRowCount + 1);
  const bool predicted = data[4] & 1;
  std::vector<uint8_t> saved(data + 5, data + size);

  std::unique_ptr<StorageStreamInterface> stream = MakeStream(fast, count);
  try {
    MemoryReader reader(saved);
    stream->Load(reader);
  } catch (const std::runtime_error&) {
    return 0;
  } catch (const IOException&) {
    return 0;
  }

  // What loaded saves to bytes that load to the same bytes.
  MemoryWriter first;
  stream->Save(first);
  std::unique_ptr<StorageStreamInterface> copy = MakeStream(fast, count);
  MemoryReader again(first.buffer);
  copy->Load(again);
  MemoryWriter second;
  copy->Save(second);
  if (first.buffer != second.buffer) abort();

  if (!stream->HasData()) return 0;
  std::vector<int32_t> row32(kScratchRowCount), previous32(kScratchRowCount);
  std::vector<uint16_t> row16(kScratchRowCount), previous16(kScratchRowCount);
  bool have32 = false, have16 = false;
  try {
    stream->BeginRead();
    for (int r = 0; r < rows; ++r) {
      if (types & (1 << r)) {
        stream->ReadInt32Array(row32.data(), predicted && have32 ? previous32.data() : nullptr, count);
        row32.swap(previous32);
        have32 = true;
      } else {
        stream->ReadUInt16Array(row16.data(), predicted && have16 ? previous16.data() : nullptr, count);
        row16.swap(previous16);
        have16 = true;
      }
    }
  } catch (const IOException&) {
  } catch (const std::runtime_error&) {
  }
  stream->EndRead();
  return 0;
}
