// Storage streams (formats, reservations and checks in the header).
#include "storage/storage_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codec/binary_stream.h"
#include "base/output.h"
#include "storage/block_codec.h"
#include "storage/river16_blocks.h"

// These are process-wide counters that every stream adds to with relaxed atomics: allocated bytes
// and raw value bytes at EndWrite, encoded bytes, and bytes consumed by reads. streamMaxValue
// keeps the largest value that any coder reported.
std::atomic<int64_t> streamRawBytes{0};
std::atomic<int64_t> streamAllocatedBytes{0};
std::atomic<int64_t> streamMaxValue{0};
std::atomic<int64_t> streamBytesRead{0};
std::atomic<int64_t> streamEncodedBytes{0};

namespace {

// Bytes read from a file per step while the buffer grows.
constexpr int64_t kReadChunk = 1 << 20;
// Largest stream a saved form can describe (its sizes are 32-bit).
constexpr int64_t kMaxStreamBytes = INT32_MAX;

[[noreturn]] void StreamDataError() { throw IOException("storage stream data error"); }

// The calling thread's idle buffer sets; they go with the thread.
struct BufferSetPool {
  // Holds the buffer sets returned by finished writes, for reuse by a later BeginWrite on the same
  // thread. Each sub-stream buffer was grown with realloc, so it is freed with free.
  std::vector<StreamBufferSet*> sets;
  ~BufferSetPool() {
    for (StreamBufferSet* set : sets) {
      for (uint8_t* buffer : set->buffers) std::free(buffer);
      delete set;
    }
  }
};
thread_local BufferSetPool streamBufferPool;

// Pops the most recently returned set, or makes a new empty one. A reused set keeps its buffers
// and capacities, so a new write seldom reallocates.
StreamBufferSet* TakeBufferSet() {
  std::vector<StreamBufferSet*>& sets = streamBufferPool.sets;
  if (sets.empty()) return new StreamBufferSet();
  StreamBufferSet* set = sets.back();
  sets.pop_back();
  return set;
}

// A null set, as after EndWrite, is ignored. The set joins the pool of the calling thread, which
// need not be the thread that took it.
void ReturnBufferSet(StreamBufferSet* set) {
  if (set) streamBufferPool.sets.push_back(set);
}

// Lock-free maximum: on failure, compare_exchange_weak reloads current, so the loop ends once the
// stored value is at least value.
void RaiseMax(std::atomic<int64_t>& target, int64_t value) {
  int64_t current = target.load(std::memory_order_relaxed);
  while (current < value && !target.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void CheckRowCount(int32_t count) {
  if (count > kMaxRowCount) FatalError("row too long");
}

}  // namespace

// Example: n = 1000 with 16-bit values gives 32 + 2000 = 2032, which rounds up to 16384. Zero or
// negative n gives 0.
int64_t FastStreamReservation(int64_t n, bool int32Values) {
  if (n < 0) n = 0;
  return ((n + 31) / 32 + (int32Values ? 4 : 2) * n + 16383) & ~int64_t{16383};
}

// Example: n = 3000 gives 6000, which rounds up to 8192.
int64_t CompressedStreamReservation(int64_t n) {
  if (n < 0) n = 0;
  return (2 * n + 4095) & ~int64_t{4095};
}

// roundingMask must be one less than a power of two. Example: size 5000 with mask 4095 rounds to
// 8192. The buffer never shrinks; a size that already fits only moves committed, even downward.
void GrowStreamBuffer(uint8_t** data, int64_t* allocated, int64_t* reserved, int64_t* committed, int64_t size,
                      int32_t roundingMask) {
  // Round the size up (64-bit arithmetic, so that large sizes cannot wrap).
  const int64_t rounded = (size + roundingMask) & ~static_cast<int64_t>(roundingMask);
  // Room enough already.
  if (rounded <= *allocated) {
    *committed = rounded;
    return;
  }
  // An estimate that fell short raises the reservation.
  if (rounded > *reserved) *reserved = rounded;
  // Allocate or grow.
  const bool fresh = *data == nullptr;
  void* grown = fresh ? std::malloc(static_cast<size_t>(rounded)) : std::realloc(*data, static_cast<size_t>(rounded));
  // A buffer that cannot grow fails the command or stops the solve with
  // "out of memory"; the buffer keeps what it had.
  if (!grown) {
    if (verbosity >= 1)
      LockedPrintf(fresh ? "malloc %lld bytes fail (errno %d)\n" : "realloc %lld bytes fail (errno %d)\n",
                   static_cast<long long>(rounded), errno);
    throw std::bad_alloc();
  }
  *data = static_cast<uint8_t*>(grown);
  *allocated = rounded;
  *committed = rounded;
}

// Reads size bytes in steps of at most 1 MiB and grows the buffer before each step, so memory
// follows the bytes actually read instead of the whole size at once. The reservation passed in is
// INT64_MAX, so no reservation is raised, and rounding must be a power of two.
void ReadChunked(BinaryReader& reader, uint8_t** data, int64_t* allocated, int64_t size, int64_t rounding) {
  int64_t done = 0;
  while (done < size) {
    const int64_t step = size - done < kReadChunk ? size - done : kReadChunk;
    int64_t reserved = INT64_MAX, committed = 0;
    GrowStreamBuffer(data, allocated, &reserved, &committed, done + step, static_cast<int32_t>(rounding - 1));
    reader.Read(*data + done, static_cast<size_t>(step));
    done += step;
  }
}

// CompressedStorageStream.

CompressedStorageStream::~CompressedStorageStream() {
  // DeleteCompressor flushes through WriteSubStream, which can throw std::bad_alloc, and a
  // destructor must not let that escape.
  if (compressor) {
    try {
      DeleteCompressor(compressor);
    } catch (...) {
      // Dropped with the stream; nothing to keep.
    }
  }
  // The buffer set goes back only after the compressor is gone, because the compressor's flush
  // still writes into it.
  DeleteDecompressor(decompressor);
  ReturnBufferSet(bufferSet);
  std::free(data);
}

void CompressedStorageStream::Grow(int64_t size) {
  GrowStreamBuffer(&data, &allocatedSize, &reservedSize, &committedSize, size, roundingMask);
}

// This callback appends n bytes to sub-stream i in the thread's buffer set. extent keeps the
// high-water mark and position the write point. Capacity grows in 64 KiB steps for sub-streams 1
// and 17 and in 16 KiB steps otherwise: a need of 70000 bytes gives 131072 or 81920.
void CompressedStorageStream::WriteSubStream(void* user, int32_t i, const void* bytes, int32_t n) {
  auto* self = static_cast<CompressedStorageStream*>(user);
  if (n < 1) return;
  // Grow the sub-stream's buffer when the bytes do not fit.
  const int64_t need = static_cast<int64_t>(self->position[i]) + n;
  // Each sub-stream stays within the 32-bit sizes of the saved form.
  if (need > kMaxStreamBytes) throw std::bad_alloc();
  StreamBufferSet& set = *self->bufferSet;
  if (self->extent[i] < need) {
    self->extent[i] = static_cast<int32_t>(need);
    const int64_t step = (i == 1 || i == 17) ? 65536 : 16384;
    const int64_t capacity = (need + step - 1) / step * step;
    if (set.capacities[i] < capacity) {
      void* grown = std::realloc(set.buffers[i], static_cast<size_t>(capacity));
      if (!grown) throw std::bad_alloc();
      set.buffers[i] = static_cast<uint8_t*>(grown);
      set.capacities[i] = static_cast<int32_t>(capacity);
    }
  }
  std::memcpy(set.buffers[i] + self->position[i], bytes, static_cast<size_t>(n));
  self->position[i] += n;
}

// Returns a pointer to the next n bytes of sub-stream i and advances past them. A bad index or a
// read past extent throws the stream data error.
const uint8_t* CompressedStorageStream::Consume(int32_t i, int32_t n) {
  if (i < 0 || i >= kSubStreamCount || static_cast<int64_t>(position[i]) + n > extent[i]) StreamDataError();
  const uint8_t* bytes = readBase[i] + position[i];
  position[i] += n;
  return bytes;
}

void CompressedStorageStream::ReadSubStream(void* user, int32_t i, void* dest, int32_t n) {
  if (n < 1) return;
  std::memcpy(dest, static_cast<CompressedStorageStream*>(user)->Consume(i, n), static_cast<size_t>(n));
}

// Lets the decoder look at the rest of sub-stream i without copying. A bad index yields null with
// nothing available.
const uint8_t* CompressedStorageStream::ViewSubStream(void* user, int32_t i, int32_t* available) {
  auto* self = static_cast<CompressedStorageStream*>(user);
  if (i < 0 || i >= kSubStreamCount) {
    *available = 0;
    return nullptr;
  }
  *available = self->extent[i] - self->position[i];
  return self->readBase[i] + self->position[i];
}

void CompressedStorageStream::SkipSubStream(void* user, int32_t i, int32_t n) {
  if (n > 0) static_cast<CompressedStorageStream*>(user)->Consume(i, n);
}

// A new encoding keeps data and totalSize as they were until EndWrite replaces them. Only the
// sub-streams, the stats and the compressor start over.
void CompressedStorageStream::BeginWrite() {
  // Nothing changes when a coder is still open.
  if (compressor || decompressor) FatalError(nullptr);
  bufferSet = TakeBufferSet();
  // Empty sub-streams.
  std::memset(extent, 0, sizeof(extent));
  std::memset(position, 0, sizeof(position));
  stats = CoderStats();
  compressor = CreateCompressor(kFseCoderId, nullptr, nullptr, &WriteSubStream, this, &stats);
}

// A negative count is encoded as an empty row.
void CompressedStorageStream::WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) {
  CheckRowCount(count);
  CompressArray32(compressor, row, predictor, static_cast<uint32_t>(count < 0 ? 0 : count));
}

void CompressedStorageStream::WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) {
  CheckRowCount(count);
  CompressArray16(compressor, row, predictor, static_cast<uint32_t>(count < 0 ? 0 : count));
}

