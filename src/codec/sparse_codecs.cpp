// Sparse zero-suppression codecs: scalar references, dispatch, the split
// form, the 16-bit row format and the two helpers (formats in the header).
#include "codec/sparse_codecs.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>

#include "base/output.h"
#include "base/settings.h"

namespace scalar_kernels {

// Packs the row in groups of 16. Bit k of a group's mask is set when row[base + k] is non-zero,
// and the non-zero values are appended to valuesOut in row order. It returns their number n.
// masksOut takes (count + 15) / 16 entries, and the bits past count in the last group stay 0.
int32_t EncodeNonZero32(int32_t* valuesOut, uint16_t* masksOut, const int32_t* row, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 16) {
    int32_t end = base + 16 < count ? base + 16 : count;
    uint16_t mask = 0;
    for (int32_t i = base; i < end; ++i) {
      if (row[i] != 0) {
        mask |= static_cast<uint16_t>(1u << (i - base));
        valuesOut[n++] = row[i];
      }
    }
    masksOut[base / 16] = mask;
  }
  return n;
}

// Reverses EncodeNonZero32. It walks the row and takes the next packed value for each set bit, so
// `values` must hold at least as many entries as there are set bits below count.
void DecodeNonZero32(int32_t* rowOut, const int32_t* values, const uint16_t* masks, int32_t count) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    bool set = (masks[i / 16] >> (i % 16)) & 1;
    rowOut[i] = set ? values[n++] : 0;
  }
}

// The same as EncodeNonZero32 but with 32 values per uint32 mask. A count of 40 fills masks[0]
// fully and bits 0..7 of masks[1].
int32_t EncodeNonZero16(int16_t* valuesOut, uint32_t* masksOut, const int16_t* row, int32_t count) {
  int32_t n = 0;
  for (int32_t base = 0; base < count; base += 32) {
    int32_t end = base + 32 < count ? base + 32 : count;
    uint32_t mask = 0;
    for (int32_t i = base; i < end; ++i) {
      if (row[i] != 0) {
        mask |= 1u << (i - base);
        valuesOut[n++] = row[i];
      }
    }
    masksOut[base / 32] = mask;
  }
  return n;
}

void DecodeNonZero16(int16_t* rowOut, const int16_t* values, const uint32_t* masks, int32_t count) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    bool set = (masks[i / 32] >> (i % 32)) & 1;
    rowOut[i] = set ? values[n++] : 0;
  }
}

}  // namespace scalar_kernels

// Picks the AVX-512 kernel when UseAvx512() says so and the AVX2 kernel otherwise. The 16-bit
// forms below always use AVX2.
int32_t EncodeNonZero32(int32_t* valuesOut, uint16_t* masksOut, const int32_t* row, int32_t count) {
  if (UseAvx512()) return avx512_kernels::EncodeNonZero32(valuesOut, masksOut, row, count);
  return avx2_kernels::EncodeNonZero32(valuesOut, masksOut, row, count);
}

void DecodeNonZero32(int32_t* rowOut, const int32_t* values, const uint16_t* masks, int32_t count) {
  if (UseAvx512()) return avx512_kernels::DecodeNonZero32(rowOut, values, masks, count);
  avx2_kernels::DecodeNonZero32(rowOut, values, masks, count);
}

int32_t EncodeNonZero16(int16_t* valuesOut, uint32_t* masksOut, const int16_t* row, int32_t count) {
  return avx2_kernels::EncodeNonZero16(valuesOut, masksOut, row, count);
}

void DecodeNonZero16(int16_t* rowOut, const int16_t* values, const uint32_t* masks, int32_t count) {
  avx2_kernels::DecodeNonZero16(rowOut, values, masks, count);
}

// Counts only mask bits below count. For count 20, group 1 keeps 4 bits (mask 0xF), so bits set
// past the end of the row are never counted.
int32_t CountMaskBits32(const uint16_t* masks, int32_t count) {
  int32_t bits = 0;
  for (int32_t g = 0; g * 16 < count; ++g) {
    int32_t valid = count - g * 16 < 16 ? count - g * 16 : 16;
    bits += std::popcount(static_cast<uint32_t>(masks[g]) & ((1u << valid) - 1));
  }
  return bits;
}

int32_t CountMaskBits16(const uint32_t* masks, int32_t count) {
  int32_t bits = 0;
  for (int32_t g = 0; g * 32 < count; ++g) {
    int32_t valid = count - g * 32 < 32 ? count - g * 32 : 32;
    // A full group needs its own mask because 1u << 32 is undefined for a 32-bit shift.
    uint32_t keep = valid == 32 ? 0xFFFFFFFFu : (1u << valid) - 1;
    bits += std::popcount(masks[g] & keep);
  }
  return bits;
}

