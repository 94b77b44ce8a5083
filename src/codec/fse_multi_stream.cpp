// FSE multi-stream coder; the sub-stream roles and block framing are
// described in fse_multi_stream.h.
#include "codec/fse_multi_stream.h"

#include <tbb/scalable_allocator.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "codec/fse_block.h"

namespace {

// The differences of a row from its context bytes (see ExpandRow16) for
// either row width (T truncates the unzigzagged value).
template <typename T>
void ExpandNonZero(T* out, int32_t n, const uint8_t* masks, const uint8_t* e, int32_t count,
                   const uint8_t** escapes) {
  memset(out, 0, sizeof(T) * static_cast<size_t>(n > 0 ? n : 0));
  const uint8_t* low = escapes[0];
  const uint8_t* high = escapes[1];
  int32_t k = 0;
  for (int32_t g = 0; 8 * g < n && k < count; ++g) {
    for (uint32_t bits = masks[g]; bits != 0 && k < count; bits &= bits - 1) {
      const uint32_t byte = e[k++];
      uint32_t value = byte;
      if (byte == 255) {
        const uint32_t lo = *low++, hi = *high++;
        value = lo + 256 * hi;
        if (value == 65535) {
          value = 0;
          for (int32_t j = 0; j < 4; ++j) value |= uint32_t{*escapes[2 + j]++} << (8 * j);
        }
      }
      out[8 * g + __builtin_ctz(bits)] = static_cast<T>(Unzigzag(value + 1));
    }
  }
  escapes[0] = low;
  escapes[1] = high;
}

}  // namespace

namespace scalar_kernels {

void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n) {
  for (int32_t base = 0, g = 0; base < n; base += 8, ++g) {
    int32_t len = n - base < 8 ? n - base : 8;
    uint32_t m = 0;
    for (int32_t k = 0; k < len; ++k) m |= uint32_t{v[base + k] != 0} << k;
    masks[g] = static_cast<uint8_t>(m);
  }
}

namespace {

// Running sum of x plus the base (p[i] when doubleDelta, else p[0], or 0
// without a predictor), modulo the width of T.
template <typename T>
void PrefixSumRow(T* x, const T* p, int32_t n, bool doubleDelta) {
  if (n <= 0) return;
  const uint32_t first = p ? p[0] : 0u;
  uint32_t sum = 0;
  for (int32_t i = 0; i < n; ++i) {
    sum += x[i];
    x[i] = static_cast<T>(sum + (doubleDelta ? static_cast<uint32_t>(p[i]) : first));
  }
}

}  // namespace

void PrefixSumRow16(uint16_t* x, const uint16_t* p, int32_t n, bool doubleDelta) {
  PrefixSumRow(x, p, n, doubleDelta);
}

void PrefixSumRow32(uint32_t* x, const uint32_t* p, int32_t n, bool doubleDelta) {
  PrefixSumRow(x, p, n, doubleDelta);
}

int32_t TakeRowMasks(uint8_t* masks, const uint8_t* from, int32_t n) {
  const int32_t groups = (n + 7) / 8;
  const int32_t words = (groups + 7) / 8;
  int32_t count = 0;
  for (int32_t g = 0; g < 8 * words; ++g) {
    uint32_t bits = g < groups ? from[g] : 0u;
    if (8 * g + 8 > n) bits &= 8 * g < n ? (1u << (n - 8 * g)) - 1 : 0u;
    masks[g] = static_cast<uint8_t>(bits);
    for (; bits != 0; bits &= bits - 1) ++count;
  }
  return count;
}

void DecodeContextChain(uint8_t* e, int32_t count, const uint8_t** cursors, ContextPeek& peek) {
  uint32_t c = 0;
  for (int32_t j = 0; j < count; ++j) {
    const uint32_t byte = *cursors[c]++;
    e[j] = static_cast<uint8_t>(byte);
    c = byte < 15 ? byte : 15;
  }
  LoadContextPeek(peek, cursors);
}

void ExpandRow16(uint16_t* out, int32_t n, const uint8_t* masks, const uint8_t* e, int32_t count,
                 const uint8_t** escapes, const uint16_t* p, bool doubleDelta) {
  ExpandNonZero(out, n, masks, e, count, escapes);
  PrefixSumRow16(out, p, n, doubleDelta);
}

