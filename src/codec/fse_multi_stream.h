// FSE multi-stream coder (coder id 2 of the compressed array format).
//
// A transformed row is split into 24 byte sub-streams by role:
//
//   id      contents, per row
//   0       (coder id byte 2 once, written by CreateCompressor), then one
//           flag byte per row
//   1       one mask byte per group of 8 values: bit k set when value 8g+k is
//           non-zero; the last group's unused bits are 0
//   2..17   context streams: for each non-zero value v in row order the byte
//           e = v-1 when e < 255, else the escape byte 255; it goes to stream
//           2+c. Each row starts with c = 0; after each non-zero value
//           c = min(e, 15) (an escaped value sets c = 15)
//   18, 19  escaped e < 65535: 18 gets e & 255, 19 gets e >> 8;
//           e >= 65535: both get 255
//   20..23  e >= 65535 only: the four bytes of e, least significant first
//
// Every sub-stream is cut into blocks of 65,536 bytes (the last one 1..65,536)
// and each block is framed as (little-endian):
//
//   u32    raw size r
//   int32  coded size c
//   c > 1: c bytes of an FSE block (fse_block.h) restoring r bytes
//   c = 1: one byte, repeated r times
//   c <= 0: the r raw bytes
//
// A sub-stream that received no bytes has no block. The coder id byte at the
// start of sub-stream 0 precedes its first block header.
//
// Reading is bounded: a block header with r outside 1..65,536, c above the
// FSE bound, an FSE block that does not restore exactly r bytes, or a read
// past the last block of a sub-stream throws IOException "fse error".
#pragma once

#include <cstdint>
#include <memory>

#include "codec/array_coder.h"

constexpr int32_t kFseStreamBlockSize = 65536;

// Look-ahead of the context-byte chain: peek[k][c] is byte k after the read
// position of context stream 2+c (k < kContextPeek). Kept in step with the
// positions by the chain kernels below; a reader that moves a position in
// another way reloads it (LoadContextPeek).
constexpr int32_t kContextPeek = 6;
using ContextPeek = uint8_t[kContextPeek][16];

class FSECompressor : public CompressorInterface {
 public:
  FSECompressor(const SubStreamSink& sink, CoderStats* stats);
  ~FSECompressor() noexcept(false) override;
  void Compress(const uint32_t* values, int32_t count, int32_t flag) override;

 private:
  struct Buffer {
    int32_t fill = 0;
    uint8_t* data = nullptr;  // 65,536 bytes, 16-byte aligned, taken at the sub-stream's first byte
    int32_t id = 0;
  };

  // A block is written out as soon as it is full.
  void Append(int32_t s, uint8_t byte) {
    Buffer& b = buffers[s];
    if (!b.data) b.data = TakeBlockBuffer();
    b.data[b.fill++] = byte;
    if (b.fill == kFseStreamBlockSize) Flush(s);
  }
  // Appends `length` bytes, writing out each block as it fills.
  void AppendBytes(int32_t s, const uint8_t* bytes, int32_t length);
  static uint8_t* TakeBlockBuffer();
  void Flush(int32_t s);
  void FreeBuffers();
  // Codes the non-zero values of a row into sub-streams 2..23 (see Compress).
  void CodeValues(const uint32_t* values, const uint8_t* masks, int32_t n);
  // Moves the cursors of sub-streams 2..23 back into their fills.
  void SyncFills();
  // Sets the cursors from the fills and the room all blocks have left.
  void StartCursors();

  SubStreamSink sink;
  CoderStats* stats;
  Buffer buffers[kSubStreamCount];
  // While cursorsLive, the write position of each sub-stream 2..23 is its
  // cursor: in its block, or in its staging row for the sub-streams in
  // `stagedStreams` (bit s; no block yet, or a block too full for the row
  // being coded). `room` is the number of bytes every block written in place
  // can still take without filling up. The fills of 2..23 are stale then;
  // SyncFills appends the staged bytes and brings the fills back.
  uint8_t* cursors[kSubStreamCount] = {};
  int32_t room = 0;
  uint32_t stagedStreams = 0;
  bool cursorsLive = false;
  // Bytes of one row for sub-streams 2..23 whose block cannot take a whole
  // row's worth (no block yet, or too close to full); appended after the row.
  uint8_t staged[kSubStreamCount - 2][kMaxRowCount];
};