void CompressedStorageStream::EndWrite() {
  if (!compressor) return;
  // Close the compressor; it flushes into the sub-streams.
  CompressorInterface* closing = compressor;
  // compressor is cleared before the delete, so if the flush throws, the destructor does not
  // delete the same compressor a second time.
  compressor = nullptr;
  DeleteCompressor(closing);
  // The sub-streams, back to back in one buffer.
  totalSize = 0;
  for (int32_t i = 0; i < kSubStreamCount; ++i) totalSize += position[i];
  Grow(totalSize);
  int64_t offset = 0;
  for (int32_t i = 0; i < kSubStreamCount; ++i) {
    if (position[i] <= 0) continue;
    std::memcpy(data + offset, bufferSet->buffers[i], static_cast<size_t>(position[i]));
    offset += position[i];
  }
  // After a write, extent and position both hold each sub-stream's committed size. BeginRead and
  // Save read the sizes from position.
  std::memcpy(extent, position, sizeof(extent));
  // Global stream statistics.
  streamAllocatedBytes.fetch_add(allocatedSize, std::memory_order_relaxed);
  streamRawBytes.fetch_add(stats.rawBytes, std::memory_order_relaxed);
  RaiseMax(streamMaxValue, stats.maxValue);
  streamEncodedBytes.fetch_add(totalSize, std::memory_order_relaxed);
  ReturnBufferSet(bufferSet);
  bufferSet = nullptr;
}