int32_t CodeRowValues(uint8_t** cursors, const uint32_t* values, const uint8_t* masks, int32_t n) {
  int32_t maxEscaped = 0;
  uint32_t context = 0;
  for (int32_t g = 0; 8 * g < n; ++g) {
    for (uint32_t bits = masks[g]; bits != 0; bits &= bits - 1) {
      const uint32_t e = values[8 * g + __builtin_ctz(bits)] - 1;
      uint8_t*& c = cursors[context];
      if (e < 255) {
        *c++ = static_cast<uint8_t>(e);
        context = e < 15 ? e : 15;
        continue;
      }
      *c++ = 255;
      context = 15;
      if (static_cast<int32_t>(e) > maxEscaped) maxEscaped = static_cast<int32_t>(e);
      if (e < 65535) {
        *cursors[16]++ = static_cast<uint8_t>(e & 255);
        *cursors[17]++ = static_cast<uint8_t>(e >> 8);
      } else {
        *cursors[16]++ = 255;
        *cursors[17]++ = 255;
        for (int32_t k = 0; k < 4; ++k) *cursors[18 + k]++ = static_cast<uint8_t>(e >> (8 * k));
      }
    }
  }
  return maxEscaped;
}

}  // namespace scalar_kernels

void LoadContextPeek(ContextPeek& peek, const uint8_t* const* cursors) {
  for (int32_t c = 0; c < 16; ++c)
    for (int32_t k = 0; k < kContextPeek; ++k) peek[k][c] = cursors[c][k];
}

namespace {

// Block buffers of the coders, taken when a sub-stream first needs one: a
// block of 65,536 bytes followed by kBlockPadding bytes that a row decoding
// without bounds checks may read (and then discard) past the block's end. Coders come and go with every stream read or written, so each
// thread keeps up to kIdleBlockBuffers released buffers for the next coder
// instead of going back to the allocator; the list is freed with the thread.
constexpr size_t kIdleBlockBuffers = 24;
// A row reads at most one byte per non-zero value from each sub-stream; the
// unchecked reads look up to 16 bytes beyond that.
constexpr size_t kBlockPadding = (kMaxRowCount + 63) / 64 * 64;
static_assert(kBlockPadding >= kMaxRowCount + kContextPeek && kBlockPadding >= kMaxRowCount + 16);
constexpr size_t kBlockBufferSize = kFseStreamBlockSize + kBlockPadding;

// Where the read position of a sub-stream without a block points: an empty
// block followed by zero padding.
alignas(64) const uint8_t kNoBlock[kBlockPadding] = {};

struct IdleBlockBuffers {
  std::vector<uint8_t*> buffers;
  ~IdleBlockBuffers() {
    for (uint8_t* b : buffers) scalable_aligned_free(b);
  }
};
thread_local IdleBlockBuffers idleBlockBuffers;

uint8_t* AllocateBlockBuffer() {
  std::vector<uint8_t*>& idle = idleBlockBuffers.buffers;
  if (!idle.empty()) {
    uint8_t* b = idle.back();
    idle.pop_back();
    return b;
  }
  void* p = scalable_aligned_malloc(kBlockBufferSize, 16);
  if (!p) throw std::bad_alloc();
  memset(static_cast<uint8_t*>(p) + kFseStreamBlockSize, 0, kBlockPadding);
  return static_cast<uint8_t*>(p);
}

void ReleaseBlockBuffer(uint8_t* b) {
  if (!b) return;
  std::vector<uint8_t*>& idle = idleBlockBuffers.buffers;
  if (idle.size() < kIdleBlockBuffers) {
    try {
      idle.push_back(b);
      return;
    } catch (...) {
      // No room in the list: the buffer goes back to the allocator.
    }
  }
  scalable_aligned_free(b);
}

// The coded form of one block on its way to or from a sub-stream (up to the
// FSE bound); one per thread, used only within one call.
uint8_t* CodedBlockScratch() {
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (!scratch) scratch.reset(new uint8_t[FseCompressBound(kFseStreamBlockSize)]);
  return scratch.get();
}

[[noreturn]] void ThrowFseError() { ThrowStreamError("fse error"); }

}  // namespace

FSECompressor::FSECompressor(const SubStreamSink& sink, CoderStats* stats) : sink(sink), stats(stats) {
  for (int32_t s = 0; s < kSubStreamCount; ++s) buffers[s].id = s;
}

uint8_t* FSECompressor::TakeBlockBuffer() { return AllocateBlockBuffer(); }

