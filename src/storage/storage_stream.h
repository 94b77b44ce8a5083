// Storage streams: the encoded rows of one river block (or of a chain of
// river blocks of one player) while the block is not in use. A storage that
// keeps its blocks encoded returns its stream from OpenBlock and CloseBlock;
// the caller that walks a chain of nodes ends the reading with EndRead and
// the writing with EndWrite on the last stream returned.
//
// Rows are written and read back in the same order with the same counts,
// types and predictors; a stream records no row boundaries. Calling order:
// BeginWrite, writes, EndWrite; later HasData and, when true, BeginRead, the
// same reads, EndRead. After EndRead the stream is committed again.
//
// Two kinds:
//   FastStorageStream (kind 1): rows in the 32-value block format
//     (block_codec.h), back to back in one buffer. Each row first makes sure
//     its worst-case size is promised (ensuredBytes / payloadSize); the
//     buffer grows in steps of 4096 bytes (the stream's reservation in
//     steps of 16384, below). A uint16 row is coded with the
//     padded encoder, which may write anywhere within the row's promise;
//     EndWrite zeroes the promised bytes past the coded rows, so that they
//     are zero in every committed (and saved) stream.
//   CompressedStorageStream (kind 2): rows through the compressed array
//     front-end with the FSE multi-stream coder (array_coder.h, coder id 2)
//     into 24 sub-stream buffers borrowed from the calling thread's pool;
//     EndWrite commits them back to back (sub-streams 0..23, empty ones
//     skipped) into one buffer that grows in steps of 4096 bytes.
//
// Reservation: the size a stream is expected to stay within, fixed when the
// stream is created for n values:
//   Fast, uint16 values:  (floor((n + 31) / 32) + 2n + 16383) & ~16383
//   Fast, int32 values:   (floor((n + 31) / 32) + 4n + 16383) & ~16383
//   Compressed:           (2n + 4095) & ~4095
// A stream whose data must grow past its reservation grows anyway and
// raises its reservation to the new size (for Fast, the size rounded up to
// a multiple of 16384, whatever the buffer's own step), so that no legitimate encoding
// ever ends the process; the reservation saved with a stream therefore never
// lies below its data. Memory that cannot be had throws std::bad_alloc (the
// buffer keeps what it had; the command fails with "out of memory"); with
// verbosity 1 the size is printed first as
// "malloc %lld bytes fail (errno %d)" / "realloc %lld bytes fail (errno %d)".
//
// Saved forms (little-endian, no padding):
//   Compressed: 24 x {int32 extent, int32 size} (the committed size of each
//               sub-stream, written twice), int64 reservedSize, int64
//               totalSize, then totalSize bytes.
//   Fast:       int32 ensuredBytes, int64 reservedSize, int64 payloadSize,
//               then payloadSize bytes (coded rows, zero-filled to the
//               promise).
// Load checks every size before anything is allocated: sizes are not
// negative, the sub-stream sizes add up to totalSize, totalSize or
// payloadSize lie below 2^31 and within the reservation, and the bytes are
// read in bounded chunks, so a false size fails at the end of the data
// instead of allocating it. Bad sizes throw std::runtime_error
// "ERROR: incompatible data"; a short reader throws its IOException.
//
// Reading is bounded as well: a row that would read past the committed
// bytes (corrupt data) throws IOException "storage stream data error" and
// never reads outside the buffer.
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/array_coder.h"

class BinaryWriter;
class BinaryReader;

class StorageStreamInterface {
 public:
  virtual ~StorageStreamInterface() = default;

  virtual void BeginWrite() = 0;
  virtual void EndWrite() = 0;
  virtual bool HasData() = 0;
  virtual void BeginRead() = 0;
  virtual void EndRead() = 0;
  virtual void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) = 0;
  virtual void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) = 0;
  virtual void ReadInt32Array(int32_t* row, const int32_t* predictor, int32_t count) = 0;
  virtual void ReadUInt16Array(uint16_t* row, const uint16_t* predictor, int32_t count) = 0;
  virtual void Save(BinaryWriter& writer) = 0;
  virtual void Load(BinaryReader& reader) = 0;
};

// Process-wide statistics, only ever increased.
extern std::atomic<int64_t> streamRawBytes;        // uncoded bytes of the rows written
extern std::atomic<int64_t> streamAllocatedBytes;  // buffer sizes, summed over commits
extern std::atomic<int64_t> streamMaxValue;        // largest coder maxValue seen
extern std::atomic<int64_t> streamBytesRead;       // bytes consumed by finished reads
extern std::atomic<int64_t> streamEncodedBytes;    // encoded bytes committed

// Reservation in bytes of a new stream of the kind for n values.
int64_t FastStreamReservation(int64_t n, bool int32Values);
int64_t CompressedStreamReservation(int64_t n);

// The 24 sub-stream buffers of one encoding in progress.
struct StreamBufferSet {
  uint8_t* buffers[kSubStreamCount] = {};
  int32_t capacities[kSubStreamCount] = {};
};