class FSEDecompressor : public DecompressorInterface {
 public:
  explicit FSEDecompressor(const SubStreamSource& source);
  ~FSEDecompressor() override;
  int32_t DecodeInt32(int32_t* out, const int32_t* predictor, uint32_t count) override;
  int32_t DecodeUInt16(uint16_t* out, const uint16_t* predictor, uint32_t count) override;
  bool SupportsPredictor() override { return true; }

 private:
  struct Buffer {
    int32_t limit = kFseStreamBlockSize;  // raw size of the current block (65,536 before the first)
    uint8_t* data = nullptr;              // a block buffer, taken at the sub-stream's first block
    int32_t id = 0;
  };

  // Read positions are pointers (not indices) in arrays of their own, so
  // that the rows being written cannot alias them and the next byte of a
  // context stream is one indexed load away. Before its first block a
  // sub-stream points at an empty stretch of zero bytes.
  uint8_t ReadByte(int32_t s) {
    if (cursors[s] == ends[s]) FetchBlock(s);
    return *cursors[s]++;
  }
  void FetchBlock(int32_t s);
  void FetchFirstBlocks();
  const uint8_t* Take(int32_t s, int32_t n, uint8_t* copy);
  // Makes the block just restored in buffers[s] the current one.
  void SettleBlock(int32_t s, uint32_t raw);
  // Decodes one row of count n and undoes the transform; returns the flag.
  template <typename T>
  int32_t DecodeRow(T* out, const T* predictor, int32_t n);
  // Reads the coded values of the row's non-zero positions (bitmap `masks`,
  // `words` 64-bit words, n values, count of them non-zero) from
  // sub-streams 2..23 and writes their unzigzagged differences there.
  // Checked: through ReadByte, which fetches blocks and rejects what is
  // missing; the other values of out stay as they are. Unchecked: no block
  // end is looked at (see DecodeRow); writes the whole row, zeros included,
  // and for uint16 rows also undoes the transform with p and doubleDelta.
  template <typename T, bool Checked>
  void DecodeNonZero(T* out, const uint8_t* masks, int32_t words, int32_t n, int32_t count, const T* p,
                     bool doubleDelta);

  const uint8_t* cursors[kSubStreamCount];  // next byte of the current block of each sub-stream
  const uint8_t* ends[kSubStreamCount];     // past the current block; cursor == end: fetch the next
  alignas(16) ContextPeek peek;             // the bytes after the positions of sub-streams 2..17
  // The context bytes of a row's non-zero values in row order, as read by
  // the unchecked chain; room for vector loads past the last.
  alignas(32) uint8_t contextBytes[kMaxRowCount + 16] = {};
  SubStreamSource source;
  Buffer buffers[kSubStreamCount];
  bool started = false;  // a block has been asked for (the first blocks are taken then)
};

// Undoing the delta transform of a row whose unzigzagged differences d are in
// x (array_coder.h): x[i] = d[0] + ... + d[i] + base[i] with base[i] = p[i]
// when doubleDelta, else p[0] (0 without a predictor), modulo the width of
// the values. Scalar references and AVX2 forms, equal for every input.
namespace scalar_kernels {
void PrefixSumRow16(uint16_t* x, const uint16_t* p, int32_t n, bool doubleDelta);
void PrefixSumRow32(uint32_t* x, const uint32_t* p, int32_t n, bool doubleDelta);
}  // namespace scalar_kernels
namespace avx2_kernels {
void PrefixSumRow16(uint16_t* x, const uint16_t* p, int32_t n, bool doubleDelta);
void PrefixSumRow32(uint32_t* x, const uint32_t* p, int32_t n, bool doubleDelta);
}  // namespace avx2_kernels