FSECompressor::~FSECompressor() noexcept(false) {
  // A failing sink during stack unwinding cannot be reported; the stream is
  // then incomplete, which the owner already knows from the first error.
  bool unwinding = std::uncaught_exceptions() > 0;
  try {
    SyncFills();
    for (int32_t s = 0; s < kSubStreamCount; ++s)
      if (buffers[s].fill > 0) Flush(s);
  } catch (...) {
    FreeBuffers();
    if (!unwinding) throw;
    return;
  }
  FreeBuffers();
}

void FSECompressor::FreeBuffers() {
  for (Buffer& b : buffers) {
    ReleaseBlockBuffer(b.data);
    b.data = nullptr;
  }
}

void FSECompressor::Flush(int32_t s) {
  Buffer& b = buffers[s];
  if (b.fill <= 0) return;
  size_t bound = FseCompressBound(kFseStreamBlockSize);
  uint8_t* out = CodedBlockScratch();
  size_t result = FseCompress(out, bound, b.data, static_cast<size_t>(b.fill));
  int32_t coded = FseIsError(result) ? 0 : static_cast<int32_t>(result);
  uint32_t raw = static_cast<uint32_t>(b.fill);
  uint8_t header[8];
  memcpy(header, &raw, 4);
  memcpy(header + 4, &coded, 4);
  sink.Write(s, header, 8);
  if (coded > 1)
    sink.Write(s, out, coded);
  else if (coded == 1)
    sink.Write(s, b.data, 1);
  else
    sink.Write(s, b.data, b.fill);
  b.fill = 0;
}

void FSECompressor::AppendBytes(int32_t s, const uint8_t* bytes, int32_t length) {
  while (length > 0) {
    Buffer& b = buffers[s];
    if (!b.data) b.data = TakeBlockBuffer();
    const int32_t room = kFseStreamBlockSize - b.fill;
    const int32_t chunk = length < room ? length : room;
    memcpy(b.data + b.fill, bytes, static_cast<size_t>(chunk));
    b.fill += chunk;
    bytes += chunk;
    length -= chunk;
    if (b.fill == kFseStreamBlockSize) Flush(s);
  }
}

// The row's non-zero values are found through its group mask bytes (bit k
// of byte g: value 8g+k is non-zero). A row gives each of sub-streams
// 2..23 at most one byte per value, so a block with room for n more bytes
// (and one to spare: a block is written out only once it is full) takes the
// row's bytes in place; the others get them staged and appended after the
// row. Each sub-stream receives its bytes in row order either way.
//
// The write positions of sub-streams 2..23 stay in `cursors` from row to
// row: a row of n <= room values goes straight through them, and only the
// sub-streams without a block yet are looked at afterwards. A longer row
// (or the first) brings the fills up to date and decides block by block.
void FSECompressor::Compress(const uint32_t* values, int32_t count, int32_t flag) {
  Append(0, static_cast<uint8_t>(flag));
  alignas(32) uint8_t masks[kRowMaskBytes];
  const int32_t n = count < 0 ? 0 : count;
  const int32_t groups = (n + 7) / 8;
  avx2_kernels::NonZeroGroupMasks(masks, values, n);
  AppendBytes(1, masks, groups);
  if (!cursorsLive || n > room) {
    SyncFills();
    StartCursors();
  }
  if (n > room) {
    // Some block is too close to full for the whole row: the row's bytes for
    // those blocks are staged and appended, which writes out each block as
    // it fills.
    SyncFills();
    stagedStreams = 0;
    for (int32_t s = 2; s < kSubStreamCount; ++s) {
      Buffer& b = buffers[s];
      if (b.data && b.fill + n < kFseStreamBlockSize) {
        cursors[s] = b.data + b.fill;
      } else {
        cursors[s] = staged[s - 2];
        stagedStreams |= 1u << s;
      }
    }
    room = n;
    cursorsLive = true;
  }
  CodeValues(values, masks, n);
  if (stats) {
    stats->arrays += 1;
    stats->rawBytes += 4 * int64_t{n};
    if (flag != 0) stats->flaggedArrays += 1;
  }
}

