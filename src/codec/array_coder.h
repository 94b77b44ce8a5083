// Compressed integer-row format and the coder front-end.
//
// A row is `count` (0..1326) int32 or uint16 values, one per hand. Before a
// coder sees it, a row becomes `count` unsigned 32-bit values plus a flag:
//
//   zigzag(d)   = (d << 1) ^ (d >> 31)  (arithmetic shift, taken as uint32)
//   unzigzag(t) = (t >> 1) ^ -(t & 1)
//
//   without predictor p:  B[0] = zigzag(x[0]), B[i] = zigzag(x[i] - x[i-1]),
//                         flag 0, B is coded.
//   with predictor p:     A[0] = B[0] = zigzag(x[0] - p[0]);
//                         B[i] = zigzag(x[i] - x[i-1]);
//                         A[i] = zigzag((x[i] - x[i-1]) - (p[i] - p[i-1])).
//                         Flag 1 (A coded) when A has strictly fewer non-zero
//                         entries than B over all n entries, else flag 0 (B
//                         coded). n <= 1 always gives flag 0.
//
// All differences wrap in 32-bit two's complement; uint16 values are widened
// to int32 (0..65535) first, and decoded uint16 rows are taken modulo 65536.
// Decoding: d = unzigzag(t); x[0] = d[0] + (p ? p[0] : 0);
// x[i] = x[i-1] + d[i] + (p && flag ? p[i] - p[i-1] : 0).
//
// The coders write bytes into numbered sub-streams 0..23 through a callback
// supplied by the owner of the bytes, and read them back in the same order.
// Sub-stream 0 always begins with the coder id byte:
//
//   id 0  range coder                 (Compressor / Decompressor)
//   id 1  fast bit/nibble/byte coder  (FastCompressor / FastDecompressor)
//   id 2  FSE multi-stream coder      (FSECompressor / FSEDecompressor)
//
// The stream records neither the number of rows nor their counts, types or
// predictors: a reader repeats the writer's sequence of calls exactly.
//
// Corrupt input: every decoder checks what it reads (block sizes, symbol
// ranges, table descriptions) and throws IOException with its message text
// ("fse error", ...). A read callback that cannot deliver the bytes asked for
// throws IOException too; it never hands back stale bytes. No decoding path
// ends the process or reads out of bounds.
#pragma once

#include <cstdint>

#include "codec/binary_stream.h"

// Largest row: the number of two-card combinations.
constexpr int32_t kMaxRowCount = 1326;
// Scratch rows are a little longer so vector loops may run over the tail.
constexpr int32_t kScratchRowCount = 1328;
constexpr int32_t kSubStreamCount = 24;

enum CoderId : uint8_t {
  kRangeCoderId = 0,
  kFastCoderId = 1,
  kFseCoderId = 2,
};

// Appends `length` bytes to sub-stream `subStream`; a length below 1 appends
// nothing. May throw (e.g. std::bad_alloc).
using SubStreamWriteFn = void (*)(void* user, int32_t subStream, const void* data, int32_t length);
// Delivers the next `length` bytes of sub-stream `subStream` into `dest`.
// Must deliver exactly `length` bytes or throw IOException.
using SubStreamReadFn = void (*)(void* user, int32_t subStream, void* dest, int32_t length);
// Optional, for owners that hold each sub-stream's bytes contiguously in
// memory: the unread bytes of `subStream` (*available of them, 0 for none or
// an unknown sub-stream) without consuming them; they stay valid and
// unchanged until the reading ends. Skipping consumes `length` of them,
// checked like a read (more than are left throws IOException).
using SubStreamViewFn = const uint8_t* (*)(void* user, int32_t subStream, int32_t* available);
using SubStreamSkipFn = void (*)(void* user, int32_t subStream, int32_t length);

struct SubStreamSink {
  SubStreamWriteFn write = nullptr;
  void* user = nullptr;
  void Write(int32_t subStream, const void* data, int32_t length) const {
    if (length > 0) write(user, subStream, data, length);
  }
  void WriteByte(int32_t subStream, uint8_t value) const { write(user, subStream, &value, 1); }
};

struct SubStreamSource {
  SubStreamReadFn read = nullptr;
  void* user = nullptr;
  SubStreamViewFn view = nullptr;  // both null for a source that only copies
  SubStreamSkipFn skip = nullptr;
  void Read(int32_t subStream, void* dest, int32_t length) const {
    if (length > 0) read(user, subStream, dest, length);
  }
  uint8_t ReadByte(int32_t subStream) const {
    uint8_t value;
    read(user, subStream, &value, 1);
    return value;
  }
};

// Statistics of a compressor, owned by its creator; every field starts at 0.
struct CoderStats {
  int64_t zeroGroups = 0;     // groups of 16 values coded as all zero (range coder)
  int64_t groups = 0;         // groups of up to 16 values coded (range coder)
  int64_t flaggedArrays = 0;  // rows coded with flag 1
  int64_t rawBytes = 0;       // 4 x count per row, both row types
  int64_t directValues = 0;   // non-zero values below 1024 through the symbol tree (range coder)
  int64_t reserved = 0;       // written by no coder
  int64_t escapedValues = 0;  // values of 1024 and more (range coder)
  int64_t valueSum = 0;       // sum of the non-zero values coded (range coder)
  int32_t maxValue = 0;       // largest recorded value minus one, compared as signed int32
  int32_t arrays = 0;         // rows coded
};

