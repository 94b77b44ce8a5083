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
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec/binary_stream.h"
#include "fuzz_support.h"
#include "storage/storage_stream.h"

namespace {

std::unique_ptr<StorageStreamInterface> MakeStream(bool fast, int64_t values) {
  if (fast) return std::make_unique<FastStorageStream>(FastStreamReservation(values, true));
  return std::make_unique<CompressedStorageStream>(CompressedStreamReservation(values));
}

}  // namespace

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