void CompressedStorageStream::BeginRead() {
  // Nothing changes when a coder is still open.
  if (compressor || decompressor) FatalError(nullptr);
  // Between coders, position holds the committed sizes; they become the read limits.
  std::memcpy(extent, position, sizeof(extent));
  // Each sub-stream starts where the one before it ends.
  const uint8_t* walk = data;
  // Example: sizes 10, 0 and 5 give bases data, data+10 and data+10; an empty sub-stream shares
  // the base of the next one.
  for (int32_t i = 0; i < kSubStreamCount; ++i) {
    readBase[i] = walk;
    walk += extent[i];
  }
  std::memset(position, 0, sizeof(position));
  // A decompressor that cannot start leaves the stream read to its end.
  decompressor = CreateDecompressor(&ReadSubStream, this, &ViewSubStream, &SkipSubStream);
  if (!decompressor) {
    std::memcpy(position, extent, sizeof(position));
    StreamDataError();
  }
}

void CompressedStorageStream::ReadInt32Array(int32_t* row, const int32_t* predictor, int32_t count) {
  // Reading needs a successful BeginRead first; a count of zero or less reads nothing.
  if (count > kMaxRowCount || !decompressor) StreamDataError();
  if (count > 0) DecompressArray32(decompressor, row, predictor, static_cast<uint32_t>(count));
}

void CompressedStorageStream::ReadUInt16Array(uint16_t* row, const uint16_t* predictor, int32_t count) {
  if (count > kMaxRowCount || !decompressor) StreamDataError();
  if (count > 0) DecompressArray16(decompressor, row, predictor, static_cast<uint32_t>(count));
}

// Without a decompressor there is nothing to close, and nothing is counted.
void CompressedStorageStream::EndRead() {
  if (!decompressor) return;
  DeleteDecompressor(decompressor);
  decompressor = nullptr;
  int64_t consumed = 0;
  for (int32_t i = 0; i < kSubStreamCount; ++i) consumed += position[i];
  streamBytesRead.fetch_add(consumed, std::memory_order_relaxed);
  // Committed again: the sizes, not the consumed counts, stand in position.
  std::memcpy(position, extent, sizeof(position));
}