// Each full group of 16 becomes a 2-byte mask of the values whose uint16 form is 256 or more. The
// low bytes of the other values follow, then the wide values at 2 bytes each. A group with 3 wide
// values takes 2 + 13 + 6 = 21 bytes. The last n % 16 values are copied plain.
uint8_t* SplitSmallValues(uint8_t* out, const int16_t* values, int32_t n) {
  int32_t full = n / 16;
  for (int32_t g = 0; g < full; ++g) {
    const int16_t* v = values + 16 * g;
    uint16_t mask = 0;
    for (int k = 0; k < 16; ++k)
      if (static_cast<uint16_t>(v[k]) >= 256) mask |= static_cast<uint16_t>(1u << k);
    std::memcpy(out, &mask, 2);
    out += 2;
    for (int k = 0; k < 16; ++k)
      if (!((mask >> k) & 1)) *out++ = static_cast<uint8_t>(v[k]);
    for (int k = 0; k < 16; ++k)
      if ((mask >> k) & 1) {
        std::memcpy(out, &v[k], 2);
        out += 2;
      }
  }
  // No tail, no copy: an empty row may come without arrays.
  int32_t rest = n - 16 * full;
  if (rest > 0) std::memcpy(out, values + 16 * full, 2 * static_cast<size_t>(rest));
  return out + 2 * rest;
}

// Undoes SplitSmallValues for n values. It returns the byte after the consumed input, or nullptr
// as soon as a group or the tail would read past inEnd.
const uint8_t* JoinSmallValues(int16_t* out, int32_t n, const uint8_t* in, const uint8_t* inEnd) {
  int32_t full = n / 16;
  for (int32_t g = 0; g < full; ++g) {
    if (inEnd - in < 2) return nullptr;
    uint16_t mask;
    std::memcpy(&mask, in, 2);
    in += 2;
    int large = std::popcount(static_cast<uint32_t>(mask));
    // A group's body is 16 - large single bytes plus 2 * large wide bytes, which is 16 + large.
    if (inEnd - in < 16 + large) return nullptr;
    const uint8_t* small = in;
    const uint8_t* wide = in + (16 - large);
    int16_t* v = out + 16 * g;
    for (int k = 0; k < 16; ++k) {
      if ((mask >> k) & 1) {
        std::memcpy(&v[k], wide, 2);
        wide += 2;
      } else {
        // Small values were below 256 as uint16, so widening the byte restores them exactly.
        v[k] = static_cast<int16_t>(*small++);
      }
    }
    in += 16 + large;
  }
  int32_t rest = n - 16 * full;
  if (inEnd - in < 2 * rest) return nullptr;
  if (rest > 0) std::memcpy(out + 16 * full, in, 2 * static_cast<size_t>(rest));
  return in + 2 * rest;
}

namespace {

// Scratch for up to stackScratchBytes on the stack, beyond that on the heap.
constexpr size_t stackScratchBytes = 25968;

// Get hands out the fixed local buffer for small requests. Larger requests get a fresh
// uninitialised heap block, which replaces and frees any earlier block.
struct Scratch {
  alignas(32) uint8_t local[stackScratchBytes];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* Get(size_t bytes) {
    if (bytes <= stackScratchBytes) return local;
    heap = std::make_unique_for_overwrite<uint8_t[]>(bytes);
    return heap.get();
  }
};

}  // namespace

// Output layout: groups * 4 bytes of masks, a 4-byte marker, then the packed values. The values
// are plain when the marker is -1 and in split form when the marker is n. An empty row writes only
// the marker -1.
uint8_t* EncodeSparse16(uint8_t* out, const int16_t* row, int32_t count) {
  if (count <= 0) {
    int32_t marker = -1;
    std::memcpy(out, &marker, 4);
    return out + 4;
  }
  // Masks, and the packed values right after the marker.
  int32_t groups = (count + 31) / 32;
  uint8_t* markerAt = out + 4 * static_cast<size_t>(groups);
  uint8_t* valuesAt = markerAt + 4;
  Scratch scratch;
  uint8_t* work = scratch.Get(4 * static_cast<size_t>(count) + 16);
  // Pack into the scratch first so that the output area needs no alignment.
  auto* packed = reinterpret_cast<int16_t*>(work);
  // The masks start after the 2 * count bytes of values. For an odd count the offset is rounded up
  // by 2 bytes so that the uint32 masks stay 4-byte aligned.
  auto* maskScratch = reinterpret_cast<uint32_t*>(work + 2 * static_cast<size_t>(count) + 2 * (count & 1));
  int32_t n = EncodeNonZero16(packed, maskScratch, row, count);
  std::memcpy(out, maskScratch, 4 * static_cast<size_t>(groups));
  // Size of the split form: 18 + k bytes per full group of 16, plus
  // the plain tail.
  int64_t splitSize = 2LL * (n % 16);
  for (int32_t g = 0; g < n / 16; ++g) {
    int large = 0;
    for (int k = 0; k < 16; ++k) large += static_cast<uint16_t>(packed[16 * g + k]) >= 256;
    splitSize += 18 + large;
  }
  // The shorter form wins; a tie keeps the plain values.
  int32_t marker = splitSize < 2LL * n ? n : -1;
  std::memcpy(markerAt, &marker, 4);
  if (marker == -1) {
    std::memcpy(valuesAt, packed, 2 * static_cast<size_t>(n));
    return valuesAt + 2 * n;
  }
  return SplitSmallValues(valuesAt, packed, n);
}