// Raises stats->maxValue to e when e is larger as a signed int32 (so e of
// 2^31 and more never raises it).
inline void RecordMaxValue(CoderStats* stats, uint32_t e) {
  if (stats && static_cast<int32_t>(e) > stats->maxValue) stats->maxValue = static_cast<int32_t>(e);
}

class CompressorInterface {
 public:
  // Writes out everything still buffered: the stream is complete only after
  // the compressor is deleted. A sink failure during that write propagates
  // (unless the compressor is being destroyed during stack unwinding, in
  // which case the output is simply incomplete).
  virtual ~CompressorInterface() noexcept(false) {}
  // Codes one transformed row (count values, flag 0 or 1) and updates the
  // statistics record.
  virtual void Compress(const uint32_t* values, int32_t count, int32_t flag) = 0;
};

class DecompressorInterface {
 public:
  virtual ~DecompressorInterface() {}
  // Decodes one row and undoes the whole transform with `predictor` (or
  // null), exactly as the writer used it; returns the row's flag. When
  // SupportsPredictor() is false, the decoder is called with a null
  // predictor and returns the unzigzagged values (signed) instead.
  virtual int32_t DecodeInt32(int32_t* out, const int32_t* predictor, uint32_t count) = 0;
  // The same for uint16 rows (sums modulo 65536). Every decoder of this
  // program decodes uint16 rows; none leaves the output untouched.
  virtual int32_t DecodeUInt16(uint16_t* out, const uint16_t* predictor, uint32_t count) = 0;
  virtual bool SupportsPredictor() = 0;
};

// Writes the id byte to sub-stream 0 and creates the coder for it; null for
// an unknown id. The two histograms (arrays of 256 uint64 owned by the
// caller, may be null) are used by the range coder only.
CompressorInterface* CreateCompressor(int32_t coderId, uint64_t* inputHistogram,
                                      uint64_t* outputHistogram, SubStreamWriteFn write,
                                      void* user, CoderStats* stats);
// Reads the id byte from sub-stream 0 and creates its decoder; null for an
// unknown id (the caller must not use the stream further). A source that
// also gives view and skip lets a decoder take its blocks in place instead
// of copying them.
DecompressorInterface* CreateDecompressor(SubStreamReadFn read, void* user, SubStreamViewFn view = nullptr,
                                          SubStreamSkipFn skip = nullptr);
// Null is ignored. Deleting a compressor writes its last blocks.
void DeleteCompressor(CompressorInterface* compressor);
void DeleteDecompressor(DecompressorInterface* decompressor);

// Row operations. A count above 1326 is a caller error on the writing side
// (FatalError) and a data error on the reading side (IOException
// "row too long", the count may come from a file).
void CompressArray32(CompressorInterface* compressor, const int32_t* values,
                     const int32_t* predictor, uint32_t count);
void CompressArray16(CompressorInterface* compressor, const uint16_t* values,
                     const uint16_t* predictor, uint32_t count);
int32_t DecompressArray32(DecompressorInterface* decompressor, int32_t* out,
                          const int32_t* predictor, uint32_t count);
int32_t DecompressArray16(DecompressorInterface* decompressor, uint16_t* out,
                          const uint16_t* predictor, uint32_t count);

// The transform. a and b are scratch rows of at least kScratchRowCount
// values; returns the flag (1: a holds the coded row, 0: b does).
int32_t DeltaTransform32(uint32_t* a, uint32_t* b, const int32_t* x, const int32_t* p, int32_t n);
int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n);

// Undoing the transform for decoders that recover the coded values t[]
// first; out may not alias t.
void UndoTransform32(int32_t* out, const uint32_t* t, const int32_t* p, int32_t n, int32_t flag);
void UndoTransform16(uint16_t* out, const uint32_t* t, const uint16_t* p, int32_t n, int32_t flag);

inline uint32_t Zigzag(int32_t d) {
  return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
}
inline int32_t Unzigzag(uint32_t t) {
  return static_cast<int32_t>((t >> 1) ^ (0u - (t & 1u)));
}

// Thrown by decoders on corrupt data; the text is the system's message.
[[noreturn]] inline void ThrowStreamError(const char* text) { throw IOException(text); }

// Constructors of the coders behind the ids, each in its own unit. The coder
// owns its copy of the sink or source.
CompressorInterface* NewRangeCompressor(const SubStreamSink& sink, CoderStats* stats,
                                        uint64_t* inputHistogram, uint64_t* outputHistogram);
DecompressorInterface* NewRangeDecompressor(const SubStreamSource& source);
CompressorInterface* NewFastCompressor(const SubStreamSink& sink, CoderStats* stats);
DecompressorInterface* NewFastDecompressor(const SubStreamSource& source);
CompressorInterface* NewFSECompressor(const SubStreamSink& sink, CoderStats* stats);
DecompressorInterface* NewFSEDecompressor(const SubStreamSource& source);

// Kernels of the transform: scalar references and vector forms that give
// identical results (rows, flags) for every input.
namespace scalar_kernels {
int32_t DeltaTransform32(uint32_t* a, uint32_t* b, const int32_t* x, const int32_t* p, int32_t n);
int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n);
}  // namespace scalar_kernels
namespace avx2_kernels {
int32_t DeltaTransform32(uint32_t* a, uint32_t* b, const int32_t* x, const int32_t* p, int32_t n);
int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n);
}  // namespace avx2_kernels
namespace avx512_kernels {
int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n);
}  // namespace avx512_kernels
