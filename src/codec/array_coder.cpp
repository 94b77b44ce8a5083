// Coder front-end: factory by coder id, the row operations and the scalar
// forms of the zigzag-delta transform. The format is described in
// array_coder.h.
#include "codec/array_coder.h"

#include <cstring>

#include "base/output.h"
#include "base/settings.h"

namespace scalar_kernels {

// Both candidate rows are built in one pass; the non-zero entries of each are
// counted as they are made.
int32_t DeltaTransform32(uint32_t* a, uint32_t* b, const int32_t* x, const int32_t* p, int32_t n) {
  // An empty or negative count writes neither row and gives flag 0.
  if (n <= 0) return 0;
  // Without a predictor only b is written, a is left untouched, and the flag is always 0.
  if (!p) {
    b[0] = Zigzag(x[0]);
    for (int32_t i = 1; i < n; ++i)
      b[i] = Zigzag(static_cast<int32_t>(static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(x[i - 1])));
    return 0;
  }
  // The first entry is shared by both rows and counted in both, so it never decides the choice
  // between them.
  uint32_t first = Zigzag(static_cast<int32_t>(static_cast<uint32_t>(x[0]) - static_cast<uint32_t>(p[0])));
  a[0] = b[0] = first;
  // A single value has no deltas to compare, so b is coded with flag 0.
  if (n <= 1) return 0;
  int32_t nonZeroA = first != 0, nonZeroB = first != 0;
  for (int32_t i = 1; i < n; ++i) {
    uint32_t dx = static_cast<uint32_t>(x[i]) - static_cast<uint32_t>(x[i - 1]);
    uint32_t dp = static_cast<uint32_t>(p[i]) - static_cast<uint32_t>(p[i - 1]);
    b[i] = Zigzag(static_cast<int32_t>(dx));
    a[i] = Zigzag(static_cast<int32_t>(dx - dp));
    nonZeroB += b[i] != 0;
    nonZeroA += a[i] != 0;
  }
  // Ties go to b: 3 non-zero entries in each row give flag 0.
  return nonZeroA < nonZeroB ? 1 : 0;
}

int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n) {
  if (n <= 0) return 0;
  if (!p) {
    b[0] = Zigzag(x[0]);
    // Widened uint16 values differ by at most 65535 either way, so plain int32 subtraction cannot
    // overflow.
    for (int32_t i = 1; i < n; ++i) b[i] = Zigzag(int32_t{x[i]} - int32_t{x[i - 1]});
    return 0;
  }
  uint32_t first = Zigzag(int32_t{x[0]} - int32_t{p[0]});
  a[0] = b[0] = first;
  if (n <= 1) return 0;
  int32_t nonZeroA = first != 0, nonZeroB = first != 0;
  for (int32_t i = 1; i < n; ++i) {
    int32_t dx = int32_t{x[i]} - int32_t{x[i - 1]};
    int32_t dp = int32_t{p[i]} - int32_t{p[i - 1]};
    b[i] = Zigzag(dx);
    // dx - dp lies within plus or minus 131070, which also fits int32 without wrapping.
    a[i] = Zigzag(dx - dp);
    nonZeroB += b[i] != 0;
    nonZeroA += a[i] != 0;
  }
  return nonZeroA < nonZeroB ? 1 : 0;
}

}  // namespace scalar_kernels

int32_t DeltaTransform32(uint32_t* a, uint32_t* b, const int32_t* x, const int32_t* p, int32_t n) {
  // Every 32-bit row goes to the AVX2 kernel; only the uint16 form has an AVX-512 choice.
  return avx2_kernels::DeltaTransform32(a, b, x, p, n);
}

int32_t DeltaTransform16(uint32_t* a, uint32_t* b, const uint16_t* x, const uint16_t* p, int32_t n) {
  // The AVX-512 kernel runs only when the setting is on and the processor supports it; both
  // kernels give the same rows and flag.
  if (UseAvx512()) return avx512_kernels::DeltaTransform16(a, b, x, p, n);
  return avx2_kernels::DeltaTransform16(a, b, x, p, n);
}

// The loops are split by the kind of delta so that each runs without a
// branch per value.
void UndoTransform32(int32_t* out, const uint32_t* t, const int32_t* p, int32_t n, int32_t flag) {
  if (n <= 0) return;
  // Sums are kept in uint32 so that they wrap exactly as the encoder's differences did; without a
  // predictor the start offset is 0.
  uint32_t prev = static_cast<uint32_t>(Unzigzag(t[0])) + (p ? static_cast<uint32_t>(p[0]) : 0u);
  out[0] = static_cast<int32_t>(prev);
  // The flag is honoured only when a predictor is given; with a null predictor both flags decode
  // as a plain running sum.
  if (p && flag != 0) {
    for (int32_t i = 1; i < n; ++i) {
      // Adds back the predictor's own step. Example: x = {5, 7}, p = {4, 4} codes A = {2, 4};
      // decoding gives 1 + 4 = 5, then 5 + 2 + 0 = 7.
      prev += static_cast<uint32_t>(Unzigzag(t[i])) + (static_cast<uint32_t>(p[i]) - static_cast<uint32_t>(p[i - 1]));
      out[i] = static_cast<int32_t>(prev);
    }
  } else {
    for (int32_t i = 1; i < n; ++i) {
      prev += static_cast<uint32_t>(Unzigzag(t[i]));
      out[i] = static_cast<int32_t>(prev);
    }
  }
}

