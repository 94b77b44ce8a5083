// FSE multi-stream coder; the sub-stream roles and block framing are
// described in fse_multi_stream.h.
#include "codec/fse_multi_stream.h"

#include <tbb/scalable_allocator.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "codec/fse_block.h"

namespace scalar_kernels {

void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n) {
  for (int32_t base = 0, g = 0; base < n; base += 8, ++g) {
    int32_t len = n - base < 8 ? n - base : 8;
    uint32_t m = 0;
    for (int32_t k = 0; k < len; ++k) m |= uint32_t{v[base + k] != 0} << k;
    masks[g] = static_cast<uint8_t>(m);
  }
}

}  // namespace scalar_kernels

namespace {

// Block buffers (65,536 bytes) of the coders, taken when a sub-stream first
// needs one. Coders come and go with every stream read or written, so each
// thread keeps up to kIdleBlockBuffers released buffers for the next coder
// instead of going back to the allocator; the list is freed with the thread.
constexpr size_t kIdleBlockBuffers = 24;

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
  void* p = scalable_aligned_malloc(kFseStreamBlockSize, 16);
  if (!p) throw std::bad_alloc();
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

// Runs of values of a zero-group run, several values per 64-bit word: lanes
// of T in a uint64 (little-endian), added lane by lane without carries
// between lanes (low bits summed, top bits by exclusive or).
template <typename T>
constexpr uint64_t LaneOnes() {
  return sizeof(T) == 2 ? 0x0001000100010001ull : 0x0000000100000001ull;
}

template <typename T>
constexpr uint64_t LaneTops() {
  return LaneOnes<T>() << (8 * sizeof(T) - 1);
}

// x[i] = value for i < count (value taken to the width of T).
template <typename T>
void FillLanes(T* x, int32_t count, uint32_t value) {
  constexpr int32_t lanes = static_cast<int32_t>(8 / sizeof(T));
  const uint64_t word = static_cast<uint64_t>(static_cast<T>(value)) * LaneOnes<T>();
  int32_t i = 0;
  for (; i + lanes <= count; i += lanes) memcpy(x + i, &word, 8);
  for (; i < count; ++i) x[i] = static_cast<T>(value);
}

// x[i] = offset + p[i] for i < count, modulo the width of T.
template <typename T>
void OffsetLanes(T* x, const T* p, int32_t count, uint32_t offset) {
  constexpr int32_t lanes = static_cast<int32_t>(8 / sizeof(T));
  constexpr uint64_t tops = LaneTops<T>();
  const uint64_t o = static_cast<uint64_t>(static_cast<T>(offset)) * LaneOnes<T>();
  int32_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    const uint64_t sum = ((w & ~tops) + (o & ~tops)) ^ ((w ^ o) & tops);
    memcpy(x + i, &sum, 8);
  }
  for (; i < count; ++i) x[i] = static_cast<T>(offset + static_cast<uint32_t>(p[i]));
}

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

void FSECompressor::Compress(const uint32_t* values, int32_t count, int32_t flag) {
  Append(0, static_cast<uint8_t>(flag));
  uint8_t masks[(kMaxRowCount + 7) / 8 + 1];
  int32_t n = count < 0 ? 0 : count;
  avx2_kernels::NonZeroGroupMasks(masks, values, n);
  uint32_t context = 0;
  for (int32_t base = 0, g = 0; base < n; base += 8, ++g) {
    uint32_t m = masks[g];
    for (uint32_t rest = m; rest != 0; rest &= rest - 1) {
      uint32_t e = values[base + __builtin_ctz(rest)] - 1;
      if (e < 255) {
        Append(2 + static_cast<int32_t>(context), static_cast<uint8_t>(e));
      } else {
        Append(2 + static_cast<int32_t>(context), 255);
        RecordMaxValue(stats, e);
        if (e < 65535) {
          Append(18, static_cast<uint8_t>(e & 255));
          Append(19, static_cast<uint8_t>(e >> 8));
        } else {
          Append(18, 255);
          Append(19, 255);
          for (int32_t k = 0; k < 4; ++k) Append(20 + k, static_cast<uint8_t>(e >> (8 * k)));
        }
      }
      context = e < 15 ? e : 15;
    }
    Append(1, static_cast<uint8_t>(m));
  }
  if (stats) {
    stats->arrays += 1;
    stats->rawBytes += 4 * int64_t{n};
    if (flag != 0) stats->flaggedArrays += 1;
  }
}

CompressorInterface* NewFSECompressor(const SubStreamSink& sink, CoderStats* stats) {
  return new FSECompressor(sink, stats);
}

FSEDecompressor::FSEDecompressor(const SubStreamSource& source) : source(source) {
  for (int32_t s = 0; s < kSubStreamCount; ++s) buffers[s].id = s;
}

FSEDecompressor::~FSEDecompressor() {
  for (Buffer& b : buffers) ReleaseBlockBuffer(b.data);
}

