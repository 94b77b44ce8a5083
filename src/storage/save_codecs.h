// Encoded row sections of saved tree files: the readers (save
// decompressors) and the writers that produce what they read.
//
// Two forms (integers little-endian):
//   Fast form: per row of count >= 1, in order: int16 L, then L bytes of the
//     row in the 32-value block format (block_codec.h; int32 rows by
//     EncodeInt32Blocks, uint16 rows by EncodeU16Blocks). A row of count 0
//     or less has no bytes at all.
//   Slow form: 24 blocks, one per sub-stream 0..23 in order, each a u64
//     length n and n bytes. Together they are one compressed array stream
//     (array_coder.h): sub-stream 0 starts with the coder id byte (0, 1 or
//     2) and the rows follow in that coder's layout. The reader takes all 24
//     blocks at construction.
// The file's selector byte before the section (non-zero fast, zero slow) is
// the caller's.
//
// Checks on reading (corrupt or hostile files fail cleanly):
//   fast: a row longer than 1326 values, L < 1, L above the row's worst
//     case (and the 8192 / 4096 byte limits), or a decoder that does not
//     consume exactly L bytes throws std::runtime_error
//     "ERROR: incompatible data";
//   slow: a length of 2^31 or more throws the same; the bytes are read in
//     bounded chunks as they arrive; an unknown coder id throws the same; a
//     row that reads past the end of a sub-stream throws IOException
//     "save stream data error".
// Read errors of the underlying reader are the reader's IOException.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/array_coder.h"

class BinaryReader;
class BinaryWriter;

class SaveDecompressor {
 public:
  virtual ~SaveDecompressor() = default;
  virtual void ReadInt32Array(int32_t* out, const int32_t* predictor, int32_t count) = 0;
  virtual void ReadUInt16Array(uint16_t* out, const uint16_t* predictor, int32_t count) = 0;
};

class FastSaveDecompressor : public SaveDecompressor {
 public:
  explicit FastSaveDecompressor(BinaryReader& reader) : reader(reader) {}
  void ReadInt32Array(int32_t* out, const int32_t* predictor, int32_t count) override;
  void ReadUInt16Array(uint16_t* out, const uint16_t* predictor, int32_t count) override;

  BinaryReader& reader;
};

class SlowSaveDecompressor : public SaveDecompressor {
 public:
  explicit SlowSaveDecompressor(BinaryReader& reader);
  ~SlowSaveDecompressor() override;
  SlowSaveDecompressor(const SlowSaveDecompressor&) = delete;
  SlowSaveDecompressor& operator=(const SlowSaveDecompressor&) = delete;
  void ReadInt32Array(int32_t* out, const int32_t* predictor, int32_t count) override;
  void ReadUInt16Array(uint16_t* out, const uint16_t* predictor, int32_t count) override;

  // The read callback of the decoder.
  static void ReadSaveSubStream(void* user, int32_t subStream, void* dest, int32_t length);

  BinaryReader& reader;  // used during construction only
  int64_t readOffset[kSubStreamCount] = {};
  std::vector<uint8_t> subStreams[kSubStreamCount];
  DecompressorInterface* decoder = nullptr;
};

// The writers. Rows go in the order the reader will ask for them; Finish
// completes the section (the slow form writes everything there).
class SaveCompressor {
 public:
  virtual ~SaveCompressor() = default;
  virtual void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) = 0;
  virtual void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) = 0;
  virtual void Finish() {}
};

class FastSaveCompressor : public SaveCompressor {
 public:
  explicit FastSaveCompressor(BinaryWriter& writer) : writer(writer) {}
  void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) override;
  void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) override;

  BinaryWriter& writer;
};

class SlowSaveCompressor : public SaveCompressor {
 public:
  // coderId: 0 range, 1 fast, 2 FSE (array_coder.h).
  SlowSaveCompressor(BinaryWriter& writer, int32_t coderId = kFseCoderId);
  ~SlowSaveCompressor() override;
  SlowSaveCompressor(const SlowSaveCompressor&) = delete;
  SlowSaveCompressor& operator=(const SlowSaveCompressor&) = delete;
  void WriteInt32Array(const int32_t* row, const int32_t* predictor, int32_t count) override;
  void WriteUInt16Array(const uint16_t* row, const uint16_t* predictor, int32_t count) override;
  void Finish() override;

  static void WriteSaveSubStream(void* user, int32_t subStream, const void* bytes, int32_t length);

  BinaryWriter& writer;
  std::vector<uint8_t> subStreams[kSubStreamCount];
  CoderStats stats;
  CompressorInterface* coder = nullptr;
};