void UndoTransform16(uint16_t* out, const uint32_t* t, const uint16_t* p, int32_t n, int32_t flag) {
  if (n <= 0) return;
  uint32_t prev = static_cast<uint32_t>(Unzigzag(t[0])) + (p ? p[0] : 0u);
  // Only the low 16 bits are stored, so the uint32 running sum may wrap freely and each output is
  // taken modulo 65536.
  out[0] = static_cast<uint16_t>(prev);
  if (p && flag != 0) {
    for (int32_t i = 1; i < n; ++i) {
      prev += static_cast<uint32_t>(Unzigzag(t[i])) + (static_cast<uint32_t>(p[i]) - static_cast<uint32_t>(p[i - 1]));
      out[i] = static_cast<uint16_t>(prev);
    }
  } else {
    for (int32_t i = 1; i < n; ++i) {
      prev += static_cast<uint32_t>(Unzigzag(t[i]));
      out[i] = static_cast<uint16_t>(prev);
    }
  }
}

CompressorInterface* CreateCompressor(int32_t coderId, uint64_t* inputHistogram,
                                      uint64_t* outputHistogram, SubStreamWriteFn write,
                                      void* user, CoderStats* stats) {
  // The id byte is written before the switch, so an unknown id still writes its byte and then
  // returns null.
  SubStreamSink sink{write, user};
  sink.WriteByte(0, static_cast<uint8_t>(coderId));
  switch (coderId) {
    case kRangeCoderId:
      return NewRangeCompressor(sink, stats, inputHistogram, outputHistogram);
    case kFastCoderId:
      return NewFastCompressor(sink, stats);
    case kFseCoderId:
      return NewFSECompressor(sink, stats);
    default:
      return nullptr;
  }
}

DecompressorInterface* CreateDecompressor(SubStreamReadFn read, void* user, SubStreamViewFn view,
                                          SubStreamSkipFn skip) {
  SubStreamSource source{read, user, view, skip};
  // Consumes the id byte from sub-stream 0; an id the switch does not know returns null.
  switch (source.ReadByte(0)) {
    case kRangeCoderId:
      return NewRangeDecompressor(source);
    case kFastCoderId:
      return NewFastDecompressor(source);
    case kFseCoderId:
      return NewFSEDecompressor(source);
    default:
      return nullptr;
  }
}

void DeleteCompressor(CompressorInterface* compressor) { delete compressor; }

void DeleteDecompressor(DecompressorInterface* decompressor) { delete decompressor; }

void CompressArray32(CompressorInterface* compressor, const int32_t* values,
                     const int32_t* predictor, uint32_t count) {
  // A count above kMaxRowCount ends the process through FatalError with no text.
  if (static_cast<int32_t>(count) > kMaxRowCount) FatalError(nullptr);
  // Both scratch rows are on the stack, aligned for the vector kernels, and hold kScratchRowCount
  // values each.
  alignas(32) uint32_t a[kScratchRowCount];
  alignas(32) uint32_t b[kScratchRowCount];
  int32_t n = static_cast<int32_t>(count);
  int32_t flag = DeltaTransform32(a, b, values, predictor, n);
  // Only the chosen row reaches the coder, together with the flag that tells the decoder how to
  // undo it.
  compressor->Compress(flag ? a : b, n, flag);
}

void CompressArray16(CompressorInterface* compressor, const uint16_t* values,
                     const uint16_t* predictor, uint32_t count) {
  if (static_cast<int32_t>(count) > kMaxRowCount) FatalError(nullptr);
  alignas(32) uint32_t a[kScratchRowCount];
  alignas(32) uint32_t b[kScratchRowCount];
  int32_t n = static_cast<int32_t>(count);
  int32_t flag = DeltaTransform16(a, b, values, predictor, n);
  compressor->Compress(flag ? a : b, n, flag);
}

// The count of a row being read may come from a file, so a bad one is a
// data error rather than the end of the process. A count of 2^31 and more
// is negative as an int32 and is refused as well.
static int32_t CheckedReadCount(uint32_t count) {
  if (count > static_cast<uint32_t>(kMaxRowCount)) ThrowStreamError("row too long");
  return static_cast<int32_t>(count);
}

int32_t DecompressArray32(DecompressorInterface* decompressor, int32_t* out,
                          const int32_t* predictor, uint32_t count) {
  int32_t n = CheckedReadCount(count);
  // A decoder with predictor support undoes the whole transform itself; the checked count n is
  // then used only for validation.
  if (decompressor->SupportsPredictor()) return decompressor->DecodeInt32(out, predictor, count);
  // A decoder without predictor support hands back the signed deltas; the
  // deltas are undone here.
  int32_t d[kScratchRowCount];
  // The decoder is given no predictor, and the flag it returns says whether the predictor's deltas
  // still have to be added back.
  int32_t flag = decompressor->DecodeInt32(d, nullptr, count);
  uint32_t t[kScratchRowCount];
  // The signed deltas are zigzagged again because UndoTransform32 takes coded values;
  // Unzigzag(Zigzag(d)) gives back d for every int32.
  for (int32_t i = 0; i < n; ++i) t[i] = Zigzag(d[i]);
  // The predictor is applied here, as the writer used it.
  UndoTransform32(out, t, predictor, n, flag);
  return flag;
}

int32_t DecompressArray16(DecompressorInterface* decompressor, uint16_t* out,
                          const uint16_t* predictor, uint32_t count) {
  int32_t n = CheckedReadCount(count);
  if (decompressor->SupportsPredictor()) return decompressor->DecodeUInt16(out, predictor, count);
  int32_t d[kScratchRowCount];
  int32_t flag = decompressor->DecodeInt32(d, nullptr, count);
  uint32_t t[kScratchRowCount];
  for (int32_t i = 0; i < n; ++i) t[i] = Zigzag(d[i]);
  // The rebuilt uint16 row is taken modulo 65536, matching the widened differences of the encoder.
  UndoTransform16(out, t, predictor, n, flag);
  return flag;
}