// The context-byte chain of one row: reads `count` bytes, starting in
// context 0, each from the context stream the byte before it chose
// (c = min(e, 15)), into e[0..count-1], and advances cursors[0..15] (those of
// sub-streams 2..17) past them. No block end is looked at: every cursor must
// have count + kContextPeek readable bytes after it, and e room for
// count + 15 bytes (the AVX2 form stores each byte as a vector of 16
// copies). On entry and on return peek holds the kContextPeek bytes after
// each cursor. The AVX2 form keeps the look-ahead in vector registers, so
// that the chain from one byte to the next is a byte shuffle and a minimum,
// and the positions are reached off it.
namespace scalar_kernels {
void DecodeContextChain(uint8_t* e, int32_t count, const uint8_t** cursors, ContextPeek& peek);
}
namespace avx2_kernels {
void DecodeContextChain(uint8_t* e, int32_t count, const uint8_t** cursors, ContextPeek& peek);
}
// A row from its context bytes: the k-th non-zero value of the row (the k-th
// set bit of the group masks, masks[g] bit i for value 8g+i) comes from
// e[k]: e when e < 255; for e = 255 the next bytes lo, hi of sub-streams 18
// and 19 give lo + 256 hi, and when both are 255 the next bytes of
// sub-streams 20..23 give a 32-bit value, least significant first. Its
// difference is Unzigzag(value + 1), the row's other differences are 0.
// ExpandRow16 writes them to out[0..n-1] and undoes the transform there, as
// PrefixSumRow16(out, p, n, doubleDelta) would; it stores nothing past
// out[n-1] and advances escapes[0..5] (the cursors of sub-streams 18..23).
// Unchecked like the chain: each escape cursor must have count + 16
// readable bytes after it, and e count + 16. The AVX2 form
// converts 16 bytes at a time (escape bytes spread over their lanes by
// shuffles, a chunk with a 32-bit escape in scalar) and sums them up; each
// group of 8 values of the row is then the running sum at the ranks of its
// lanes, one shuffle chosen by the group's mask byte.
namespace scalar_kernels {
void ExpandRow16(uint16_t* out, int32_t n, const uint8_t* masks, const uint8_t* e, int32_t count,
                 const uint8_t** escapes, const uint16_t* p, bool doubleDelta);
}
namespace avx2_kernels {
void ExpandRow16(uint16_t* out, int32_t n, const uint8_t* masks, const uint8_t* e, int32_t count,
                 const uint8_t** escapes, const uint16_t* p, bool doubleDelta);
}

// The mask bitmap of a row of n > 0 values from its ceil(n / 8) mask bytes
// at `from`: masks gets whole 64-bit words, the bits of values past n
// cleared; returns the number of set bits (the row's non-zero values). The
// AVX2 form reads whole words from `from` (up to 7 bytes past the mask
// bytes, which must be readable; `from` may be masks itself) and counts
// with popcnt.
namespace scalar_kernels {
int32_t TakeRowMasks(uint8_t* masks, const uint8_t* from, int32_t n);
}
namespace avx2_kernels {
int32_t TakeRowMasks(uint8_t* masks, const uint8_t* from, int32_t n);
}

// Fills peek from the cursors (kContextPeek readable bytes after each).
void LoadContextPeek(ContextPeek& peek, const uint8_t* const* cursors);

// The coded values of a row of n values (`values`, group mask bytes `masks`
// as NonZeroGroupMasks writes them): for each non-zero v in row order,
// e = v - 1 goes to the context streams and, when escaped, to sub-streams
// 18..23 as described at the top. cursors[0..21] are the write positions of
// sub-streams 2..23, each with room for n bytes, advanced past the bytes
// written; nothing else is stored through them. Returns the largest escaped
// e taken as an int32 (what RecordMaxValue keeps), 0 without escapes.
// The AVX2 form reads the mask bytes 32 at a time: masks must be readable
// up to a whole number of 32 bytes (kRowMaskBytes for any row; what lies
// past the row's mask bytes is not looked at).
// The scalar reference goes value by value through the cursors. The AVX2
// form first turns the row's groups with a non-zero value into the bytes
// min(e, 255) in row order (subtract, minimum, pack, and a byte shuffle
// chosen by the mask byte that moves the non-zero lanes together) and the
// escaped e into a list the same way; writes the escapes from the list;
// makes the contexts min(previous byte, 15) 16 at a time; then scatters
// each byte to its context's position, which is the position at the batch
// start plus the count of bytes that context took in the batch: the counts
// are the 16 byte lanes of one register (lane c: context c), so no
// position is stored and loaded again from value to value. A batch has at
// most 255 values, the width of a count lane; the positions move by the
// counts at its end.
constexpr int32_t kRowMaskBytes = ((kMaxRowCount + 7) / 8 + 31) / 32 * 32;
namespace scalar_kernels {
int32_t CodeRowValues(uint8_t** cursors, const uint32_t* values, const uint8_t* masks, int32_t n);
}
namespace avx2_kernels {
int32_t CodeRowValues(uint8_t** cursors, const uint32_t* values, const uint8_t* masks, int32_t n);
}

// Group masks of a row: mask[g] has bit k set when v[8g+k] != 0 (the last
// group covers only the remaining values). Scalar reference and AVX2 form.
namespace scalar_kernels {
void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n);
}
namespace avx2_kernels {
void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n);
}
