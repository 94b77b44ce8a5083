// Save decompressors and their writers (forms and checks in the header).
#include "storage/save_codecs.h"

#include <cstring>

#include "codec/binary_stream.h"
#include "base/output.h"
#include "storage/block_codec.h"
#include "storage/river16_blocks.h"

namespace {

// Byte limits of one fast-form row for int32 and uint16 rows. They size the stack buffers and cap
// L on reading.
constexpr int32_t kInt32RowBytes = 8192;
constexpr int32_t kU16RowBytes = 4096;
// Slow-form sub-streams are read in steps of 1 MiB at most.
constexpr size_t kReadChunk = 1 << 20;

// Reads one fast-form row's bytes into `buffer` (zero beyond L up to the
// row's worst case) and returns L.
int32_t ReadRowBytes(BinaryReader& reader, uint8_t* buffer, int64_t worst, int32_t limit) {
  // L is read as a signed int16, so a negative length fails the L < 1 check.
  const int32_t length = ReadValue<int16_t>(reader);
  if (length < 1 || length > limit || length > worst) ThrowIncompatibleData();
  reader.Read(buffer, static_cast<size_t>(length));
  // The bytes between L and the worst case are zeroed, so the decoder sees zeros there rather than
  // leftover buffer contents.
  std::memset(buffer + length, 0, static_cast<size_t>(worst - length));
  return length;
}

void WriteRowBytes(BinaryWriter& writer, const uint8_t* bytes, int64_t length) {
  // L is stored as an int16, so a longer encoding stops the process instead of writing a length
  // that would read back as negative.
  if (length > 32767) FatalError("row too long");
  WriteValue(writer, static_cast<int16_t>(length));
  writer.Write(bytes, static_cast<size_t>(length));
}

void CheckWriteCount(int32_t count) {
  // Writers refuse counts above kMaxRowCount, the same bound the readers enforce.
  if (count > kMaxRowCount) FatalError("row too long");
}

}  // namespace

// Readers.

void FastSaveDecompressor::ReadInt32Array(int32_t* out, const int32_t*, int32_t count) {
  // A count below 1 reads nothing, matching the writer, which writes no bytes for such rows.
  if (count < 1) return;
  if (count > kMaxRowCount) ThrowIncompatibleData();
  uint8_t buffer[kInt32RowBytes];
  const int32_t length = ReadRowBytes(reader, buffer, MaxInt32BlockBytes(count), kInt32RowBytes);
  // The decoder must end exactly L bytes past the buffer start; a length that disagrees with the
  // content throws.
  if (DecodeInt32Blocks(out, count, buffer) - buffer != length) ThrowIncompatibleData();
}

void FastSaveDecompressor::ReadUInt16Array(uint16_t* out, const uint16_t*, int32_t count) {
  if (count < 1) return;
  if (count > kMaxRowCount) ThrowIncompatibleData();
  uint8_t buffer[kU16RowBytes];
  const int32_t length = ReadRowBytes(reader, buffer, MaxU16BlockBytes(count), kU16RowBytes);
  if (DecodeU16Blocks(out, count, buffer) - buffer != length) ThrowIncompatibleData();
}

SlowSaveDecompressor::SlowSaveDecompressor(BinaryReader& source) : reader(source) {
  for (int32_t i = 0; i < kSubStreamCount; ++i) {
    const uint64_t n = ReadValue<uint64_t>(reader);
    // The length is checked before any memory is taken, so it also fits the int64 offsets and
    // int32 lengths the read callback uses.
    if (n >= (uint64_t{1} << 31)) ThrowIncompatibleData();
    std::vector<uint8_t>& bytes = subStreams[i];
    // The buffer grows only as the bytes arrive.
    for (size_t done = 0; done < n;) {
      // The buffer grows one chunk at a time. For example, n of 2.5 MiB reads in steps of 1 MiB, 1
      // MiB and 0.5 MiB, so a forged length fails on the reader once the real data runs out.
      const size_t step = n - done < kReadChunk ? static_cast<size_t>(n - done) : kReadChunk;
      bytes.resize(done + step);
      reader.Read(bytes.data() + done, step);
      done += step;
    }
  }
  // The decoder is created only after all 24 sub-streams are in memory, because its read callback
  // serves bytes from them.
  decoder = CreateDecompressor(&ReadSaveSubStream, this);
  if (!decoder) ThrowIncompatibleData();
}