// Codes the values through the live cursors (room for n bytes in every
// block written in place); when a sub-stream of `stagedStreams` received
// bytes, they are appended (a sub-stream without a block takes one here and
// writes in place from the next row on).
void FSECompressor::CodeValues(const uint32_t* values, const uint8_t* masks, int32_t n) {
  const int32_t maxEscaped = avx2_kernels::CodeRowValues(cursors + 2, values, masks, n);
  RecordMaxValue(stats, static_cast<uint32_t>(maxEscaped));
  room -= n;
  for (uint32_t pending = stagedStreams; pending != 0; pending &= pending - 1) {
    const int32_t s = __builtin_ctz(pending);
    if (cursors[s] != staged[s - 2]) {
      // Staged bytes: appended (a sub-stream without a block takes one),
      // then the cursors start again from the fills.
      SyncFills();
      StartCursors();
      return;
    }
  }
}

void FSECompressor::SyncFills() {
  if (!cursorsLive) return;
  cursorsLive = false;
  for (int32_t s = 2; s < kSubStreamCount; ++s)
    if (!(stagedStreams >> s & 1)) buffers[s].fill = static_cast<int32_t>(cursors[s] - buffers[s].data);
  for (uint32_t pending = stagedStreams; pending != 0; pending &= pending - 1) {
    const int32_t s = __builtin_ctz(pending);
    const int32_t length = static_cast<int32_t>(cursors[s] - staged[s - 2]);
    if (length > 0) AppendBytes(s, staged[s - 2], length);
  }
}

void FSECompressor::StartCursors() {
  room = kFseStreamBlockSize - 1;
  stagedStreams = 0;
  for (int32_t s = 2; s < kSubStreamCount; ++s) {
    Buffer& b = buffers[s];
    if (b.data) {
      cursors[s] = b.data + b.fill;
      const int32_t left = kFseStreamBlockSize - 1 - b.fill;
      room = left < room ? left : room;
    } else {
      cursors[s] = staged[s - 2];
      stagedStreams |= 1u << s;
    }
  }
  cursorsLive = true;
}

CompressorInterface* NewFSECompressor(const SubStreamSink& sink, CoderStats* stats) {
  return new FSECompressor(sink, stats);
}

FSEDecompressor::FSEDecompressor(const SubStreamSource& source) : source(source) {
  for (int32_t s = 0; s < kSubStreamCount; ++s) {
    buffers[s].id = s;
    cursors[s] = kNoBlock;
    ends[s] = kNoBlock;
  }
  LoadContextPeek(peek, cursors + 2);
}

FSEDecompressor::~FSEDecompressor() {
  for (Buffer& b : buffers) ReleaseBlockBuffer(b.data);
}

// The next n bytes of sub-stream s: in place when the source shows that
// many, else copied into `copy` (room for n) by a read, which throws when
// the sub-stream has fewer.
const uint8_t* FSEDecompressor::Take(int32_t s, int32_t n, uint8_t* copy) {
  if (source.view) {
    int32_t available = 0;
    const uint8_t* bytes = source.view(source.user, s, &available);
    if (available >= n) {
      source.skip(source.user, s, n);
      return bytes;
    }
  }
  source.Read(s, copy, n);
  return copy;
}

void FSEDecompressor::SettleBlock(int32_t s, uint32_t raw) {
  Buffer& b = buffers[s];
  cursors[s] = b.data;
  ends[s] = b.data + raw;
  b.limit = static_cast<int32_t>(raw);
}

namespace {

// A block header whose sizes a block can have: raw 1..65,536 bytes, coded
// no larger than the FSE bound.
bool BlockHeaderSound(uint32_t raw, int32_t codedSize) {
  return raw >= 1 && raw <= static_cast<uint32_t>(kFseStreamBlockSize) &&
         (codedSize <= 1 || static_cast<size_t>(codedSize) <= FseCompressBound(kFseStreamBlockSize));
}

}  // namespace

// Every block but the last of a sub-stream restores exactly 65,536 bytes, so
// needing a byte after a shorter block means the data ends too early.
void FSEDecompressor::FetchBlock(int32_t s) {
  if (!started) {
    started = true;
    if (source.view) {
      FetchFirstBlocks();
      if (cursors[s] != ends[s]) return;
    }
  }
  Buffer& b = buffers[s];
  if (b.limit != kFseStreamBlockSize) ThrowFseError();
  uint8_t field[4];
  uint32_t raw;
  int32_t codedSize;
  memcpy(&raw, Take(s, 4, field), 4);
  memcpy(&codedSize, Take(s, 4, field), 4);
  if (!BlockHeaderSound(raw, codedSize)) ThrowFseError();
  if (!b.data) b.data = AllocateBlockBuffer();
  if (codedSize > 1) {
    const uint8_t* coded = Take(s, codedSize, CodedBlockScratch());
    size_t result = FseDecompress(b.data, raw, coded, static_cast<size_t>(codedSize));
    if (FseIsError(result) || result != raw) ThrowFseError();
  } else if (codedSize == 1) {
    memset(b.data, source.ReadByte(s), raw);
  } else {
    source.Read(s, b.data, static_cast<int32_t>(raw));
  }
  SettleBlock(s, raw);
}