// Each sub-stream size is written twice, because Load reads a largest size and then a size. With a
// compressor open, the sizes and the data are written as zero. With a decompressor open, extent
// still holds the committed sizes while position is only the read point.
void CompressedStorageStream::Save(BinaryWriter& writer) {
  // An encoding or decoding in progress is not a committed state; the
  // committed sizes are those in extent then.
  const bool open = compressor || decompressor;
  for (int32_t i = 0; i < kSubStreamCount; ++i) {
    const int32_t size = open ? (compressor ? 0 : extent[i]) : position[i];
    WriteValue(writer, size);
    WriteValue(writer, size);
  }
  const int64_t saved = compressor ? 0 : totalSize;
  // The saved reservation is never below the saved byte count.
  WriteValue(writer, reservedSize < saved ? saved : reservedSize);
  WriteValue(writer, saved);
  if (saved > 0) writer.Write(data, static_cast<size_t>(saved));
}

void CompressedStorageStream::Load(BinaryReader& reader) {
  if (compressor || decompressor) FatalError(nullptr);
  int32_t sizes[kSubStreamCount];
  int64_t sum = 0;
  for (int32_t i = 0; i < kSubStreamCount; ++i) {
    const int32_t largest = ReadValue<int32_t>(reader);
    sizes[i] = ReadValue<int32_t>(reader);
    // Negative sizes throw before any memory is taken.
    if (largest < 0 || sizes[i] < 0) ThrowIncompatibleData();
    sum += sizes[i];
  }
  const int64_t reserved = ReadValue<int64_t>(reader);
  // Only the low 32 bits of the saved total count, as a signed number.
  const int64_t total = static_cast<int32_t>(static_cast<uint32_t>(ReadValue<int64_t>(reader)));
  // The sub-stream sizes must add up to the total, because BeginRead lays the sub-streams out back
  // to back.
  if (total < 0 || sum != total || reserved < total) ThrowIncompatibleData();
  reservedSize = reserved;
  ReadChunked(reader, &data, &allocatedSize, total, roundingMask + 1);
  totalSize = total;
  // Example: a total of 5000 with mask 4095 gives committed 8192.
  committedSize = (total + roundingMask) & ~static_cast<int64_t>(roundingMask);
  std::memcpy(position, sizes, sizeof(position));
  std::memcpy(extent, sizes, sizeof(extent));
}

// FastStorageStream.

FastStorageStream::~FastStorageStream() { std::free(data); }

// Example with a reservation mask of 16383: size 20000 moves reservationEnd to 32768, and the
// reservation grows to that if it was smaller. The buffer itself grows only to the rounding of
// 20000.
void FastStorageStream::Grow(int64_t size) {
  // The reservation grows in its own steps, the buffer in smaller ones.
  const int64_t end = (size + reservationMask) & ~static_cast<int64_t>(reservationMask);
  if (end > reservationEnd) {
    reservationEnd = end;
    if (end > reservedSize) reservedSize = end;
  }
  GrowStreamBuffer(&data, &allocatedSize, &reservedSize, &committedSize, size, roundingMask);
}

// Rewinds to an empty payload but keeps the buffer and the reservation for reuse.
void FastStorageStream::BeginWrite() {
  position = 0;
  ensuredBytes = 0;
  payloadSize = 0;
  committedSize = 0;
  valueBytes = 0;
}

// ensuredBytes grows by need only when the write at position could pass it. Example: ensured 0,
// need 100 gives 100. After 40 bytes are written, a need of 100 gives 200, since 100 < 140. The
// promised end can therefore lie past the written one, and payloadSize follows it.
void FastStorageStream::Promise(int64_t need) {
  // Grow when the promised bytes exceed what was ensured.
  if (ensuredBytes < position + need) {
    ensuredBytes += need;
    payloadSize = ensuredBytes;
    Grow(ensuredBytes);
  }
}

void FastStorageStream::WriteInt32Array(const int32_t* row, const int32_t*, int32_t count) {
  CheckRowCount(count);
  if (count < 1) return;
  // Promise the codec's worst case.
  Promise(MaxInt32BlockBytes(count));
  uint8_t* end = EncodeInt32Blocks(data + position, row, count);
  // The encoder returns its true end, which can fall short of the promised worst case.
  position = end - data;
  valueBytes += 4LL * count;
}