SlowSaveDecompressor::~SlowSaveDecompressor() { DeleteDecompressor(decoder); }

void SlowSaveDecompressor::ReadSaveSubStream(void* user, int32_t i, void* dest, int32_t n) {
  auto* self = static_cast<SlowSaveDecompressor*>(user);
  if (n < 1) return;
  // The sub-stream index is checked, and so is the read end against the bytes held; a read past
  // the end throws instead of copying.
  if (i < 0 || i >= kSubStreamCount ||
      self->readOffset[i] + n > static_cast<int64_t>(self->subStreams[i].size()))
    throw IOException("save stream data error");
  std::memcpy(dest, self->subStreams[i].data() + self->readOffset[i], static_cast<size_t>(n));
  self->readOffset[i] += n;
}

void SlowSaveDecompressor::ReadInt32Array(int32_t* out, const int32_t* predictor, int32_t count) {
  if (count < 1) return;
  if (count > kMaxRowCount) ThrowIncompatibleData();
  // The predictor is passed on to the slow-form decoder; the fast form ignores it.
  DecompressArray32(decoder, out, predictor, static_cast<uint32_t>(count));
}

void SlowSaveDecompressor::ReadUInt16Array(uint16_t* out, const uint16_t* predictor, int32_t count) {
  if (count < 1) return;
  if (count > kMaxRowCount) ThrowIncompatibleData();
  DecompressArray16(decoder, out, predictor, static_cast<uint32_t>(count));
}

// Writers.

void FastSaveCompressor::WriteInt32Array(const int32_t* row, const int32_t*, int32_t count) {
  if (count < 1) return;
  CheckWriteCount(count);
  uint8_t buffer[kInt32RowBytes];
  // The encoder returns its end pointer, so the difference is the byte length L that goes before
  // the bytes.
  WriteRowBytes(writer, buffer, EncodeInt32Blocks(buffer, row, count) - buffer);
}

void FastSaveCompressor::WriteUInt16Array(const uint16_t* row, const uint16_t*, int32_t count) {
  if (count < 1) return;
  CheckWriteCount(count);
  uint8_t buffer[kU16RowBytes];
  WriteRowBytes(writer, buffer, EncodeU16Blocks(buffer, row, count) - buffer);
}

SlowSaveCompressor::SlowSaveCompressor(BinaryWriter& target, int32_t coderId) : writer(target) {
  // The sub-stream callback gets this object as user data, so coded bytes collect in subStreams;
  // the coder's statistics go to stats.
  coder = CreateCompressor(coderId, nullptr, nullptr, &WriteSaveSubStream, this, &stats);
  if (!coder) FatalError("unknown coder");
}

SlowSaveCompressor::~SlowSaveCompressor() {
  // Finish clears coder, so this deletion only happens for a section that was never finished, and
  // its exceptions are swallowed.
  if (coder) {
    try {
      DeleteCompressor(coder);
    } catch (...) {
      // An unfinished section is dropped with the writer.
    }
  }
}

void SlowSaveCompressor::WriteSaveSubStream(void* user, int32_t i, const void* bytes, int32_t n) {
  if (n < 1) return;
  auto* self = static_cast<SlowSaveCompressor*>(user);
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  // Bytes are only collected in memory; nothing reaches the writer before Finish.
  self->subStreams[i].insert(self->subStreams[i].end(), b, b + n);
}

void SlowSaveCompressor::WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) {
  if (count < 1) return;
  CheckWriteCount(count);
  CompressArray32(coder, row, predictor, static_cast<uint32_t>(count));
}

void SlowSaveCompressor::WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) {
  if (count < 1) return;
  CheckWriteCount(count);
  CompressArray16(coder, row, predictor, static_cast<uint32_t>(count));
}

void SlowSaveCompressor::Finish() {
  if (!coder) return;
  // coder is cleared before deletion, so if DeleteCompressor throws, the destructor will not
  // delete it again.
  CompressorInterface* closing = coder;
  coder = nullptr;
  DeleteCompressor(closing);
  // Sub-streams are written in index order, each with a u64 length first, which is the order the
  // slow reader's constructor expects.
  for (const std::vector<uint8_t>& bytes : subStreams) {
    WriteValue(writer, static_cast<uint64_t>(bytes.size()));
    if (!bytes.empty()) writer.Write(bytes.data(), bytes.size());
  }
}