// When the reading starts, the first block of every sub-stream with data is
// taken at once, in place from the source, the FSE blocks all in one
// FseDecompressBlocks, so that their decoding overlaps. Only a block that is
// whole in the source, has a sound header and restores its raw size is
// taken; any other is left to FetchBlock, which meets it (and reports it)
// when a read gets there, exactly as without this step. The context
// look-ahead follows the new positions.
void FSEDecompressor::FetchFirstBlocks() {
  struct Coded {
    int32_t s;
    uint32_t raw;
    int32_t size;
    const uint8_t* bytes;
  };
  Coded coded[kSubStreamCount];
  int32_t codedCount = 0;
  for (int32_t s = 0; s < kSubStreamCount; ++s) {
    int32_t available = 0;
    const uint8_t* bytes = source.view(source.user, s, &available);
    if (available < 8) continue;
    uint32_t raw;
    int32_t codedSize;
    memcpy(&raw, bytes, 4);
    memcpy(&codedSize, bytes + 4, 4);
    if (!BlockHeaderSound(raw, codedSize)) continue;
    const int32_t body = codedSize > 1 ? codedSize : codedSize == 1 ? 1 : static_cast<int32_t>(raw);
    if (available - 8 < body) continue;
    Buffer& b = buffers[s];
    if (!b.data) b.data = AllocateBlockBuffer();
    if (codedSize > 1) {
      coded[codedCount++] = {s, raw, codedSize, bytes + 8};
      continue;
    }
    if (codedSize == 1)
      memset(b.data, bytes[8], raw);
    else
      memcpy(b.data, bytes + 8, raw);
    source.skip(source.user, s, 8 + body);
    SettleBlock(s, raw);
  }
  FseBlockJob jobs[kSubStreamCount];
  for (int32_t i = 0; i < codedCount; ++i) {
    const Coded& c = coded[i];
    jobs[i] = {buffers[c.s].data, c.raw, c.bytes, static_cast<size_t>(c.size), 0};
  }
  FseDecompressBlocks(jobs, codedCount);
  for (int32_t i = 0; i < codedCount; ++i) {
    const Coded& c = coded[i];
    if (FseIsError(jobs[i].result) || jobs[i].result != c.raw) continue;
    source.skip(source.user, c.s, 8 + c.size);
    SettleBlock(c.s, c.raw);
  }
  LoadContextPeek(peek, cursors + 2);
}

// The mask bytes of the row are taken first and read as a bitmap of the
// row (bit i of the little-endian words: value i is non-zero). The row is
// cleared, the unzigzagged differences of its non-zero values are put in
// place, and one prefix sum undoes the transform (PrefixSumRow16/32; for
// uint16 rows read unchecked ExpandRow16 does it in the same pass).
//
// The non-zero values are first read without looking at block ends: a row
// reads at most one byte per non-zero value from each sub-stream (and looks
// at most 16 bytes further), every read position lies at or before its
// block's end, and the block buffers (and the empty block before a
// sub-stream's first) have kBlockPadding readable bytes after the block. A
// row that went past the end of any block (it needs the next block, or the
// data is corrupt) is read again from the same positions with the checked
// reads, which fetch blocks and reject what is missing; the chain's
// look-ahead is then loaded afresh.
template <typename T>
int32_t FSEDecompressor::DecodeRow(T* out, const T* p, int32_t n) {
  const int32_t flag = ReadByte(0);
  const bool doubleDelta = p && flag != 0;
  const int32_t groups = (n + 7) / 8;
  const int32_t words = (groups + 7) / 8;
  // The mask bytes, straight from the block when it holds them all (the
  // padding after it covers the rest of the last word), else gathered first;
  // bits beyond the row's end are cleared.
  alignas(8) uint8_t masks[(kMaxRowCount + 63) / 64 * 8];
  const uint8_t* maskBytes = cursors[1];
  if (ends[1] - cursors[1] >= groups) {
    cursors[1] += groups;
  } else {
    for (int32_t g = 0; g < groups; ++g) masks[g] = ReadByte(1);
    maskBytes = masks;
  }
  if (n <= 0) return flag;
  const int32_t count = avx2_kernels::TakeRowMasks(masks, maskBytes, n);
  const size_t rowBytes = sizeof(T) * static_cast<size_t>(n);
  // The positions of sub-streams 2..23, kept in the pairs the kernels store
  // them in (a load across two recent stores would wait for both).
  const uint8_t* start[kSubStreamCount];
  memcpy(start + 2, cursors + 2, sizeof(start) - 2 * sizeof(start[0]));
  DecodeNonZero<T, false>(out, masks, words, n, count, p, doubleDelta);
  // A position past its block's end leaves a room below zero.
  int64_t room = 0;
  for (int32_t s = 2; s < kSubStreamCount; ++s) room |= ends[s] - cursors[s];
  const bool passed = room < 0;
  if (passed) {
    memcpy(cursors + 2, start + 2, sizeof(start) - 2 * sizeof(start[0]));
    memset(out, 0, rowBytes);
    DecodeNonZero<T, true>(out, masks, words, n, count, p, doubleDelta);
    LoadContextPeek(peek, cursors + 2);
  }
  if constexpr (sizeof(T) == 2) {
    // A uint16 row read unchecked is complete already.
    if (passed)
      avx2_kernels::PrefixSumRow16(reinterpret_cast<uint16_t*>(out), reinterpret_cast<const uint16_t*>(p), n,
                                   doubleDelta);
  } else {
    avx2_kernels::PrefixSumRow32(reinterpret_cast<uint32_t*>(out), reinterpret_cast<const uint32_t*>(p), n,
                                 doubleDelta);
  }
  return flag;
}

