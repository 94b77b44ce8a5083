// One-shot FSE (tANS) block coder for blocks of at most 65,536 bytes.
//
// Block layout (produced by FseCompress when it returns a size above 1):
//
//   header     normalized counts in the FSE table-description layout, bits
//              packed least significant first into little-endian bytes:
//                4 bits      tableLog - 5
//                per symbol  count n+1 in nbBits or nbBits-1 bits (see
//                            FseWriteNCount); after a zero count, a run of
//                            further zero counts as 16-bit 0xFFFF per 24
//                            symbols, 2-bit 3 per 3, then 2 bits for 0..2
//              the last partial byte is padded with zero bits
//   bitstream  two interleaved FSE states, written from the last source
//              byte to the first: odd size -> last byte with state 1; then,
//              when the remaining count has bit 1 set, two bytes with state
//              2 then 1; then passes of state 2, 1, 2, 1. Finally the low
//              tableLog bits of state 2, then of state 1, then one end-mark
//              bit. Bits are least significant first; the last byte holds
//              the end mark as its highest set bit. Both encoder states start
//              at tableSize, so a valid block ends with both decoder states 0.
//
// Normalized counts: 0 absent, -1 low probability (one state, at the top of
// the table), n > 0 (n states); they add up to 2^tableLog (-1 counting 1).
//
// Results are size_t; the values -1 .. -7 (read as signed) are errors:
//   -1 generic, -2 table log too large, -3/-4 symbols beyond 255 in a header,
//   -5 destination too small, -6 source too small, -7 corrupted bitstream.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kFseErrorGeneric = static_cast<size_t>(-1);
constexpr size_t kFseErrorTableLogTooLarge = static_cast<size_t>(-2);
constexpr size_t kFseErrorMaxSymbolTooSmall = static_cast<size_t>(-3);
constexpr size_t kFseErrorMaxSymbolTooLarge = static_cast<size_t>(-4);
constexpr size_t kFseErrorDstTooSmall = static_cast<size_t>(-5);
constexpr size_t kFseErrorSrcTooSmall = static_cast<size_t>(-6);
constexpr size_t kFseErrorCorrupted = static_cast<size_t>(-7);

inline bool FseIsError(size_t result) { return result >= static_cast<size_t>(-7); }

constexpr int32_t kFseMinTableLog = 5;
constexpr int32_t kFseMaxTableLog = 12;         // largest table the coder builds or reads
constexpr int32_t kFseCompressMaxTableLog = 11;  // largest table FseCompress chooses
constexpr size_t kFseMaxBlockSize = 65536;

// Byte histogram. counts must hold 256 entries. *maxSymbolValue: 0 means
// 255 on input; on success it becomes the largest byte present. With
// `check`, a byte above the input maximum is error -1. Result: the largest
// count (0 for an empty source).
size_t FseCount(uint32_t* counts, uint32_t* maxSymbolValue, const uint8_t* source, size_t size,
                bool check);
size_t FseCountFast(uint32_t* counts, uint32_t* maxSymbolValue, const uint8_t* source, size_t size);
size_t FseCountSafe(uint32_t* counts, uint32_t* maxSymbolValue, const uint8_t* source, size_t size);

inline size_t FseCompressBound(size_t n) { return n + n / 128 + 512; }
// Size of the coding table as laid out by the classic coder; -1 above log 12.
size_t FseCTableSize(uint32_t tableLog, uint32_t maxSymbolValue);

// 0: not compressible (store raw); 1: all bytes equal (store one byte);
// otherwise the size of the block; or an error.
size_t FseCompress(void* destination, size_t capacity, const void* source, size_t size);
// Restores a block; the number of bytes written or an error.
size_t FseDecompress(void* destination, size_t capacity, const void* source, size_t size);
// Restores `count` blocks, kFseMaxBlockJobs at a time: each job's result
// gets what FseDecompress would return for its block (bytes written and
// errors alike), and its destination the same bytes. The blocks are dealt
// to two lanes of about equal size, whose symbol loops run interleaved,
// which hides part of the latency of each; when a block ends, its lane
// starts its next one.
constexpr int32_t kFseMaxBlockJobs = 32;
struct FseBlockJob {
  void* destination;
  size_t capacity;
  const void* source;
  size_t size;
  size_t result;
};
void FseDecompressBlocks(FseBlockJob* jobs, int32_t count);

// Normalizes counts (total = sum of counts) to 2^tableLog states.
size_t FseNormalizeCount(int16_t* normalized, uint32_t tableLog, const uint32_t* counts,
                         size_t total, uint32_t maxSymbolValue);
// Writes the table description; header size or error.
size_t FseWriteNCount(void* header, size_t capacity, const int16_t* normalized,
                      uint32_t maxSymbolValue, uint32_t tableLog, bool safe);
// Reads a table description (normalized must hold 256 entries). On success
// *maxSymbolValue is the last symbol described and the result is the header
// size in bytes.
size_t FseReadNCount(int16_t* normalized, uint32_t* maxSymbolValue, uint32_t* tableLog,
                     const void* header, size_t size);

// The symbols with a count: bit s of words[s / 64] set when counts[s] != 0,
// for s <= maxSymbolValue (<= 255); the other bits 0. counts above
// maxSymbolValue are not read. Scalar reference and AVX2 form (the group
// masks of fse_multi_stream.h over the counts).
namespace scalar_kernels {
void NonZeroSymbols(uint64_t* words, const uint32_t* counts, uint32_t maxSymbolValue);
}
namespace avx2_kernels {
void NonZeroSymbols(uint64_t* words, const uint32_t* counts, uint32_t maxSymbolValue);
}

// Coding table: the state table grouped by symbol and per-symbol transforms.
struct FseCTable {
  uint32_t tableLog = 0;
  uint32_t maxSymbolValue = 0;
  uint16_t stateTable[1 << kFseMaxTableLog];
  struct Transform {
    int32_t deltaFindState;
    uint32_t deltaNbBits;
  } symbols[256];
};

size_t FseBuildCTable(FseCTable* table, const int16_t* normalized, uint32_t maxSymbolValue,
                      uint32_t tableLog);
// Bitstream size, 0 when the destination is too small (below 8 bytes or
// overrun).
size_t FseCompressUsingCTable(void* destination, size_t capacity, const void* source, size_t size,
                              const FseCTable* table, bool fast);
