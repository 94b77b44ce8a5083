// One-shot FSE block coder; the block layout is described in fse_block.h.
// Every reader of a header or bitstream is bounded by its source: bits past
// the end read as zeros and are then reported as an error, never loaded.
#include "codec/fse_block.h"

#include <algorithm>
#include <cstring>

#include "codec/fse_multi_stream.h"

namespace {

inline uint32_t HighBit(uint32_t v) { return 31u - static_cast<uint32_t>(__builtin_clz(v)); }

inline size_t Error(size_t code) { return code; }

// kLowBits[n] = 2^n - 1 for n = 0..56: a load instead of a shift and a
// subtraction where the width is known early (fields written). The state
// decoder shifts instead: its widths come from the cell just loaded, and a
// second load would lengthen the chain from state to state.
struct LowBitMasks {
  uint64_t mask[57];
  constexpr LowBitMasks() : mask() {
    for (uint32_t n = 0; n < 57; ++n) mask[n] = (uint64_t{1} << n) - 1;
  }
  constexpr uint64_t operator[](uint32_t n) const { return mask[n]; }
};
constexpr LowBitMasks kLowBits;

// LSB-first bit sink over a byte buffer; reports an overrun instead of
// writing past the end.
struct BitSink {
  uint8_t* start;
  uint8_t* ptr;
  uint8_t* end;
  uint64_t container = 0;
  uint32_t count = 0;
  bool overrun = false;

  BitSink(void* destination, size_t capacity)
      : start(static_cast<uint8_t*>(destination)),
        ptr(static_cast<uint8_t*>(destination)),
        end(static_cast<uint8_t*>(destination) + capacity) {}

  // At most 56 bits may be pending before a Flush.
  void Add(uint64_t value, uint32_t bits) {
    container |= (value & kLowBits[bits]) << count;
    count += bits;
  }
  void Flush() {
    uint32_t bytes = count >> 3;
    if (static_cast<size_t>(end - ptr) >= 8) {
      memcpy(ptr, &container, 8);  // little-endian host
    } else {
      if (static_cast<size_t>(end - ptr) < bytes) {
        overrun = true;
        bytes = static_cast<uint32_t>(end - ptr);
      }
      for (uint32_t i = 0; i < bytes; ++i) ptr[i] = static_cast<uint8_t>(container >> (8 * i));
    }
    ptr += bytes;
    container = bytes == 8 ? 0 : container >> (8 * bytes);
    count &= 7;
  }
  // Writes the last partial byte too; the size written, or 0 on overrun.
  size_t Close() {
    Flush();
    if (count > 0) {
      if (ptr >= end) return 0;
      *ptr++ = static_cast<uint8_t>(container);
      count = 0;
    }
    return overrun ? 0 : static_cast<size_t>(ptr - start);
  }
};

// LSB-first bit reader moving forwards; bits past the end read as zeros and
// the position keeps counting, so the caller can tell that it ran past.
struct ForwardBits {
  const uint8_t* data;
  size_t size;
  size_t position = 0;  // in bits

  // The next 32 bits: one 8-byte load while eight bytes remain from the
  // position's byte, else byte by byte up to the end.
  uint32_t Peek32() const {
    const size_t byte = position >> 3;
    uint64_t window = 0;
    if (byte + 8 <= size) {
      memcpy(&window, data + byte, 8);
    } else {
      for (size_t i = 0; byte + i < size; ++i) window |= uint64_t{data[byte + i]} << (8 * i);
    }
    return static_cast<uint32_t>(window >> (position & 7));
  }
  void Skip(uint32_t bits) { position += bits; }
  bool Past() const { return position > 8 * size; }
};

// Reads a bitstream backwards from its end mark: the value of n bits is the
// n bits just below the current position.
struct BackwardBits {
  const uint8_t* data;
  size_t size;
  int64_t position;  // bits not yet read
  bool overflow = false;

  uint32_t Read(uint32_t bits) {
    if (bits == 0) return 0;
    if (static_cast<int64_t>(bits) > position) {
      overflow = true;
      position = 0;
      return 0;
    }
    position -= bits;
    size_t byte = static_cast<size_t>(position) >> 3;
    uint64_t window;
    if (byte + 8 <= size) {
      memcpy(&window, data + byte, 8);
    } else {
      window = 0;
      for (size_t i = 0; byte + i < size; ++i) window |= uint64_t{data[byte + i]} << (8 * i);
    }
    return static_cast<uint32_t>((window >> (position & 7)) & ((uint64_t{1} << bits) - 1));
  }
};

// Below this many bytes a source is counted in one histogram: the four
// histograms cost more to clear and add up than they save.
constexpr size_t kSingleHistogramBelow = 96;

}  // namespace

namespace scalar_kernels {

void NonZeroSymbols(uint64_t* words, const uint32_t* counts, uint32_t maxSymbolValue) {
  for (uint32_t w = 0; w < 4; ++w) words[w] = 0;
  for (uint32_t s = 0; s <= maxSymbolValue; ++s) words[s >> 6] |= uint64_t{counts[s] != 0} << (s & 63);
}

}  // namespace scalar_kernels

namespace avx2_kernels {

// The bitmap is the row coder's group masks of the counts (byte g: symbols
// 8g..8g+7, little-endian host), so its kernel does the work.
void NonZeroSymbols(uint64_t* words, const uint32_t* counts, uint32_t maxSymbolValue) {
  for (uint32_t w = 0; w < 4; ++w) words[w] = 0;
  NonZeroGroupMasks(reinterpret_cast<uint8_t*>(words), counts, static_cast<int32_t>(maxSymbolValue) + 1);
}

}  // namespace avx2_kernels

namespace {

// The symbols a block uses (normalized count not 0), as a bitmap: the
// stages after the histogram visit these alone, in increasing order, and
// skip the absent symbols of the alphabet (most of it in small blocks, whose
// alphabet runs up to the escape byte 255) without a branch per symbol.
struct SymbolSet {
  uint64_t words[4] = {};