// The context chain of the coded values: each byte comes from the context
// stream that the value before it chose (the row starts at context 0). The
// next context is min(e, 15) also for the escape byte 255, so the escape
// bytes stay off that chain. Unchecked, the row's context bytes are read
// first, all in a row (DecodeContextChain, whose look-ahead stays valid from
// row to row), and then turned into the row with their escapes
// (ExpandRow16, which also undoes the transform, or the scalar
// ExpandNonZero for int32 rows).
template <typename T, bool Checked>
void FSEDecompressor::DecodeNonZero(T* out, const uint8_t* masks, int32_t words, int32_t n, int32_t count,
                                    const T* p, bool doubleDelta) {
  if constexpr (Checked) {
    uint32_t context = 0;
    for (int32_t w = 0; w < words; ++w) {
      uint64_t bits;
      memcpy(&bits, masks + 8 * w, 8);
      for (; bits != 0; bits &= bits - 1) {
        uint32_t e = ReadByte(2 + static_cast<int32_t>(context));
        if (e != 255) {
          context = e < 15 ? e : 15;
        } else {
          context = 15;
          const uint32_t lo = ReadByte(18), hi = ReadByte(19);
          if (lo != 255 || hi != 255) {
            e = lo + 256 * hi;
          } else {
            e = 0;
            for (int32_t j = 0; j < 4; ++j) e |= uint32_t{ReadByte(20 + j)} << (8 * j);
          }
        }
        out[64 * w + __builtin_ctzll(bits)] = static_cast<T>(Unzigzag(e + 1));
      }
    }
  } else {
    avx2_kernels::DecodeContextChain(contextBytes, count, cursors + 2, peek);
    if constexpr (sizeof(T) == 2) {
      avx2_kernels::ExpandRow16(reinterpret_cast<uint16_t*>(out), n, masks, contextBytes, count, cursors + 18,
                                reinterpret_cast<const uint16_t*>(p), doubleDelta);
    } else {
      ExpandNonZero(out, n, masks, contextBytes, count, cursors + 18);
    }
  }
}

int32_t FSEDecompressor::DecodeInt32(int32_t* out, const int32_t* predictor, uint32_t count) {
  if (count > static_cast<uint32_t>(kMaxRowCount)) ThrowStreamError("row too long");
  return DecodeRow(out, predictor, static_cast<int32_t>(count));
}

int32_t FSEDecompressor::DecodeUInt16(uint16_t* out, const uint16_t* predictor, uint32_t count) {
  if (count > static_cast<uint32_t>(kMaxRowCount)) ThrowStreamError("row too long");
  return DecodeRow(out, predictor, static_cast<int32_t>(count));
}

DecompressorInterface* NewFSEDecompressor(const SubStreamSource& source) {
  return new FSEDecompressor(source);
}