// Every block but the last of a sub-stream restores exactly 65,536 bytes, so
// needing a byte after a shorter block means the data ends too early.
void FSEDecompressor::FetchBlock(int32_t s) {
  Buffer& b = buffers[s];
  if (b.limit != kFseStreamBlockSize) ThrowFseError();
  uint32_t raw;
  int32_t codedSize;
  source.Read(s, &raw, 4);
  source.Read(s, &codedSize, 4);
  if (raw < 1 || raw > static_cast<uint32_t>(kFseStreamBlockSize)) ThrowFseError();
  if (!b.data) b.data = AllocateBlockBuffer();
  if (codedSize > 1) {
    if (static_cast<size_t>(codedSize) > FseCompressBound(kFseStreamBlockSize)) ThrowFseError();
    uint8_t* coded = CodedBlockScratch();
    source.Read(s, coded, codedSize);
    size_t result = FseDecompress(b.data, raw, coded, static_cast<size_t>(codedSize));
    if (FseIsError(result) || result != raw) ThrowFseError();
  } else if (codedSize == 1) {
    memset(b.data, source.ReadByte(s), raw);
  } else {
    source.Read(s, b.data, static_cast<int32_t>(raw));
  }
  cursors[s] = b.data;
  ends[s] = b.data + raw;
  b.limit = static_cast<int32_t>(raw);
}

// The values are decoded group by group and the transform is undone as they
// come (array_coder.h): x[i] = x[i-1] + unzigzag(t[i]) + (p[i] - p[i-1] with
// the double delta), in uint32 arithmetic kept to the width of T. The mask
// bytes of the row are taken first (sub-stream 1 is read in the same order
// either way); a run of all-zero groups after the first group needs no
// further bytes, and its values follow from the last value alone: prev, or
// prev + p[i] - p[base-1] with the double delta.
template <typename T>
int32_t FSEDecompressor::DecodeRow(T* out, const T* p, int32_t n) {
  const int32_t flag = ReadByte(0);
  const bool doubleDelta = p && flag != 0;
  const int32_t groups = (n + 7) / 8;
  // The mask bytes, straight from the block when it holds them all; bits
  // beyond the row's end are not looked at.
  alignas(8) uint8_t masks[(kMaxRowCount + 7) / 8 + 8];
  if (ends[1] - cursors[1] >= groups) {
    memcpy(masks, cursors[1], static_cast<size_t>(groups));
    cursors[1] += groups;
  } else {
    for (int32_t g = 0; g < groups; ++g) masks[g] = ReadByte(1);
  }
  if (n % 8 != 0) masks[groups - 1] = static_cast<uint8_t>(masks[groups - 1] & ((1u << (n % 8)) - 1));
  memset(masks + groups, 0xFF, 8);  // stops the zero-run scan at the row's end
  uint32_t context = 0;
  uint32_t prev = 0;
  int32_t g = 0;
  while (g < groups) {
    if (g > 0 && masks[g] == 0) {
      // A run of zero groups: find its end eight masks at a time.
      int32_t end = g + 1;
      for (;;) {
        uint64_t word;
        memcpy(&word, masks + end, 8);
        if (word != 0) {
          end += __builtin_ctzll(word) >> 3;
          break;
        }
        end += 8;
      }
      if (end > groups) end = groups;
      const int32_t from = 8 * g, to = end * 8 < n ? end * 8 : n;
      if (doubleDelta) {
        OffsetLanes(out + from, p + from, to - from, prev - static_cast<uint32_t>(p[from - 1]));
      } else {
        FillLanes(out + from, to - from, prev);
      }
      prev = static_cast<uint32_t>(out[to - 1]);
      g = end;
      continue;
    }
    const int32_t base = 8 * g;
    const int32_t len = n - base < 8 ? n - base : 8;
    T* x = out + base;
    // The coded values of the group: only the non-zero ones have bytes, in
    // row order.
    uint32_t t[8] = {};
    for (uint32_t m = masks[g]; m != 0; m &= m - 1) {
      uint32_t e = ReadByte(2 + static_cast<int32_t>(context));
      if (e != 255) {
        context = e < 15 ? e : 15;
      } else {
        context = 15;
        uint32_t lo = ReadByte(18), hi = ReadByte(19);
        if (lo != 255 || hi != 255) {
          e = lo + 256 * hi;
        } else {
          e = 0;
          for (int32_t j = 0; j < 4; ++j) e |= uint32_t{ReadByte(20 + j)} << (8 * j);
        }
      }
      t[__builtin_ctz(m)] = e + 1;
    }
    int32_t k = 0;
    if (base == 0) {
      prev = static_cast<uint32_t>(Unzigzag(t[0])) + (p ? static_cast<uint32_t>(p[0]) : 0u);
      x[0] = static_cast<T>(prev);
      k = 1;
    }
    if (doubleDelta) {
      for (; k < len; ++k) {
        prev += static_cast<uint32_t>(Unzigzag(t[k])) +
                (static_cast<uint32_t>(p[base + k]) - static_cast<uint32_t>(p[base + k - 1]));
        x[k] = static_cast<T>(prev);
      }
    } else {
      for (; k < len; ++k) {
        prev += static_cast<uint32_t>(Unzigzag(t[k]));
        x[k] = static_cast<T>(prev);
      }
    }
    ++g;
  }
  return flag;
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