  template <typename F>
  void ForEach(F f) const {
    for (uint32_t w = 0; w < 4; ++w)
      for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
        f(64 * w + static_cast<uint32_t>(__builtin_ctzll(bits)));
  }
  static SymbolSet OfNormalized(const int16_t* normalized, uint32_t maxSymbolValue) {
    SymbolSet set;
    for (uint32_t s = 0; s <= maxSymbolValue; ++s) set.words[s >> 6] |= uint64_t{normalized[s] != 0} << (s & 63);
    return set;
  }
  static SymbolSet OfCounts(const uint32_t* counts, uint32_t maxSymbolValue) {
    SymbolSet set;
    avx2_kernels::NonZeroSymbols(set.words, counts, maxSymbolValue);
    return set;
  }
};

inline uint32_t TableStep(uint32_t tableSize) { return (tableSize >> 1) + (tableSize >> 3) + 3; }

uint32_t OptimalTableLog(size_t size, uint32_t maxSymbolValue) {
  uint32_t tableLog = kFseCompressMaxTableLog;
  uint32_t hb = HighBit(static_cast<uint32_t>(size - 1));
  uint32_t maxBitsSource = hb - 2;  // unsigned on purpose: tiny sizes keep the maximum
  if (maxBitsSource < tableLog) tableLog = maxBitsSource;
  uint32_t minBitsSymbols = HighBit(maxSymbolValue) + 2;
  uint32_t minBits = hb + 1 < minBitsSymbols ? hb + 1 : minBitsSymbols;
  if (tableLog < minBits) tableLog = minBits;
  if (tableLog < static_cast<uint32_t>(kFseMinTableLog)) tableLog = kFseMinTableLog;
  if (tableLog > static_cast<uint32_t>(kFseMaxTableLog)) tableLog = kFseMaxTableLog;
  return tableLog;
}

// The second normalization method, for distributions with many small counts.
size_t NormalizeSecondMethod(int16_t* normalized, uint32_t tableLog, const uint32_t* counts,
                             size_t total, uint32_t maxSymbolValue) {
  constexpr int16_t kNotYetAssigned = -2;
  uint32_t distributed = 0;
  uint32_t lowThreshold = static_cast<uint32_t>(total >> tableLog);
  uint32_t lowOne = static_cast<uint32_t>((total * 3) >> (tableLog + 1));
  for (uint32_t s = 0; s <= maxSymbolValue; ++s) {
    uint32_t c = counts[s];
    if (c == 0) {
      normalized[s] = 0;
    } else if (c <= lowThreshold) {
      normalized[s] = -1;
      distributed++;
      total -= c;
    } else if (c <= lowOne) {
      normalized[s] = 1;
      distributed++;
      total -= c;
    } else {
      normalized[s] = kNotYetAssigned;
    }
  }
  uint32_t toDistribute = (1u << tableLog) - distributed;
  if (toDistribute == 0) return Error(kFseErrorGeneric);
  if (total / toDistribute > lowOne) {
    lowOne = static_cast<uint32_t>((total * 3) / (toDistribute * 2));
    for (uint32_t s = 0; s <= maxSymbolValue; ++s) {
      if (normalized[s] == kNotYetAssigned && counts[s] <= lowOne) {
        normalized[s] = 1;
        distributed++;
        total -= counts[s];
      }
    }
    toDistribute = (1u << tableLog) - distributed;
  }
  if (distributed == maxSymbolValue + 1) {
    uint32_t largest = 0, largestCount = 0;
    for (uint32_t s = 0; s <= maxSymbolValue; ++s)
      if (counts[s] > largestCount) largest = s, largestCount = counts[s];
    normalized[largest] = static_cast<int16_t>(normalized[largest] + toDistribute);
    return 0;
  }
  if (total == 0) return Error(kFseErrorGeneric);
  uint32_t vStepLog = 62 - tableLog;
  uint64_t mid = (uint64_t{1} << (vStepLog - 1)) - 1;
  uint64_t rStep = ((uint64_t{1} << vStepLog) * toDistribute + mid) / total;
  uint64_t accumulated = mid;
  for (uint32_t s = 0; s <= maxSymbolValue; ++s) {
    if (normalized[s] != kNotYetAssigned) continue;
    uint64_t end = accumulated + counts[s] * rStep;
    uint64_t weight = (end >> vStepLog) - (accumulated >> vStepLog);
    if (weight < 1) return Error(kFseErrorGeneric);
    normalized[s] = static_cast<int16_t>(weight);
    accumulated = end;
  }
  return 0;
}

// One decoding-table cell; written as the little-endian word
// shift | symbol << 8 | newState << 16. The state takes nbBits more bits;
// shift is the right shift that brings them down from the top of a 64-bit
// window: 64 - nbBits in a table where every symbol takes at least one bit
// ("fast", no symbol has half the table or more), else 63 - nbBits (applied
// after a shift by one, so that nbBits 0 gives 0). Keeping the shift itself
// in the cell spares the decoder a subtraction on the chain from state to
// state, and in the low byte it works as the shift count of the whole word.
struct DecodeCell {
  uint8_t shift;
  uint8_t symbol;
  uint16_t newState;
};
static_assert(sizeof(DecodeCell) == 4);
// nbBits = kShiftTop - shift.
template <bool Fast>
constexpr uint32_t kShiftTop = Fast ? 64 : 63;

// The symbol-free part of a fast table's cell for every table log L and
// every numbering next of a cell among its symbol's (1 <= next < 2^(L+1)):
// newState = (next << nbBits) - 2^L in the high half and the shift
// 64 - nbBits in the low byte, with nbBits = L - HighBit(next). Row L starts
// at 2^(L+1) - 2^(kFseMinTableLog+1); 64 KB in all.
struct StateCellRows {
  uint32_t cell[(2u << (kFseMaxTableLog + 1)) - (2u << kFseMinTableLog)];
  constexpr StateCellRows() : cell() {
    for (uint32_t log = kFseMinTableLog; log <= static_cast<uint32_t>(kFseMaxTableLog); ++log) {
      const uint32_t row = (2u << log) - (2u << kFseMinTableLog);
      for (uint32_t next = 1; next < (2u << log); ++next) {
        const uint32_t nbBits = log - (31u - static_cast<uint32_t>(__builtin_clz(next)));
        cell[row + next] = ((next << nbBits) - (1u << log)) << 16 | (64 - nbBits);
      }
    }
  }
};
constexpr StateCellRows kStateCells;

// Calls emit(u, counter[symbolAt(u)]++) for u = 0 .. size-1 in order. Four
// cells at a time: a symbol that repeats within the four takes its earlier
// occurrences into account, so the counters go through memory once per four
// cells instead of once per cell (a run of one symbol would otherwise wait
// on its own counter's store every cell).
template <typename Counter, typename SymbolAt, typename Emit>
inline void RankInOrder(SymbolAt symbolAt, uint32_t size, Counter* counter, Emit emit) {
  uint32_t u = 0;
  for (; u + 4 <= size; u += 4) {
    const uint32_t s0 = symbolAt(u), s1 = symbolAt(u + 1), s2 = symbolAt(u + 2), s3 = symbolAt(u + 3);
    const uint32_t c0 = counter[s0];
    const uint32_t c1 = counter[s1] + (s1 == s0);
    const uint32_t c2 = counter[s2] + (s2 == s0) + (s2 == s1);
    const uint32_t c3 = counter[s3] + (s3 == s0) + (s3 == s1) + (s3 == s2);
    counter[s0] = static_cast<Counter>(c0 + 1);
    counter[s1] = static_cast<Counter>(c1 + 1);
    counter[s2] = static_cast<Counter>(c2 + 1);
    counter[s3] = static_cast<Counter>(c3 + 1);
    emit(u, s0, c0);
    emit(u + 1, s1, c1);
    emit(u + 2, s2, c2);
    emit(u + 3, s3, c3);
  }
  for (; u < size; ++u) {
    const uint32_t s = symbolAt(u);
    const uint32_t c = counter[s];
    counter[s] = static_cast<Counter>(c + 1);
    emit(u, s, c);
  }
}

// The symbols in spread order, one run per symbol written eight bytes at a
// time (a run may spill up to seven bytes past its end, which the next run
// or the padding takes): `runs` needs room for tableSize + 8 bytes. Returns
// the length of the runs.
inline uint32_t LayRuns(uint8_t* runs, const int16_t* normalized, const SymbolSet& present) {
  uint32_t length = 0;
  present.ForEach([&](uint32_t s) {
    const int32_t n = normalized[s];
    if (n <= 0) return;
    const uint64_t eight = 0x0101010101010101ull * s;
    for (int32_t i = 0; i < n; i += 8) memcpy(runs + length + i, &eight, 8);
    length += static_cast<uint32_t>(n);
  });
  return length;
}

// Spreads the runs over the table when there are low-probability symbols
// (they already sit at the top, above highThreshold): the position advances
// by the table step, past the cells above highThreshold. Returns false when
// the spread does not close.
inline bool SpreadRuns(uint8_t* tableSymbol, const uint8_t* runs, uint32_t length, uint32_t tableSize,
                       int32_t highThreshold) {
  const uint32_t step = TableStep(tableSize), mask = tableSize - 1;
  uint32_t position = 0;
  for (uint32_t k = 0; k < length; ++k) {
    tableSymbol[position] = runs[k];
    do position = (position + step) & mask;
    while (static_cast<int32_t>(position) > highThreshold);
  }
  return position == 0;
}

// The inverse of an odd number modulo 2^32 (Newton's iteration doubles the
// correct low bits each time, from 3 correct bits).
inline uint32_t InverseOfOdd(uint32_t odd) {
  uint32_t x = odd;
  for (int32_t i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// Reads a table description (FseReadNCount) and lists the symbols with a
// non-zero count in present[0 .. *presentCount-1], in order.
//
// A count takes nbBits or nbBits-1 bits, where 2^(nbBits-1) is the largest
// power of two not above the states still to hand out plus one
// ("remaining"). A zero count is followed by a run of further zeros: k pairs of set bits
// add 3k zeros (a 16-bit 0xFFFF is eight such pairs), then 2 bits add 0..2.
size_t ReadTableDescription(int16_t* normalized, uint32_t* maxSymbolValue, uint32_t* tableLog,
                            uint8_t* present, uint32_t* presentCount, const uint8_t* header,
                            size_t size) {
  if (size == 0) return Error(kFseErrorSrcTooSmall);
  // All 256 counts start at zero, so a run of zeros only moves the symbol on.
  memset(normalized, 0, 256 * sizeof(int16_t));
  ForwardBits bits{header, size};
  const uint32_t field = bits.Peek32() & 15;
  bits.Skip(4);
  if (field + kFseMinTableLog > 15) return Error(kFseErrorTableLogTooLarge);
  const uint32_t log = field + kFseMinTableLog;
  int32_t remaining = (1 << log) + 1;
  int32_t threshold = 1 << log;
  uint32_t nbBits = log + 1;
  uint32_t symbol = 0, listed = 0;
  bool previousIsZero = false;
  while (remaining > 1) {
    if (symbol > 255) return Error(kFseErrorMaxSymbolTooSmall);
    if (previousIsZero) {
      uint32_t n0 = symbol;
      for (;;) {
        const uint32_t ahead = bits.Peek32();
        const uint32_t pairs = (ahead == 0xFFFFFFFFu ? 32 : __builtin_ctz(~ahead)) >> 1;
        n0 += 3 * pairs;
        bits.Skip(2 * pairs);
        if (n0 > 255) return Error(kFseErrorMaxSymbolTooLarge);
        if (pairs < 16) break;
      }
      n0 += bits.Peek32() & 3;
      bits.Skip(2);
      if (n0 > 255) return Error(kFseErrorMaxSymbolTooLarge);
      symbol = n0;  // the skipped counts are already zero
    }
    const int32_t max = (2 * threshold - 1) - remaining;
    const int32_t raw = static_cast<int32_t>(bits.Peek32());
    const int32_t low = raw & (threshold - 1);
    // Values below max take nbBits-1 bits; the others nbBits, the upper half
    // of them shifted down by max.
    const int32_t full = raw & (2 * threshold - 1);
    const bool small = low < max;
    int32_t count = small ? low : full - (full >= threshold ? max : 0);
    bits.Skip(nbBits - small);
    count--;
    remaining -= count < 0 ? -count : count;
    present[listed] = static_cast<uint8_t>(symbol);
    listed += count != 0;
    normalized[symbol++] = static_cast<int16_t>(count);
    previousIsZero = count == 0;
    if (bits.Past()) return Error(kFseErrorSrcTooSmall);
    if (remaining < 1) break;
    // The largest power of two not above the remaining states (it changes
    // rarely: a branch keeps the bit scan off the chain from count to count).
    if (remaining < threshold) {
      nbBits = HighBit(static_cast<uint32_t>(remaining)) + 1;
      threshold = 1 << (nbBits - 1);
    }
  }
  if (remaining != 1) return Error(kFseErrorCorrupted);
  if (bits.Past()) return Error(kFseErrorSrcTooSmall);
  *maxSymbolValue = symbol - 1;
  *tableLog = log;
  *presentCount = listed;
  return (bits.position + 7) >> 3;
}

// Builds the decoding table; returns false when the counts do not add up to
// the table size (the spread then would not close).
//
// One pass over the present symbols and two over the table:
//   symbols  checks the total, lists the low-probability symbols, seeds
//            each symbol's next state with its count and lays the symbols
//            out in order as runs of their counts;
//   spread   walks the step cycle over the whole table, handing the next
//            symbol of the runs to every position below the low-probability
//            cells (the others take a throwaway symbol that the
//            low-probability symbols, from the last cell down, overwrite
//            afterwards), so the walk has no branch;
//   cells    numbers each cell among the cells of its symbol in table order,
//            two cells at a time (the second counting the first when their
//            symbols match, so a symbol's counter goes through memory once
//            per pair), and writes each cell with one store, its state and
//            shift taken from kStateCells by the numbering.
bool BuildDecodeTable(DecodeCell* cells, bool* fast, const int16_t* normalized,
                      const uint8_t* present, uint32_t presentCount, uint32_t tableLog) {
  const uint32_t tableSize = 1u << tableLog, mask = tableSize - 1;
  const uint32_t largeLimit = 1u << (tableLog - 1);
  uint16_t symbolNext[256];
  uint8_t lowSymbols[256];
  // Runs of each symbol, eight bytes at a time: a run may spill up to seven
  // bytes past its end, which the next run or the padding takes (a
  // low-probability symbol writes one such spill and no run).
  uint8_t spread[(1 << kFseMaxTableLog) + 8];
  uint32_t lowCount = 0, at = 0;
  bool large = false;
  for (uint32_t i = 0; i < presentCount; ++i) {
    const uint32_t s = present[i];
    const int32_t n = normalized[s];
    const uint32_t positive = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (positive > tableSize - at) return false;
    const bool low = n == -1;
    lowSymbols[lowCount] = static_cast<uint8_t>(s);
    lowCount += low;
    symbolNext[s] = static_cast<uint16_t>(low ? 1 : positive);
    large |= positive >= largeLimit;
    const uint64_t pattern = s * 0x0101010101010101ull;
    memcpy(spread + at, &pattern, 8);
    for (uint32_t k = 8; k < positive; k += 8) memcpy(spread + at + k, &pattern, 8);
    at += positive;
  }
  if (at + lowCount != tableSize) return false;
  *fast = !large;
  spread[at] = 0;  // read by the walk after the last run, never kept
  // The last cell the walk hands a symbol to (-1 when all are low-probability).
  const int32_t highThreshold = static_cast<int32_t>(at) - 1;

  uint8_t tableSymbol[1 << kFseMaxTableLog];
  const uint32_t step = TableStep(tableSize);
  if (lowCount == 0) {
    // Every position of the cycle takes the next symbol of the runs.
    uint32_t position = 0;
    for (uint32_t k = 0; k < tableSize; k += 2) {
      tableSymbol[position] = spread[k];
      tableSymbol[(position + step) & mask] = spread[k + 1];
      position = (position + 2 * step) & mask;
    }
  } else {
    // Two positions per step; the second takes the symbol after the first's
    // when the first is kept.
    uint32_t position = 0, taken = 0;
    for (uint32_t k = 0; k < tableSize; k += 2) {
      const uint32_t second = (position + step) & mask;
      const uint32_t first = static_cast<int32_t>(position) <= highThreshold;
      tableSymbol[position] = spread[taken];
      tableSymbol[second] = spread[taken + first];
      taken += first + (static_cast<int32_t>(second) <= highThreshold);
      position = (position + 2 * step) & mask;
    }
    for (uint32_t i = 0; i < lowCount; ++i) tableSymbol[tableSize - 1 - i] = lowSymbols[i];
  }

  const uint32_t* stateCells = kStateCells.cell + (2u << tableLog) - (2u << kFseMinTableLog);
  const uint32_t shiftAdjust = kShiftTop<true> - (large ? kShiftTop<false> : kShiftTop<true>);
  auto write = [&](uint32_t u, uint32_t symbol, uint32_t next) {
    const uint32_t cell = (stateCells[next] - shiftAdjust) | symbol << 8;
    memcpy(cells + u, &cell, 4);
  };
  for (uint32_t u = 0; u < tableSize; u += 2) {
    const uint32_t s0 = tableSymbol[u], s1 = tableSymbol[u + 1];
    const uint32_t n0 = symbolNext[s0];
    const uint32_t n1 = symbolNext[s1] + (s0 == s1);
    symbolNext[s0] = static_cast<uint16_t>(n0 + 1);
    symbolNext[s1] = static_cast<uint16_t>(n1 + 1);
    write(u, s0, n0);
    write(u + 1, s1, n1);
  }
  return true;
}

}  // namespace

size_t FseCount(uint32_t* counts, uint32_t* maxSymbolValue, const uint8_t* source, size_t size,
                bool check) {
  uint32_t maxAllowed = *maxSymbolValue == 0 ? 255 : *maxSymbolValue;
  if (maxAllowed > 255) return Error(kFseErrorGeneric);
  if (size == 0) {
    memset(counts, 0, (maxAllowed + 1) * sizeof(uint32_t));
    *maxSymbolValue = 0;
    return 0;
  }
  // Small sources are counted straight into counts, cleared up to their
  // largest byte. Larger ones go through four interleaved histograms, which
  // break the store-to-load chains of runs of equal bytes, added up into all
  // 256 entries of counts.
  uint32_t largestSymbol = 0;
  int32_t largestCount = 0;
  if (size < kSingleHistogramBelow) {
    for (size_t i = 0; i < size; ++i) largestSymbol = source[i] > largestSymbol ? source[i] : largestSymbol;
    if (check && largestSymbol > maxAllowed) return Error(kFseErrorGeneric);
    memset(counts, 0, (largestSymbol + 1) * sizeof(uint32_t));
    for (size_t i = 0; i < size; ++i) counts[source[i]]++;
    for (uint32_t s = 0; s <= largestSymbol; ++s) {
      const int32_t c = static_cast<int32_t>(counts[s]);
      largestCount = c > largestCount ? c : largestCount;
    }
  } else {
    uint32_t h[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
      h[0][source[i]]++;
      h[1][source[i + 1]]++;
      h[2][source[i + 2]]++;
      h[3][source[i + 3]]++;
    }
    for (; i < size; ++i) h[0][source[i]]++;
    for (int s = 0; s < 256; ++s) counts[s] = h[0][s] + h[1][s] + h[2][s] + h[3][s];
    // The largest count over all 256 entries (absent bytes count 0); a fixed
    // trip count lets the loop run on vector lanes. Counts stay below 2^31.
    for (int s = 0; s < 256; ++s) {
      const int32_t c = static_cast<int32_t>(counts[s]);
      largestCount = c > largestCount ? c : largestCount;
    }
    // The largest byte present, found four entries at a time from the top.
    largestSymbol = 255;
    while (largestSymbol >= 4 && (counts[largestSymbol] | counts[largestSymbol - 1] |
                                  counts[largestSymbol - 2] | counts[largestSymbol - 3]) == 0)
      largestSymbol -= 4;
    while (largestSymbol > 0 && counts[largestSymbol] == 0) largestSymbol--;
    if (check && largestSymbol > maxAllowed) return Error(kFseErrorGeneric);
  }
  *maxSymbolValue = largestSymbol;
  return static_cast<size_t>(largestCount);
}

size_t FseCountFast(uint32_t* counts, uint32_t* maxSymbolValue, const uint8_t* source, size_t size) {
  return FseCount(counts, maxSymbolValue, source, size, false);
}

size_t FseCountSafe(uint32_t* counts, uint32_t* maxSymbolValue, const uint8_t* source, size_t size) {
  if (*maxSymbolValue >= 255) {
    *maxSymbolValue = 255;
    return FseCount(counts, maxSymbolValue, source, size, false);
  }
  return FseCount(counts, maxSymbolValue, source, size, true);
}

size_t FseCTableSize(uint32_t tableLog, uint32_t maxSymbolValue) {
  if (tableLog > static_cast<uint32_t>(kFseMaxTableLog)) return Error(kFseErrorGeneric);
  return ((size_t{1} << (tableLog - 1)) + 2 * size_t{maxSymbolValue} + 3) * 4;
}

size_t FseReadNCount(int16_t* normalized, uint32_t* maxSymbolValue, uint32_t* tableLog,
                     const void* header, size_t size) {
  uint8_t present[256];
  uint32_t presentCount;
  return ReadTableDescription(normalized, maxSymbolValue, tableLog, present, &presentCount,
                              static_cast<const uint8_t*>(header), size);
}

namespace {

// The stages of a block from the set of its symbols (see SymbolSet); the
// public functions below take the set from their arguments.
size_t NormalizeCount(int16_t* normalized, uint32_t tableLog, const uint32_t* counts, size_t total,
                      uint32_t maxSymbolValue, const SymbolSet& present) {
  static const uint32_t rtb[8] = {0, 473195, 504333, 520860, 550000, 700000, 750000, 830000};
  if (tableLog < static_cast<uint32_t>(kFseMinTableLog)) return Error(kFseErrorGeneric);
  if (tableLog > static_cast<uint32_t>(kFseMaxTableLog)) return Error(kFseErrorTableLogTooLarge);
  if (total == 0 || maxSymbolValue > 255) return Error(kFseErrorGeneric);
  // A table too small for the symbols or the total cannot be normalized.
  uint32_t minBitsTotal = total > 1 ? HighBit(static_cast<uint32_t>(total - 1)) + 1 : 1;
  uint32_t minBitsSymbols = (maxSymbolValue ? HighBit(maxSymbolValue) : 0) + 2;
  if (tableLog < (minBitsTotal < minBitsSymbols ? minBitsTotal : minBitsSymbols))
    return Error(kFseErrorGeneric);
  uint32_t scale = 62 - tableLog;
  uint64_t step = (uint64_t{1} << 62) / total;
  uint64_t lowThreshold = total >> tableLog;
  int32_t still = 1 << tableLog;
  uint32_t largest = 0;
  int16_t largestP = 0;
  memset(normalized, 0, (maxSymbolValue + 1) * sizeof(int16_t));
  present.ForEach([&](uint32_t s) {
    const uint64_t c = counts[s];
    if (c <= lowThreshold) {
      normalized[s] = -1;
      still--;
      return;
    }
    const uint64_t scaled = c * step;
    int16_t p = static_cast<int16_t>(scaled >> scale);
    if (p < 8) {
      const uint64_t restToBeat = uint64_t{rtb[p]} << (scale - 20);
      p += (scaled - (static_cast<uint64_t>(p) << scale)) > restToBeat;
    }
    if (p > largestP) largestP = p, largest = s;
    normalized[s] = p;
    still -= p;
  });
  if (-still >= (normalized[largest] >> 1))
    return NormalizeSecondMethod(normalized, tableLog, counts, total, maxSymbolValue);
  normalized[largest] = static_cast<int16_t>(normalized[largest] + still);
  return 0;
}

size_t WriteNCount(void* header, size_t capacity, const int16_t* normalized, uint32_t maxSymbolValue,
                   uint32_t tableLog, const SymbolSet& present) {
  if (tableLog > static_cast<uint32_t>(kFseMaxTableLog)) return Error(kFseErrorTableLogTooLarge);
  if (tableLog < static_cast<uint32_t>(kFseMinTableLog)) return Error(kFseErrorGeneric);
  // The header is built in a local buffer (at most 256 symbols of 13 bits
  // plus zero runs) and copied out, so capacity matters only at the end.
  // Each piece written (a count, a zero-run code) takes at most 16 bits, so
  // the bits go to memory only once more than 40 are pending.
  uint8_t local[600];
  BitSink bits(local, sizeof(local));
  auto flush = [&bits] {
    if (bits.count > 40) bits.Flush();
  };
  bits.Add(tableLog - kFseMinTableLog, 4);
  int32_t remaining = (1 << tableLog) + 1;
  int32_t threshold = 1 << tableLog;
  uint32_t nbBits = tableLog + 1;
  // The symbol after the last one described: symbols from there up to the
  // next present one have count 0, described as one count 0 and a run of
  // the further zeros (16-bit 0xFFFF per 24, 2-bit 3 per 3, then 2 bits
  // for 0..2).
  uint32_t next = 0;
  bool failed = false;
  present.ForEach([&](uint32_t symbol) {
    if (remaining <= 1 || failed) return;
    if (symbol > maxSymbolValue) {
      failed = true;
      return;
    }
    if (symbol > next) {
      // Count 0 (value 1) for symbol `next`; it leaves remaining as it is.
      const int32_t max = (2 * threshold - 1) - remaining;
      bits.Add(1, 1 < max ? nbBits - 1 : nbBits);
      flush();
      uint32_t zeros = symbol - next - 1;
      for (; zeros >= 24; zeros -= 24) {
        bits.Add(0xFFFF, 16);
        flush();
      }
      // zeros / 3 codes 3 (all ones), then zeros % 3.
      const uint32_t threes = zeros / 3;
      bits.Add(((uint32_t{1} << (2 * threes)) - 1) | (zeros - 3 * threes) << (2 * threes), 2 * threes + 2);
      flush();
    }
    const int32_t count = normalized[symbol];
    const int32_t max = (2 * threshold - 1) - remaining;
    remaining -= count < 0 ? -count : count;
    if (remaining < 1) {
      failed = true;
      return;
    }
    int32_t value = count + 1;
    if (value >= threshold) value += max;
    bits.Add(static_cast<uint32_t>(value), value < max ? nbBits - 1 : nbBits);
    flush();
    // The largest power of two not above remaining (it stays one from the
    // start on: threshold <= remaining < 2 x threshold).
    nbBits = HighBit(static_cast<uint32_t>(remaining)) + 1;
    threshold = 1 << (nbBits - 1);
    next = symbol + 1;
  });
  // A description must end with the states all given out.
  if (failed || remaining != 1) return Error(kFseErrorGeneric);
  size_t written = bits.Close();
  if (written == 0) return Error(kFseErrorGeneric);
  if (written > capacity) return Error(kFseErrorDstTooSmall);
  memcpy(header, local, written);
  return written;
}

size_t BuildCTable(FseCTable* table, const int16_t* normalized, uint32_t maxSymbolValue, uint32_t tableLog,
                   const SymbolSet& present) {
  if (tableLog > static_cast<uint32_t>(kFseMaxTableLog)) return Error(kFseErrorTableLogTooLarge);
  if (maxSymbolValue > 255) return Error(kFseErrorGeneric);
  uint32_t tableSize = 1u << tableLog;
  int32_t highThreshold = static_cast<int32_t>(tableSize) - 1;
  uint8_t tableSymbol[1 << kFseMaxTableLog];
  uint8_t runs[(1 << kFseMaxTableLog) + 8];
  uint32_t cumulative[257];
  // One pass over the symbols: the first slot of each symbol's states
  // (cumulative), its transform, and the low-probability symbols at the top
  // of the table. A count below -1 is no normalized count.
  uint32_t total = 0;
  memset(table->symbols, 0, (maxSymbolValue + 1) * sizeof(FseCTable::Transform));
  bool failed = false;
  present.ForEach([&](uint32_t s) {
    const int32_t n = normalized[s];
    auto& t = table->symbols[s];
    cumulative[s] = total;
    if (n == -1 || n == 1) {
      t.deltaNbBits = tableLog << 16;
      t.deltaFindState = static_cast<int32_t>(total) - 1;
      total += 1;
      if (n == -1) {
        if (highThreshold < 0) {
          failed = true;
          return;
        }
        tableSymbol[highThreshold--] = static_cast<uint8_t>(s);
      }
    } else if (n > 1) {
      uint32_t maxBitsOut = tableLog - HighBit(static_cast<uint32_t>(n - 1));
      uint32_t minStatePlus = static_cast<uint32_t>(n) << maxBitsOut;
      t.deltaNbBits = (maxBitsOut << 16) - minStatePlus;
      t.deltaFindState = static_cast<int32_t>(total) - n;
      total += static_cast<uint32_t>(n);
    } else {
      failed = true;
    }
  });
  if (failed) return Error(kFseErrorGeneric);
  cumulative[maxSymbolValue + 1] = total;
  if (total != tableSize) return Error(kFseErrorGeneric);
  const uint32_t length = LayRuns(runs, normalized, present);
  uint16_t* stateTable = table->stateTable;
  const auto place = [&](uint32_t u, uint32_t, uint32_t slot) {
    stateTable[slot] = static_cast<uint16_t>(tableSize + u);
  };
  if (highThreshold == static_cast<int32_t>(tableSize) - 1) {
    // No low-probability symbols: the walk hands the k-th symbol of the runs
    // to cell k x step (mod tableSize), and the step is odd, so cell u holds
    // symbol u x step^-1 of the runs: the cells are ranked in table order
    // straight from the runs, without the walk. (The walk closes exactly
    // when the runs fill the table.)
    if (length != tableSize) return Error(kFseErrorGeneric);
    const uint32_t mask = tableSize - 1, inverse = InverseOfOdd(TableStep(tableSize));
    RankInOrder([&](uint32_t u) { return uint32_t{runs[(u * inverse) & mask]}; }, tableSize, cumulative, place);
  } else {
    if (!SpreadRuns(tableSymbol, runs, length, tableSize, highThreshold)) return Error(kFseErrorGeneric);
    RankInOrder([&](uint32_t u) { return uint32_t{tableSymbol[u]}; }, tableSize, cumulative, place);
  }
  table->tableLog = tableLog;
  table->maxSymbolValue = maxSymbolValue;
  return 0;
}

// The fewest bits the coded stream of a block can take: every symbol sends
// at least tableLog - HighBit(n - 1) - 1 bits for a count n > 1 (its
// nbBitsOut is that or one more) and tableLog for a count of 1 or -1; the
// end adds both states and the end mark.
uint64_t FewestStreamBits(const uint32_t* counts, const int16_t* normalized, uint32_t tableLog,
                          const SymbolSet& present) {
  uint64_t bits = 2 * tableLog + 1;
  present.ForEach([&](uint32_t s) {
    const int32_t n = normalized[s];
    const uint32_t fewest = n <= 1 ? tableLog : tableLog - HighBit(static_cast<uint32_t>(n - 1)) - 1;
    bits += uint64_t{counts[s]} * fewest;
  });
  return bits;
}

}  // namespace

size_t FseNormalizeCount(int16_t* normalized, uint32_t tableLog, const uint32_t* counts,
                         size_t total, uint32_t maxSymbolValue) {
  // An alphabet beyond 255 is refused by NormalizeCount (after the table
  // log), with no set to visit.
  return NormalizeCount(normalized, tableLog, counts, total, maxSymbolValue,
                        maxSymbolValue > 255 ? SymbolSet{} : SymbolSet::OfCounts(counts, maxSymbolValue));
}

size_t FseWriteNCount(void* header, size_t capacity, const int16_t* normalized,
                      uint32_t maxSymbolValue, uint32_t tableLog, bool safe) {
  (void)safe;
  // Beyond 255 the description cannot close: an empty set gives the error.
  return WriteNCount(header, capacity, normalized, maxSymbolValue, tableLog,
                     maxSymbolValue > 255 ? SymbolSet{} : SymbolSet::OfNormalized(normalized, maxSymbolValue));
}

size_t FseBuildCTable(FseCTable* table, const int16_t* normalized, uint32_t maxSymbolValue,
                      uint32_t tableLog) {
  return BuildCTable(table, normalized, maxSymbolValue, tableLog,
                     maxSymbolValue > 255 ? SymbolSet{} : SymbolSet::OfNormalized(normalized, maxSymbolValue));
}

// The encoding of one symbol: nbBitsOut = (state + deltaNbBits) >> 16 low
// bits of the state go out, and the state moves to stateTable[(state >>
// nbBitsOut) + deltaFindState]. The main loop keeps the bit container in
// locals and stores eight bytes per four symbols (at most 4 x 12 + 7 bits are
// pending) while eight bytes of room are left; the last stretch goes through
// the bounded sink.
size_t FseCompressUsingCTable(void* destination, size_t capacity, const void* source, size_t size,
                              const FseCTable* table, bool fast) {
  (void)fast;  // the sink checks its bounds on every flush either way
  if (capacity < 8) return 0;
  const uint8_t* start = static_cast<const uint8_t*>(source);
  const uint8_t* ip = start + size;
  BitSink bits(destination, capacity);
  const uint16_t* stateTable = table->stateTable;
  const FseCTable::Transform* transforms = table->symbols;
  uint32_t state1 = 1u << table->tableLog, state2 = state1;
  auto encode = [&](uint32_t& state, uint8_t symbol, uint64_t& container, uint32_t& count) {
    const FseCTable::Transform t = transforms[symbol];
    // The address of the symbol's states less its first index (it may lie
    // before the table, hence integer arithmetic), taken apart from the state
    // so that the chain from state to state is add, shift, shift and one
    // load. The empty asm keeps the compiler from folding the table's base
    // back into the state's index, which would put an add and a sign
    // extension on that chain again.
    uintptr_t states = reinterpret_cast<uintptr_t>(stateTable) +
                       static_cast<uintptr_t>(static_cast<intptr_t>(t.deltaFindState) * 2);
    asm("" : "+r"(states));
    const uint32_t nbBitsOut = (state + t.deltaNbBits) >> 16;
    const uint32_t next = state >> nbBitsOut;
    container |= (state & kLowBits[nbBitsOut]) << count;
    count += nbBitsOut;
    state = reinterpret_cast<const uint16_t*>(states)[next];
  };
  if (size & 1) {
    encode(state1, *--ip, bits.container, bits.count);
    bits.Flush();
  }
  if (size & 2) {
    encode(state2, *--ip, bits.container, bits.count);
    encode(state1, *--ip, bits.container, bits.count);
    bits.Flush();
  }
  if (bits.overrun) return 0;
  {
    uint64_t container = bits.container;
    uint32_t count = bits.count;
    uint8_t* ptr = bits.ptr;
    uint8_t* const last = bits.end - 8;  // a flush stores 8 bytes at ptr
    while (ip > start && ptr <= last) {
      encode(state2, ip[-1], container, count);
      encode(state1, ip[-2], container, count);
      encode(state2, ip[-3], container, count);
      encode(state1, ip[-4], container, count);
      ip -= 4;
      memcpy(ptr, &container, 8);  // little-endian host
      ptr += count >> 3;
      container >>= count & 56;
      count &= 7;
    }
    bits.container = container;
    bits.count = count;
    bits.ptr = ptr;
  }
  while (ip > start) {
    encode(state2, *--ip, bits.container, bits.count);
    encode(state1, *--ip, bits.container, bits.count);
    encode(state2, *--ip, bits.container, bits.count);
    encode(state1, *--ip, bits.container, bits.count);
    bits.Flush();
    if (bits.overrun) return 0;
  }
  bits.Add(state2, table->tableLog);
  bits.Add(state1, table->tableLog);
  bits.Flush();
  bits.Add(1, 1);
  return bits.Close();
}

size_t FseCompress(void* destination, size_t capacity, const void* source, size_t size) {
  if (size <= 1) return 0;
  const uint8_t* src = static_cast<const uint8_t*>(source);
  uint32_t counts[256];
  uint32_t maxSymbolValue = 255;
  size_t largest = FseCountFast(counts, &maxSymbolValue, src, size);
  if (FseIsError(largest)) return largest;
  if (largest == size) return 1;
  if (largest == 1 || largest < (size >> 7)) return 0;
  uint32_t tableLog = OptimalTableLog(size, maxSymbolValue);
  const SymbolSet present = SymbolSet::OfCounts(counts, maxSymbolValue);
  int16_t normalized[256];
  size_t result = NormalizeCount(normalized, tableLog, counts, size, maxSymbolValue, present);
  if (FseIsError(result)) return result;
  uint8_t* out = static_cast<uint8_t*>(destination);
  size_t headerSize = WriteNCount(out, capacity, normalized, maxSymbolValue, tableLog, present);
  if (FseIsError(headerSize)) return headerSize;
  // A block whose coding surely leaves it no more than one byte shorter is
  // stored raw whatever the coding comes to: it needs neither the coding
  // table nor the coding (most small context-stream blocks end here).
  if (headerSize + ((FewestStreamBits(counts, normalized, tableLog, present) + 7) >> 3) >= size - 1) return 0;
  FseCTable table;
  result = BuildCTable(&table, normalized, maxSymbolValue, tableLog, present);
  if (FseIsError(result)) return result;
  size_t rest = capacity - headerSize;
  size_t streamSize = FseCompressUsingCTable(out + headerSize, rest, src, size, &table,
                                             rest >= size + (size >> 7));
  if (streamSize == 0) return 0;
  if (headerSize + streamSize >= size - 1) return 0;
  return headerSize + streamSize;
}

namespace {

// One block being decoded: its table, its bitstream read backwards from the
// end mark, the two states and the bytes written so far.
struct BlockDecoder {
  DecodeCell cells[1 << kFseMaxTableLog];
  const uint8_t* stream;
  BackwardBits bits;
  uint8_t* out;
  size_t capacity;
  size_t written;
  uint32_t state1, state2;
  bool fast;  // no symbol has half the table or more (every symbol takes bits)
};

// Reads the header, builds the table and the first states; 0, or the error
// result of the block.
size_t StartBlock(BlockDecoder& d, void* destination, size_t capacity, const void* source, size_t size) {
  if (size < 4) return Error(kFseErrorSrcTooSmall);
  const uint8_t* src = static_cast<const uint8_t*>(source);
  int16_t normalized[256];
  uint32_t maxSymbolValue = 255, tableLog = 0;
  uint8_t present[256];
  uint32_t presentCount = 0;
  size_t headerSize = ReadTableDescription(normalized, &maxSymbolValue, &tableLog, present,
                                           &presentCount, src, size);
  if (FseIsError(headerSize)) return headerSize;
  if (tableLog > static_cast<uint32_t>(kFseMaxTableLog)) return Error(kFseErrorTableLogTooLarge);
  if (headerSize >= size) return Error(kFseErrorSrcTooSmall);
  if (!BuildDecodeTable(d.cells, &d.fast, normalized, present, presentCount, tableLog))
    return Error(kFseErrorGeneric);
  d.stream = src + headerSize;
  const size_t streamSize = size - headerSize;
  const uint8_t last = d.stream[streamSize - 1];
  if (last == 0) return Error(kFseErrorCorrupted);
  d.bits = BackwardBits{d.stream, streamSize, static_cast<int64_t>(8 * (streamSize - 1) + HighBit(last))};
  d.state1 = d.bits.Read(tableLog);
  d.state2 = d.bits.Read(tableLog);
  d.out = static_cast<uint8_t*>(destination);
  d.capacity = capacity;
  d.written = 0;
  return 0;
}

// Stretches of four symbols need none of the checks of the single steps
// while more than 56 bits are left (four reads take at most 48, so no read
// runs past and the position stays above 0 before every symbol) and four
// symbols fit.
inline bool FourFit(int64_t position, size_t capacity, size_t written) {
  return position > 56 && capacity - written >= 4;
}

// Four symbols, state 1, 2, 1, 2, as the single steps would decode them.
// The bits come from one 8-byte window ending at the byte of the position's
// top bit (it holds at least 57 bits below the position). `consumed` counts
// the bits of the window already read modulo 64 (it stays below 64: at most
// 7 + 48), moving down by the shift of each cell (plus one in a table that
// is not fast), which is the same as moving up by its nbBits. The cell is
// taken as one word: its low six bits are the shift, and the fields above
// them are multiples of 64.
template <bool Fast>
__attribute__((always_inline)) inline void DecodeFour(const DecodeCell* cells, const uint8_t* stream,
                                                      int64_t& position, uint32_t& state1, uint32_t& state2,
                                                      uint8_t* o) {
  const int64_t windowByte = ((position + 7) >> 3) - 8;
  uint64_t window;
  memcpy(&window, stream + windowByte, 8);
  uint32_t consumed = static_cast<uint32_t>(8 * windowByte + 64 - position);
  auto decode = [&](uint32_t& state, uint8_t* at) {
    uint32_t cell;
    memcpy(&cell, cells + state, 4);
    *at = static_cast<uint8_t>(cell >> 8);
    const uint64_t top = window << (consumed & 63);
    state = (cell >> 16) + static_cast<uint32_t>((Fast ? top : top >> 1) >> (cell & 63));
    consumed -= cell + (Fast ? 0 : 1);
  };
  decode(state1, o);
  decode(state2, o + 1);
  decode(state1, o + 2);
  decode(state2, o + 3);
  position = 8 * windowByte + 64 - (consumed & 63);
}

// Decodes the rest of a started block; the result of the block.
template <bool Fast>
size_t FinishBlock(BlockDecoder& d) {
  const DecodeCell* cells = d.cells;
  const uint8_t* const stream = d.stream;
  BackwardBits bits = d.bits;
  uint8_t* const out = d.out;
  const size_t capacity = d.capacity;
  size_t written = d.written;
  uint32_t state1 = d.state1, state2 = d.state2;
  // Before each single symbol: stop at an overrun of the bits, a full
  // destination, or the end of the bits (and, for tables with dominant
  // symbols, a state of 0, since their symbols may take no bits).
  auto stop = [&](uint32_t state) {
    return bits.overflow || written == capacity || (bits.position == 0 && (Fast || state == 0));
  };
  for (;;) {
    while (FourFit(bits.position, capacity, written)) {
      DecodeFour<Fast>(cells, stream, bits.position, state1, state2, out + written);
      written += 4;
    }
    if (stop(state1)) break;
    const DecodeCell& c1 = cells[state1];
    out[written++] = c1.symbol;
    state1 = c1.newState + bits.Read(kShiftTop<Fast> - c1.shift);
    if (stop(state2)) break;
    const DecodeCell& c2 = cells[state2];
    out[written++] = c2.symbol;
    state2 = c2.newState + bits.Read(kShiftTop<Fast> - c2.shift);
  }
  if (!bits.overflow && bits.position == 0 && state1 == 0 && state2 == 0) return written;
  if (written == capacity) return Error(kFseErrorDstTooSmall);
  return Error(kFseErrorCorrupted);
}

size_t FinishBlock(BlockDecoder& d) { return d.fast ? FinishBlock<true>(d) : FinishBlock<false>(d); }

// The number of four-symbol stretches a block can surely still run: each
// reads at most 4 x kFseMaxTableLog bits and writes four bytes, so FourFit
// holds before every one of them. Counting them ahead keeps the checks out
// of the loop that runs two blocks side by side.
inline int64_t SureStretches(int64_t position, size_t capacity, size_t written) {
  if (!FourFit(position, capacity, written)) return 0;
  const int64_t byBits = (position - 57) / (4 * kFseMaxTableLog) + 1;
  const int64_t byRoom = static_cast<int64_t>((capacity - written) / 4);
  return byBits < byRoom ? byBits : byRoom;
}

// Both blocks run their four-symbol stretches side by side while both can,
// so that the four state chains (each a cell load, two or three shifts and
// an add per symbol) overlap; each goes on from where it stands and stops
// where it would stop alone, with exactly the steps it would take alone.
template <bool FastA, bool FastB>
void DecodeSideBySide(BlockDecoder& a, BlockDecoder& b) {
  int64_t positionA = a.bits.position, positionB = b.bits.position;
  uint8_t* outA = a.out + a.written;
  uint8_t* outB = b.out + b.written;
  uint32_t a1 = a.state1, a2 = a.state2, b1 = b.state1, b2 = b.state2;
  for (;;) {
    const int64_t sureA = SureStretches(positionA, a.capacity, static_cast<size_t>(outA - a.out));
    const int64_t sureB = SureStretches(positionB, b.capacity, static_cast<size_t>(outB - b.out));
    int64_t n = sureA < sureB ? sureA : sureB;
    if (n == 0) break;
    do {
      DecodeFour<FastA>(a.cells, a.stream, positionA, a1, a2, outA);
      DecodeFour<FastB>(b.cells, b.stream, positionB, b1, b2, outB);
      outA += 4;
      outB += 4;
    } while (--n != 0);
  }
  a.bits.position = positionA;
  b.bits.position = positionB;
  a.written = static_cast<size_t>(outA - a.out);
  b.written = static_cast<size_t>(outB - b.out);
  a.state1 = a1, a.state2 = a2, b.state1 = b1, b.state2 = b2;
}

void DecodeSideBySide(BlockDecoder& a, BlockDecoder& b) {
  if (a.fast)
    b.fast ? DecodeSideBySide<true, true>(a, b) : DecodeSideBySide<true, false>(a, b);
  else
    b.fast ? DecodeSideBySide<false, true>(a, b) : DecodeSideBySide<false, false>(a, b);
}

// One of the two lanes of FseDecompressBlocks: its jobs (indexes, in
// order), the next one to start and the decoder of the one under way.
struct DecodeLane {
  int32_t jobs[kFseMaxBlockJobs];
  int32_t count = 0;
  int32_t next = 0;
  int32_t current = -1;  // the job being decoded, -1 when the lane is done
  BlockDecoder decoder;

  // Starts the lane's next job that starts; jobs whose start fails take
  // that result. Returns whether one is under way.
  bool StartNext(FseBlockJob* all) {
    while (next < count) {
      const int32_t k = jobs[next++];
      FseBlockJob& job = all[k];
      const size_t started = StartBlock(decoder, job.destination, job.capacity, job.source, job.size);
      if (started == 0) {
        current = k;
        return true;
      }
      job.result = started;
    }
    current = -1;
    return false;
  }
  bool Stretching() const { return FourFit(decoder.bits.position, decoder.capacity, decoder.written); }
};

}  // namespace

void FseDecompressBlocks(FseBlockJob* jobs, int32_t count) {
  for (; count > kFseMaxBlockJobs; count -= kFseMaxBlockJobs, jobs += kFseMaxBlockJobs)
    FseDecompressBlocks(jobs, kFseMaxBlockJobs);
  // Two lanes of about equal work: the largest blocks first, each to the
  // lane with fewer bytes to restore so far.
  int32_t order[kFseMaxBlockJobs];
  for (int32_t i = 0; i < count; ++i) order[i] = i;
  std::sort(order, order + count, [&](int32_t x, int32_t y) {
    return jobs[x].capacity != jobs[y].capacity ? jobs[x].capacity > jobs[y].capacity : x < y;
  });
  DecodeLane lanes[2];
  size_t load[2] = {0, 0};
  for (int32_t i = 0; i < count; ++i) {
    const int32_t k = load[1] < load[0];
    lanes[k].jobs[lanes[k].count++] = order[i];
    load[k] += jobs[order[i]].capacity;
  }
  DecodeLane& a = lanes[0];
  DecodeLane& b = lanes[1];
  bool busyA = a.StartNext(jobs), busyB = b.StartNext(jobs);
  // Side by side while both lanes have a block; a block that can take no
  // more four-symbol stretches finishes alone (a few single steps) and the
  // lane starts its next one.
  while (busyA && busyB) {
    DecodeSideBySide(a.decoder, b.decoder);
    if (!a.Stretching()) {
      jobs[a.current].result = FinishBlock(a.decoder);
      busyA = a.StartNext(jobs);
    }
    if (!b.Stretching()) {
      jobs[b.current].result = FinishBlock(b.decoder);
      busyB = b.StartNext(jobs);
    }
  }
  // The lane left over goes on alone.
  for (DecodeLane* lane : {&a, &b}) {
    while (lane->current >= 0) {
      jobs[lane->current].result = FinishBlock(lane->decoder);
      lane->StartNext(jobs);
    }
  }
}

size_t FseDecompress(void* destination, size_t capacity, const void* source, size_t size) {
  BlockDecoder d;
  const size_t started = StartBlock(d, destination, capacity, source, size);
  return started != 0 ? started : FinishBlock(d);
}