// Returns the byte after this row's encoding, or nullptr when the input is shorter than the masks,
// the marker or the values need. It also returns nullptr when a split marker disagrees with the
// mask bit count.
const uint8_t* DecodeSparse16(int16_t* rowOut, int32_t count, const uint8_t* in, int64_t inputSize) {
  const uint8_t* inEnd = in + inputSize;
  // An empty row consumes its 4-byte marker without checking the marker's value.
  if (count <= 0) return inputSize >= 4 ? in + 4 : nullptr;
  int32_t groups = (count + 31) / 32;
  if (inputSize < 4LL * groups + 4) return nullptr;
  Scratch scratch;
  uint8_t* work = scratch.Get(4 * static_cast<size_t>(count) + 16);
  auto* values = reinterpret_cast<int16_t*>(work);
  auto* masks = reinterpret_cast<uint32_t*>(work + 2 * static_cast<size_t>(count) + 2 * (count & 1));
  std::memcpy(masks, in, 4 * static_cast<size_t>(groups));
  // n comes from the masks alone, so it decides how many values are read in either form.
  int32_t n = CountMaskBits16(masks, count);
  int32_t marker;
  std::memcpy(&marker, in + 4 * groups, 4);
  const uint8_t* p = in + 4 * groups + 4;
  if (marker == -1) {
    if (inEnd - p < 2LL * n) return nullptr;
    std::memcpy(values, p, 2 * static_cast<size_t>(n));
    p += 2 * n;
  } else {
    if (marker != n) return nullptr;
    p = JoinSmallValues(values, n, p, inEnd);
    if (!p) return nullptr;
  }
  DecodeNonZero16(rowOut, values, masks, count);
  return p;
}

// Sets output[destination] to 1 or 0 depending on whether source[source] is non-zero. When
// destinations repeat, the last pair wins.
void MarkNonZero(const IndexPair* pairs, int32_t count, const int32_t* source, int16_t* output) {
  for (int32_t i = 0; i < count; ++i) output[pairs[i].destination] = source[pairs[i].source] != 0 ? 1 : 0;
}

namespace {

// These counters are process-wide and shared by every caller of PrintValueStats.
std::atomic<int64_t> statsZero{0}, statsSmall{0}, statsMedium{0}, statsLarge{0}, statsOther{0}, statsTotal{0};
std::atomic<int64_t> statsInterval{100000000};

}  // namespace

// Sets the print interval and zeroes every counter, total included, so a new interval starts from
// scratch.
void ResetValueStats(int64_t printInterval) {
  statsInterval = printInterval;
  for (auto* counter : {&statsZero, &statsSmall, &statsMedium, &statsLarge, &statsOther, &statsTotal}) *counter = 0;
}

void PrintValueStats(const uint16_t* row, int32_t count) {
  // Every value of the row is counted, the last one included. Zero falls in
  // both the zero and the small class (small means 0..255).
  int64_t interval = statsInterval.load(std::memory_order_relaxed);
  for (int32_t i = 0; i < count; ++i) {
    uint16_t v = row[i];
    if (v == 0) statsZero.fetch_add(1, std::memory_order_relaxed);
    if (v < 256)
      statsSmall.fetch_add(1, std::memory_order_relaxed);
    else if (v < 4096)
      statsMedium.fetch_add(1, std::memory_order_relaxed);
    else
      statsLarge.fetch_add(1, std::memory_order_relaxed);
    // Each caller sees its own post-increment total, so only the call that reaches a multiple of
    // the interval prints.
    int64_t total = statsTotal.fetch_add(1, std::memory_order_relaxed) + 1;
    if (total % interval == 0) {
      double t = static_cast<double>(total);
      LockedPrintf("%.2f%% %.2f%% %.2f%% %.2f%% %.2f%%\n", 100.0 * statsZero.load() / t,
                   100.0 * statsSmall.load() / t, 100.0 * statsMedium.load() / t, 100.0 * statsLarge.load() / t,
                   100.0 * statsOther.load() / t);
      // Zeroing after the print makes each printed line cover one interval of values. With the
      // default interval, a line appears every 100000000 values.
      ResetValueStats(interval);
    }
  }
}
