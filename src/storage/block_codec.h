// The 32-value block codec: a byte-aligned variable-width format for uint16
// and int32 rows. The format carries no count and no length; the reader
// must know the count.
//
// A coded row of `count` values is floor(count / 32) full blocks followed by
// the remaining values as tail groups of 8 (the last one 1..7 values).
//
// Full block: one header byte, 2 bits of mode per 8-value group (group 0 in
// bits 0-1 ... group 3 in bits 6-7), then the groups' data in order. Mode by
// the group's largest value m:
//   mode  uint16 rows                       int32 rows (signed compare)
//   0     m = 0, no data (8 zeros)          m = 0, no data
//   1     m <= 255: 8 bytes                 m <= 255: 8 low bytes
//   2     m <= 4095: 12 bytes, 12-bit pack  m <= 65535: 16 bytes, 8 x u16 LE
//   3     16 bytes, 8 x u16 LE              32 bytes, 8 x i32 LE
// 12-bit pack: value k in bits 12k..12k+11 of a 96-bit little-endian number.
//
// Tail group of k values: one mode byte, then k values.
//   uint16: 1 = one byte each (all <= 255), else 3 = two bytes each;
//           reading: 1 bytes, anything else 2-byte values.
//   int32:  bit 0 = some value 256..65535, bit 1 = some value >= 65536;
//           0 bytes, 1 two bytes, 2 or 3 four bytes (reading: other = 4).
// Tail groups never use the zero mode or 12-bit packing.
//
// 24-bit variant (read only): full-block modes 0 zeros, 1 bytes, 2 two
// bytes, 3 three bytes each; tail mode 0 bytes, 1 two bytes, other three.
//
// Worst cases: uint16 2*count + blocks + tail groups bytes; int32 5*count.
//
// Every function exists twice with the same arguments: a scalar reference
// (namespace scalar_kernels, block_codec.cpp) and an AVX2 form (namespace
// avx2_kernels, block_codec_avx2.cpp). The unqualified names run the AVX2
// form. Both forms write the same bytes and values, write nothing past the
// returned position (encoders) or past `count` values (decoders), and read
// no byte past the coded row.
#pragma once

#include <cstdint>

#define QUANDREL_BLOCK_CODEC_DECLARATIONS                                          \
  uint8_t* EncodeU16Blocks(uint8_t* out, const uint16_t* row, int32_t count);       \
  uint8_t* EncodeInt32Blocks(uint8_t* out, const int32_t* row, int32_t count);      \
  const uint8_t* DecodeU16Blocks(uint16_t* out, int32_t count, const uint8_t* in);  \
  const uint8_t* DecodeInt32Blocks(int32_t* out, int32_t count, const uint8_t* in); \
  void DecodeU24Blocks(int32_t* out, int32_t count, const uint8_t* in);

namespace scalar_kernels {
QUANDREL_BLOCK_CODEC_DECLARATIONS
}
namespace avx2_kernels {
QUANDREL_BLOCK_CODEC_DECLARATIONS
}
QUANDREL_BLOCK_CODEC_DECLARATIONS

// DecodeU16Blocks for a coded row followed by readable bytes up to
// MaxU16BlockBytes(count) from `in` (no row, however coded, passes that
// bound): the AVX2 form then decodes the groups of a full block two at a
// time without a branch per group, loading 16 bytes at each group start
// (the group offsets come from a table by header), and the tail groups of 8
// likewise. Same values and position as DecodeU16Blocks; the scalar
// reference is DecodeU16Blocks.
//
// EncodeU16Blocks into a buffer writable up to MaxU16BlockBytes(count) from
// `out`: the AVX2 form then stores 16 bytes per group of 8 without a branch
// per group. The bytes up to the returned position and the position are
// those of EncodeU16Blocks (its scalar reference); the bytes from there up
// to the bound are left undefined.
namespace avx2_kernels {
const uint8_t* DecodeU16BlocksPadded(uint16_t* out, int32_t count, const uint8_t* in);
uint8_t* EncodeU16BlocksPadded(uint8_t* out, const uint16_t* row, int32_t count);
}
const uint8_t* DecodeU16BlocksPadded(uint16_t* out, int32_t count, const uint8_t* in);
uint8_t* EncodeU16BlocksPadded(uint8_t* out, const uint16_t* row, int32_t count);

// Bytes that a coded row of `count` values takes at most.
inline int64_t MaxU16BlockBytes(int32_t count) {
  return 2LL * count + count / 32 + (count % 32 + 7) / 8;
}
inline int64_t MaxInt32BlockBytes(int32_t count) { return 5LL * count; }