// Reads `size` bytes into a malloc'd buffer that grows in bounded chunks as
// the bytes actually arrive (growth steps of `rounding`, which is a power of
// two); *data and *allocated are updated in place.
void ReadChunked(BinaryReader& reader, uint8_t** data, int64_t* allocated, int64_t size, int64_t rounding);

class CompressedStorageStream : public StorageStreamInterface {
 public:
  explicit CompressedStorageStream(int64_t reservedBytes) : reservedSize(reservedBytes) {}
  ~CompressedStorageStream() override;
  CompressedStorageStream(const CompressedStorageStream&) = delete;
  CompressedStorageStream& operator=(const CompressedStorageStream&) = delete;

  void BeginWrite() override;
  void EndWrite() override;
  bool HasData() override { return extent[0] > 0; }
  void BeginRead() override;
  void EndRead() override;
  void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) override;
  void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) override;
  void ReadInt32Array(int32_t* row, const int32_t* predictor, int32_t count) override;
  void ReadUInt16Array(uint16_t* row, const uint16_t* predictor, int32_t count) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;

  // Sub-stream callbacks of the coder.
  static void WriteSubStream(void* user, int32_t subStream, const void* bytes, int32_t length);
  static void ReadSubStream(void* user, int32_t subStream, void* dest, int32_t length);
  // The committed sub-streams lie back to back in data, so a coder may take
  // the unread bytes in place (bounded like ReadSubStream).
  static const uint8_t* ViewSubStream(void* user, int32_t subStream, int32_t* available);
  static void SkipSubStream(void* user, int32_t subStream, int32_t length);
  // The next n > 0 unread bytes of a sub-stream, consumed; a read past the
  // committed bytes is "storage stream data error".
  const uint8_t* Consume(int32_t subStream, int32_t n);

  // While writing: the largest size of each sub-stream; otherwise the
  // committed sizes.
  int32_t extent[kSubStreamCount] = {};
  // While writing: bytes written per sub-stream; while reading: consumed;
  // otherwise the committed sizes.
  int32_t position[kSubStreamCount] = {};
  const uint8_t* readBase[kSubStreamCount] = {};
  CompressorInterface* compressor = nullptr;      // open between BeginWrite and EndWrite
  DecompressorInterface* decompressor = nullptr;  // open between BeginRead and EndRead
  CoderStats stats;
  int64_t committedSize = 0;
  int64_t totalSize = 0;
  int64_t allocatedSize = 0;
  int64_t reservedSize = 0;
  uint8_t* data = nullptr;
  int32_t roundingMask = 4095;
  StreamBufferSet* bufferSet = nullptr;

 private:
  void Grow(int64_t size);
};

class FastStorageStream : public StorageStreamInterface {
 public:
  explicit FastStorageStream(int64_t reservedBytes) : reservedSize(reservedBytes) {}
  ~FastStorageStream() override;
  FastStorageStream(const FastStorageStream&) = delete;
  FastStorageStream& operator=(const FastStorageStream&) = delete;

  void BeginWrite() override;
  void EndWrite() override;
  bool HasData() override { return ensuredBytes > 0; }
  void BeginRead() override { position = 0; }
  void EndRead() override;
  void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) override;
  void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) override;
  void ReadInt32Array(int32_t* row, const int32_t* predictor, int32_t count) override;
  void ReadUInt16Array(uint16_t* row, const uint16_t* predictor, int32_t count) override;
  void Save(BinaryWriter& writer) override;
  void Load(BinaryReader& reader) override;

  int64_t committedSize = 0;
  int64_t payloadSize = 0;  // bytes promised to the rows written so far
  int64_t allocatedSize = 0;
  int64_t reservedSize = 0;
  uint8_t* data = nullptr;
  // Buffer growth step (4096) and reservation step (16384), less one. Many
  // streams live at once and each keeps its largest size: a small buffer
  // step keeps the unused ends small. The reservation is raised as a buffer
  // growing in reservation steps would raise it: when such a buffer (its
  // size in reservationEnd) would have to grow past the reservation.
  int32_t roundingMask = 4095;
  int32_t reservationMask = 16383;
  int64_t reservationEnd = 0;
  int64_t ensuredBytes = 0;  // the same promise (saved as int32)
  int64_t position = 0;      // write or read offset in data
  int64_t valueBytes = 0;    // 4 per int32 and 2 per uint16 value written since BeginWrite

 private:
  void Grow(int64_t size);
  void Promise(int64_t need);
};

// Grows a malloc'd stream buffer to `size` rounded up with `roundingMask`;
// past `*reserved` the reservation is raised to the new size. Failing memory
// prints the malloc/realloc line and ends the process with exit code 1.
void GrowStreamBuffer(uint8_t** data, int64_t* allocated, int64_t* reserved, int64_t* committed, int64_t size,
                      int32_t roundingMask);