void FastStorageStream::WriteUInt16Array(const uint16_t* row, const uint16_t*, int32_t count) {
  CheckRowCount(count);
  if (count < 1) return;
  // Promise the worst case, tail groups included; the padded encoder may
  // write anywhere within it (EndWrite zeroes what lies past the rows).
  Promise(MaxU16BlockBytes(count));
  uint8_t* end = EncodeU16BlocksPadded(data + position, row, count);
  position = end - data;
  valueBytes += 2LL * count;
}

// Like the rows, the statistics count only the written bytes, not the promised ones.
void FastStorageStream::EndWrite() {
  // The promised bytes past the rows are saved with the stream: zero them.
  if (payloadSize > position) std::memset(data + position, 0, static_cast<size_t>(payloadSize - position));
  streamAllocatedBytes.fetch_add(allocatedSize, std::memory_order_relaxed);
  streamRawBytes.fetch_add(valueBytes, std::memory_order_relaxed);
  streamEncodedBytes.fetch_add(position, std::memory_order_relaxed);
}

void FastStorageStream::ReadInt32Array(int32_t* row, const int32_t*, int32_t count) {
  if (count > kMaxRowCount) StreamDataError();
  if (count < 1) return;
  const int64_t available = payloadSize - position;
  const int64_t worst = MaxInt32BlockBytes(count);
  const uint8_t* end;
  // Decodes in place when the worst case fits in what remains. Otherwise it decodes from a zeroed
  // local copy, so the decoder never reads past the payload.
  if (available >= worst) {
    end = DecodeInt32Blocks(row, count, data + position);
  } else {
    // Near the end of the data: decode from a zero-padded copy.
    uint8_t copy[5 * kMaxRowCount + 64] = {};
    if (available > 0) std::memcpy(copy, data + position, static_cast<size_t>(available));
    end = data + position + (DecodeInt32Blocks(row, count, copy) - copy);
  }
  // An end past the payload means the data was too short for count values.
  if (end - data > payloadSize) StreamDataError();
  position = end - data;
}

void FastStorageStream::ReadUInt16Array(uint16_t* row, const uint16_t*, int32_t count) {
  if (count > kMaxRowCount) StreamDataError();
  if (count < 1) return;
  const int64_t available = payloadSize - position;
  const int64_t worst = MaxU16BlockBytes(count);
  const uint8_t* end;
  // The padded decoder is used in place, but the plain decoder on the zeroed copy, whose size is
  // fixed by kMaxRowCount.
  if (available >= worst) {
    end = DecodeU16BlocksPadded(row, count, data + position);
  } else {
    uint8_t copy[3 * kMaxRowCount + 64] = {};
    if (available > 0) std::memcpy(copy, data + position, static_cast<size_t>(available));
    end = data + position + (DecodeU16Blocks(row, count, copy) - copy);
  }
  if (end - data > payloadSize) StreamDataError();
  position = end - data;
}

void FastStorageStream::EndRead() { streamBytesRead.fetch_add(position, std::memory_order_relaxed); }

// ensuredBytes goes out as int32, and the reservation is never saved below the payload.
void FastStorageStream::Save(BinaryWriter& writer) {
  if (payloadSize > kMaxStreamBytes) throw IOException("storage stream too large to save");
  WriteValue(writer, static_cast<int32_t>(ensuredBytes));
  WriteValue(writer, reservedSize < payloadSize ? payloadSize : reservedSize);
  WriteValue(writer, payloadSize);
  if (payloadSize > 0) writer.Write(data, static_cast<size_t>(payloadSize));
}

void FastStorageStream::Load(BinaryReader& reader) {
  const int32_t ensured = ReadValue<int32_t>(reader);
  const int64_t reserved = ReadValue<int64_t>(reader);
  // Only the low 32 bits of the saved payload count, as a signed number, matching the int32 limit
  // that Save enforces.
  const int64_t payload = static_cast<int32_t>(static_cast<uint32_t>(ReadValue<int64_t>(reader)));
  // The promised bytes cannot exceed the payload, and the reservation cannot be below it.
  if (payload < 0 || ensured < 0 || ensured > payload || reserved < payload) ThrowIncompatibleData();
  reservedSize = reserved;
  ReadChunked(reader, &data, &allocatedSize, payload, roundingMask + 1);
  payloadSize = payload;
  ensuredBytes = ensured;
  committedSize = (payload + roundingMask) & ~static_cast<int64_t>(roundingMask);
  if (payload > 0)
    reservationEnd = std::max(reservationEnd, (payload + reservationMask) & ~static_cast<int64_t>(reservationMask));
  // Reading starts at the beginning of the payload; no BeginRead resets it.
  position = 0;
}
