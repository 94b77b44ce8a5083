// Sparse zero-suppression codecs for integer rows: bit masks of the
// non-zero positions plus the non-zero values packed in row order. The row
// length is known to both sides; nothing carries a header beyond what is
// listed here. All data is native little-endian.
//
// 32-bit packed row (EncodeNonZero32 / DecodeNonZero32), two areas:
//   masks:  one uint16 per group of 16 values, bit k set when value 16g + k
//           is non-zero; a last partial group (count mod 16 values) exists
//           only when count mod 16 > 0.
//   values: the non-zero int32 values in row order.
//
// 16-bit packed row (EncodeSparse16 / DecodeSparse16), one area:
//   masks   4 x ceil(count / 32) bytes: one uint32 per group of 32 values,
//           bit k set when value 32g + k is non-zero.
//   marker  int32: -1 when the values follow as plain int16; otherwise the
//           number n of non-zero values, the values following in split form.
//   values  2n bytes (plain) or the split size.
//
// Split form of n int16 values (SplitSmallValues / JoinSmallValues): per full
// group of 16 values a uint16 mask (bit k set when value k, read as unsigned,
// is 256 or more), then the low byte of every value below 256 in order, then
// every value of 256 or more as an int16 in order (18 + k bytes for k large
// values); the last n mod 16 values follow as plain int16s. No alignment.
// The split form is stored only when it is shorter than 2n bytes.
//
// The mask encoders/decoders exist as a scalar reference (namespace
// scalar_kernels, sparse_codecs.cpp), an AVX2 form (avx2_kernels,
// sparse_codecs_avx2.cpp) and, for the 32-bit codec, an AVX-512 form
// (avx512_kernels, sparse_codecs_avx512.cpp); all write identical output.
// The unqualified names pick the widest form the processor and the
// avx512Enabled setting allow. No form reads or writes past the row, the
// packed values or the masks (mask bits beyond count are ignored).
#pragma once

#include <cstdint>

#define QUANDREL_SPARSE_KERNEL_DECLARATIONS                                                            \
  int32_t EncodeNonZero32(int32_t* valuesOut, uint16_t* masksOut, const int32_t* row, int32_t count); \
  void DecodeNonZero32(int32_t* rowOut, const int32_t* values, const uint16_t* masks, int32_t count);  \
  int32_t EncodeNonZero16(int16_t* valuesOut, uint32_t* masksOut, const int16_t* row, int32_t count); \
  void DecodeNonZero16(int16_t* rowOut, const int16_t* values, const uint32_t* masks, int32_t count);

namespace scalar_kernels {
QUANDREL_SPARSE_KERNEL_DECLARATIONS
}
namespace avx2_kernels {
QUANDREL_SPARSE_KERNEL_DECLARATIONS
}
namespace avx512_kernels {
int32_t EncodeNonZero32(int32_t* valuesOut, uint16_t* masksOut, const int32_t* row, int32_t count);
void DecodeNonZero32(int32_t* rowOut, const int32_t* values, const uint16_t* masks, int32_t count);
}
QUANDREL_SPARSE_KERNEL_DECLARATIONS

// Number of set mask bits that lie inside a row of `count` values.
int32_t CountMaskBits32(const uint16_t* masks, int32_t count);
int32_t CountMaskBits16(const uint32_t* masks, int32_t count);

// Split form of n values; returns the end of the written bytes. At most
// 34 x (n / 16) + 2 x (n mod 16) bytes are written.
uint8_t* SplitSmallValues(uint8_t* out, const int16_t* values, int32_t n);
// Reads the split form of n values from [in, inEnd); returns the end of what
// was read, or null when the data runs past inEnd.
const uint8_t* JoinSmallValues(int16_t* out, int32_t n, const uint8_t* in, const uint8_t* inEnd);

// Bytes EncodeSparse16 writes at most for a row of `count` values.
inline int64_t MaxSparse16Bytes(int32_t count) { return 4LL * ((count + 31) / 32) + 4 + 2LL * count; }

// Encodes a 16-bit row; returns the end of the written data.
uint8_t* EncodeSparse16(uint8_t* out, const int16_t* row, int32_t count);
// Decodes a 16-bit row from the `inputSize` bytes at `in`; returns the end of
// what was read, or null (row contents unspecified) when the area is too short
// or its marker disagrees with the masks.
const uint8_t* DecodeSparse16(int16_t* rowOut, int32_t count, const uint8_t* in, int64_t inputSize);

// output[pair.destination] := (source[pair.source] != 0) for each pair in order.
struct IndexPair {
  int32_t destination;
  int32_t source;
};
void MarkNonZero(const IndexPair* pairs, int32_t count, const int32_t* source, int16_t* output);

// Debug statistics: counts the row's values into process-wide counters
// (zero, small 0..255, medium 256..4095, large 4096 and more) and prints the
// shares "%.2f%% %.2f%% %.2f%% %.2f%% %.2f%%\n" each time the total reaches a
// multiple of 100,000,000, then starts over.
void PrintValueStats(const uint16_t* row, int32_t count);
// Sets the print interval (tests) and the counters to 0.
void ResetValueStats(int64_t printInterval = 100000000);
