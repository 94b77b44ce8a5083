// AVX2 forms of the kernels of the FSE multi-stream coder. Each is equal to
// its scalar reference in scalar_kernels for every input.
//
// NonZeroGroupMasks: 32 values at a time packed to bytes with signed
// saturation (a non-zero value stays non-zero) and compared at once; then
// one compare per group of 8 values; the last short group through a masked
// load.
//
// PrefixSumRow16/32: the running sum of a vector in three (two) shifted adds
// within each 128-bit half, the low half's total added to the high half, and
// the total of all values before the vector (kept apart, so that the chain
// from vector to vector is one add) and the base (p[i] or p[0]) added on
// the way out. The values left after the last full
// vector continue the same sum in scalar. Sums wrap like the scalar ones,
// modulo the width of the lanes.
//
// DecodeContextChain: the look-ahead planes P[k] (lane c: byte k after
// context c's position) live in registers. A step broadcasts the context c
// to all lanes; P[0] shuffled by it gives e in every lane and the minimum
// with 15 the next context: that is the whole chain from byte to byte.
// Consuming from c shifts lane c down the planes and puts the byte
// kContextPeek after it into the last plane. That byte's address takes the
// count of bytes consumed from c in this batch from a vector of counts
// (lane c, one subtraction per step), so no position is stored and loaded
// again within a batch; the positions move by the counts at the end of each
// batch (at most 255 steps, the width of a count lane).
//
// TakeRowMasks: a 64-bit word at a time, popcnt.
//
// CodeRowValues: the groups with a non-zero value are found 32 at a time
// (a compare of the mask bytes with zero) and taken in turn. A group of 8
// values becomes its bytes min(v - 1, 255) (subtract, unsigned minimum, two
// packs; zero values give 255 there but are dropped), moved together by a
// byte shuffle chosen by the group's mask byte and stored as 8 bytes at the
// count so far. The escaped e (the non-zero lanes whose byte is 255) are
// moved together by a dword permutation from the same table, chosen by the
// escape mask, and stored as 8 at the escape count so far; they are written
// out after the groups, in row order, with no branch per group. The
// contexts are min(byte before, 15), 16 at a time, with a 0 before the
// first byte. The scatter keeps the number of bytes each context took in
// the batch in the byte lanes of one register: a step broadcasts the
// context, reads its lane (the offset from the context's position at the
// batch start) by a shuffle and subtracts the compare of the context with
// the lane numbers. The chain from step to step is that one subtraction;
// the positions are read, never written, within a batch.
//
// ExpandRow16: a chunk of 16 context bytes becomes 16 values in 16-bit
// lanes; the escape bytes of the chunk's lanes with e = 255 are spread over
// those lanes by a byte shuffle per half (the control chosen by the half's
// escape mask); a chunk that holds a 32-bit escape is done in scalar. The
// chunk's running sum (as in PrefixSumRow16) gives the sums of the first k
// non-zero values for every k. The row itself needs no further sum: value i
// is the sum at its rank (the non-zero values at or before i), so each
// group of 8 is one shuffle of the sums, chosen by the group's mask byte,
// plus the base; two groups per 256-bit vector. The last short group is
// the group of the 8 values ending at the row's end (in scalar when the row
// is shorter), so nothing past the row is stored.
#include <immintrin.h>

#include <cstring>
#include <type_traits>

#include "codec/fse_multi_stream.h"

namespace {

// Replaces v by the running sums of its 16 uint16 lanes (lane i: lanes
// 0..i added, modulo 2^16) and returns, in every lane of each 128-bit half,
// the running sum at that half's last lane; the high half's is the total of
// all 16 (broadcast it with _mm256_permute2x128_si256(totals, totals, 0x11)).
inline __m256i RunningSum16(__m256i& v) {
  const __m256i lastOfHalf = _mm256_set1_epi16(0x0F0E);  // bytes 14, 15 of each half
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 2));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
  const __m256i halfTotals = _mm256_shuffle_epi8(v, lastOfHalf);
  v = _mm256_add_epi16(v, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));
  return _mm256_shuffle_epi8(v, lastOfHalf);
}

// Shuffle controls chosen by a group's mask byte m (8 lanes):
//  - bytes: move the first popcount(m) bytes of a vector to the lanes whose
//    bit is set in m, in order, and zero the other lanes;
//  - ranks: for 16-bit lanes, lane i takes word popcount(m & (2^(i+1) - 1))
//    - (m & 1) of the source: the running sums of the row's non-zero values,
//    loaded from the count of those before the group plus (m & 1), hold the
//    row's running sum at every lane of the group within 8 words.
// Built at compile time: no code of this file runs at start-up.
struct ExpandControls {
  alignas(16) uint8_t bytes[256][16];
  alignas(16) uint8_t ranks[256][16];
};

constexpr ExpandControls MakeExpandControls() {
  ExpandControls t{};
  for (int32_t m = 0; m < 256; ++m) {
    int32_t rank = 0;
    for (int32_t i = 0; i < 16; ++i) t.bytes[m][i] = 0x80;
    for (int32_t i = 0; i < 8; ++i) {
      if (m >> i & 1) {
        t.bytes[m][i] = static_cast<uint8_t>(rank);
        ++rank;
      }
      const int32_t word = rank - (m & 1);
      t.ranks[m][2 * i] = static_cast<uint8_t>(2 * word);
      t.ranks[m][2 * i + 1] = static_cast<uint8_t>(2 * word + 1);
    }
  }
  return t;
}

constexpr ExpandControls kExpand = MakeExpandControls();

// Shuffle controls that gather a group's non-zero lanes: for mask byte m,
// byte k is the lane of the k-th set bit of m (k < popcount(m)).
struct GatherControls {
  alignas(8) uint8_t bytes[256][8];
};

constexpr GatherControls MakeGatherControls() {
  GatherControls t{};
  for (int32_t m = 0; m < 256; ++m) {
    int32_t k = 0;
    for (int32_t i = 0; i < 8; ++i) t.bytes[m][i] = 0x80;
    for (int32_t i = 0; i < 8; ++i)
      if (m >> i & 1) t.bytes[m][k++] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr GatherControls kGather = MakeGatherControls();

__m128i Control(const uint8_t (&table)[256][16], uint32_t m) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(table[m]));
}

}  // namespace

namespace avx2_kernels {

void NonZeroGroupMasks(uint8_t* masks, const uint32_t* v, int32_t n) {
  const __m256i zero = _mm256_setzero_si256();
  // The dwords of the packed bytes in value order (the packs work within
  // each 128-bit half).
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int32_t base = 0, g = 0;
  for (; base + 32 <= n; base += 32, g += 4) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base + 8));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base + 16));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base + 24));
    const __m256i packed = _mm256_permutevar8x32_epi32(
        _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d)), order);
    const uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(packed, zero)));
    const uint32_t nonZero = ~zeros;
    memcpy(masks + g, &nonZero, 4);  // little-endian host: group g first
  }
  for (; base + 8 <= n; base += 8, ++g) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + base));
    uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, zero))));
    masks[g] = static_cast<uint8_t>(~zeros);
  }
  if (base < n) {
    // The last short group: its values only are loaded (masked lanes read
    // as zero and are cut off the mask).
    const int32_t length = n - base;
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(length), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i x = _mm256_maskload_epi32(reinterpret_cast<const int*>(v + base), keep);
    const uint32_t zeros = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x, zero))));
    masks[g] = static_cast<uint8_t>(~zeros & ((1u << length) - 1));
  }
}

void PrefixSumRow16(uint16_t* x, const uint16_t* p, int32_t n, bool doubleDelta) {
  if (n <= 0) return;
  const uint16_t first = p ? p[0] : 0;
  const __m256i firstLanes = _mm256_set1_epi16(static_cast<int16_t>(first));
  __m256i carry = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i totals = RunningSum16(v);
    const __m256i base =
        doubleDelta ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)) : firstLanes;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm256_add_epi16(_mm256_add_epi16(v, carry), base));
    carry = _mm256_add_epi16(carry, _mm256_permute2x128_si256(totals, totals, 0x11));
  }
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
  for (; i < n; ++i) {
    sum += x[i];
    x[i] = static_cast<uint16_t>(sum + (doubleDelta ? static_cast<uint32_t>(p[i]) : first));
  }
}

void PrefixSumRow32(uint32_t* x, const uint32_t* p, int32_t n, bool doubleDelta) {
  if (n <= 0) return;
  const uint32_t first = p ? p[0] : 0u;
  const __m256i firstLanes = _mm256_set1_epi32(static_cast<int32_t>(first));
  const __m256i lastLane = _mm256_set1_epi32(7);
  __m256i carry = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    const __m256i halfTotals = _mm256_shuffle_epi32(v, 0xFF);
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08));
    const __m256i base =
        doubleDelta ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)) : firstLanes;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm256_add_epi32(_mm256_add_epi32(v, carry), base));
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(v, lastLane));
  }
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
  for (; i < n; ++i) {
    sum += x[i];
    x[i] = sum + (doubleDelta ? p[i] : first);
  }
}

int32_t TakeRowMasks(uint8_t* masks, const uint8_t* from, int32_t n) {
  int64_t count = 0;
  for (int32_t w = 0; 64 * w < n; ++w) {
    uint64_t bits;
    memcpy(&bits, from + 8 * w, 8);
    if (n - 64 * w < 64) bits &= (uint64_t{1} << (n - 64 * w)) - 1;
    memcpy(masks + 8 * w, &bits, 8);
    count += _mm_popcnt_u64(bits);
  }
  return static_cast<int32_t>(count);
}

int32_t CodeRowValues(uint8_t** cursors, const uint32_t* values, const uint8_t* masks, int32_t n) {
  // bytes[0] = 0 stands before the row (context 0); bytes[1 + k] is the byte
  // of the k-th non-zero value. Room for an 8-byte store at every count and
  // for 16-byte loads past the last byte; the same for the escaped e and
  // 32-byte stores.
  alignas(32) uint8_t bytes[kMaxRowCount + 48];
  alignas(32) uint8_t contexts[kMaxRowCount + 32];
  alignas(32) uint32_t escapedValues[kMaxRowCount + 8];
  int32_t count = 0, escapes = 0;
  bytes[0] = 0;
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i byteMax = _mm256_set1_epi32(255);
  const __m256i zero = _mm256_setzero_si256();
  const __m128i escapeByte = _mm_set1_epi8(-1);
  const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int32_t groups = (n + 7) / 8;
  for (int32_t chunk = 0; chunk < groups; chunk += 32) {
    // The groups of the chunk with a non-zero value.
    const __m256i m32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks + chunk));
    uint32_t live = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(m32, zero)));
    if (groups - chunk < 32) live &= (1u << (groups - chunk)) - 1;
    for (; live != 0; live &= live - 1) {
      const int32_t g = chunk + __builtin_ctz(live);
      const uint32_t m = masks[g];
      __m256i x;
      if (8 * g + 8 <= n) {
        x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * g));
      } else {
        // The last short group: its values only are loaded.
        x = _mm256_maskload_epi32(reinterpret_cast<const int*>(values + 8 * g),
                                  _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8 * g), laneIndex));
      }
      const __m256i e = _mm256_sub_epi32(x, one);
      // Within each 128-bit half the packs leave lanes 4h..4h+3 as bytes in
      // dword 0.
      const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(_mm256_min_epu32(e, byteMax), zero), zero);
      const __m128i lanes = _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
      const __m128i control = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kGather.bytes[m]));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + 1 + count), _mm_shuffle_epi8(lanes, control));
      count += _mm_popcnt_u32(m);
      // The escaped e of the group, moved together the same way.
      const uint32_t escaped = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes, escapeByte))) & m;
      const __m256i order =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(kGather.bytes[escaped])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(escapedValues + escapes), _mm256_permutevar8x32_epi32(e, order));
      escapes += _mm_popcnt_u32(escaped);
    }
  }

  // The escape bytes in row order.
  int32_t maxEscaped = 0;
  uint8_t* low = cursors[16];
  uint8_t* high = cursors[17];
  for (int32_t k = 0; k < escapes; ++k) {
    const uint32_t e = escapedValues[k];
    maxEscaped = static_cast<int32_t>(e) > maxEscaped ? static_cast<int32_t>(e) : maxEscaped;
    if (e < 65535) {
      *low++ = static_cast<uint8_t>(e & 255);
      *high++ = static_cast<uint8_t>(e >> 8);
    } else {
      *low++ = 255;
      *high++ = 255;
      for (int32_t j = 0; j < 4; ++j) *cursors[18 + j]++ = static_cast<uint8_t>(e >> (8 * j));
    }
  }
  cursors[16] = low;
  cursors[17] = high;
  if (count == 0) return maxEscaped;

  // The context of each byte: min(byte before, 15).
  const __m128i fifteen = _mm_set1_epi8(15);
  for (int32_t k = 0; k < count; k += 16)
    _mm_store_si128(reinterpret_cast<__m128i*>(contexts + k),
                    _mm_min_epu8(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes + k)), fifteen));

  // Each byte to its context's position plus the count that context took
  // before it in the batch; the positions (four per vector) move by the
  // counts after the batch.
  const __m128i laneNumbers = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int32_t done = 0; done < count;) {
    const int32_t end = count - done < 255 ? count : done + 255;
    __m128i taken = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int32_t k = done; k < end; ++k) {
      const uint32_t c = contexts[k];
      const __m128i context = _mm_broadcastb_epi8(_mm_loadu_si32(contexts + k));
      const uint32_t offset = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(taken, context))) & 255;
      cursors[c][offset] = bytes[1 + k];
      taken = _mm_sub_epi8(taken, _mm_cmpeq_epi8(laneNumbers, context));
    }
    const auto move = [&](int32_t q, __m128i counts) {
      __m256i* at = reinterpret_cast<__m256i*>(cursors + 4 * q);
      _mm256_storeu_si256(at, _mm256_add_epi64(_mm256_loadu_si256(at), _mm256_cvtepu8_epi64(counts)));
    };
    move(0, taken);
    move(1, _mm_srli_si128(taken, 4));
    move(2, _mm_srli_si128(taken, 8));
    move(3, _mm_srli_si128(taken, 12));
    done = end;
  }
  return maxEscaped;
}

void DecodeContextChain(uint8_t* e, int32_t count, const uint8_t** cursors, ContextPeek& peek) {
  __m128i plane[kContextPeek];
#pragma GCC unroll 16
  for (int32_t k = 0; k < kContextPeek; ++k) plane[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(peek[k]));
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i fifteen = _mm_set1_epi8(15);
  __m128i context = _mm_setzero_si128();
  uint32_t c = 0;
  for (int32_t done = 0; done < count;) {
    const int32_t batch = count - done < 255 ? count - done : 255;
    __m128i consumed = _mm_setzero_si128();
    for (int32_t j = 0; j < batch; ++j) {
      const __m128i value = _mm_shuffle_epi8(plane[0], context);
      const __m128i lane = _mm_cmpeq_epi8(lanes, context);
      const uint32_t used = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(consumed, context))) & 255;
      const __m128i refill = _mm_set1_epi8(static_cast<char>(cursors[c][kContextPeek + used]));
#pragma GCC unroll 16
      for (int32_t k = 0; k + 1 < kContextPeek; ++k) plane[k] = _mm_blendv_epi8(plane[k], plane[k + 1], lane);
      plane[kContextPeek - 1] = _mm_blendv_epi8(plane[kContextPeek - 1], refill, lane);
      consumed = _mm_sub_epi8(consumed, lane);
      context = _mm_min_epu8(value, fifteen);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(e + done + j), value);
      c = static_cast<uint32_t>(_mm_cvtsi128_si32(context)) & 255;
    }
    alignas(16) uint8_t counts[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(counts), consumed);
    for (int32_t s = 0; s < 16; ++s) cursors[s] += counts[s];
    done += batch;
  }
#pragma GCC unroll 16
  for (int32_t k = 0; k < kContextPeek; ++k) _mm_store_si128(reinterpret_cast<__m128i*>(peek[k]), plane[k]);
}

void ExpandRow16(uint16_t* out, int32_t n, const uint8_t* masks, const uint8_t* e, int32_t count,
                 const uint8_t** escapes, const uint16_t* p, bool doubleDelta) {
  // sums[k]: the sum of the row's first k non-zero differences (mod 2^16).
  alignas(32) uint16_t sums[kMaxRowCount + 32];
  alignas(32) uint16_t chunk[16] = {};  // the differences of a chunk done in scalar
  sums[0] = 0;
  const uint8_t* low = escapes[0];
  const uint8_t* high = escapes[1];
  const __m128i escapeByte = _mm_set1_epi8(-1);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i byteMax = _mm256_set1_epi16(255);
  __m256i carry = _mm256_setzero_si256();
  for (int32_t j = 0; j < count; j += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + j));
    uint32_t escaped = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escapeByte)));
    if (count - j < 16) escaped &= (1u << (count - j)) - 1;
    __m256i v = _mm256_cvtepu8_epi16(bytes);
    __m256i u;
    bool scalarChunk = false;
    if (escaped != 0) {
      const uint32_t m0 = escaped & 255, m1 = escaped >> 8;
      const int32_t k0 = _mm_popcnt_u32(m0), k = _mm_popcnt_u32(escaped);
      const auto spread = [&](const uint8_t* from) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)),
                                           Control(kExpand.bytes, m0));
        const __m128i b = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + k0)),
                                           Control(kExpand.bytes, m1));
        return _mm_unpacklo_epi64(a, b);
      };
      const __m128i lo = spread(low), hi = spread(high);
      const __m256i wide = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(wide, _mm256_set1_epi16(-1))) != 0) {
        // A 32-bit escape: the chunk in scalar.
        scalarChunk = true;
        const int32_t end = count - j < 16 ? count : j + 16;
        for (int32_t i = j; i < end; ++i) {
          uint32_t value = e[i];
          if (value == 255) {
            const uint32_t l = *low++, h = *high++;
            value = l + 256 * h;
            if (value == 65535) {
              value = 0;
              for (int32_t b = 0; b < 4; ++b) value |= uint32_t{*escapes[2 + b]++} << (8 * b);
            }
          }
          const uint32_t t = value + 1;
          chunk[i - j] = static_cast<uint16_t>((t >> 1) ^ (0u - (t & 1)));
        }
        u = _mm256_load_si256(reinterpret_cast<const __m256i*>(chunk));
      } else {
        v = _mm256_blendv_epi8(v, wide, _mm256_cmpeq_epi16(v, byteMax));
        low += k;
        high += k;
      }
    }
    if (!scalarChunk) {
      const __m256i t = _mm256_add_epi16(v, one);
      u = _mm256_xor_si256(_mm256_srli_epi16(t, 1), _mm256_sub_epi16(_mm256_setzero_si256(), _mm256_and_si256(t, one)));
    }
    // The running sum of the chunk (lanes past count hold sums that no
    // group selects).
    const __m256i totals = RunningSum16(u);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 1 + j), _mm256_add_epi16(u, carry));
    carry = _mm256_add_epi16(carry, _mm256_permute2x128_si256(totals, totals, 0x11));
  }
  // Both positions in one store, as the decoder reads them back.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(escapes),
                   _mm_set_epi64x(reinterpret_cast<int64_t>(high), reinterpret_cast<int64_t>(low)));
  // Every lane of a group takes the running sum at its rank among the
  // non-zero values (one shuffle of the sums, two groups at a time, one per
  // 128-bit half), plus the base.
  const uint16_t first = p ? p[0] : 0;
  const __m256i firstLanes = _mm256_set1_epi16(static_cast<int16_t>(first));
  int32_t before = 0;  // non-zero values before group g
  int32_t g = 0;
  const auto groups = [&](auto doubleDeltaTag) {
    constexpr bool kDoubleDelta = decltype(doubleDeltaTag)::value;
    for (; 8 * g + 16 <= n; g += 2) {
      const uint32_t m0 = masks[g], m1 = masks[g + 1];
      const uint16_t* from0 = sums + before + (m0 & 1);
      before += _mm_popcnt_u32(m0);
      const uint16_t* from1 = sums + before + (m1 & 1);
      before += _mm_popcnt_u32(m1);
      const __m256i src = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(from1),
                                              reinterpret_cast<const __m128i*>(from0));
      const __m256i control = _mm256_set_m128i(Control(kExpand.ranks, m1), Control(kExpand.ranks, m0));
      const __m256i x = _mm256_shuffle_epi8(src, control);
      const __m256i base =
          kDoubleDelta ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * g)) : firstLanes;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), _mm256_add_epi16(x, base));
    }
    if (8 * g + 8 <= n) {
      const uint32_t m = masks[g];
      const __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + before + (m & 1))),
                                         Control(kExpand.ranks, m));
      before += _mm_popcnt_u32(m);
      const __m128i base = kDoubleDelta ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * g))
                                        : _mm256_castsi256_si128(firstLanes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * g), _mm_add_epi16(x, base));
      ++g;
    }
  };
  if (doubleDelta)
    groups(std::true_type{});
  else
    groups(std::false_type{});
  if (8 * g < n && g > 0) {
    // The last short group: the 8 values ending at the row's end, as a group
    // of the bits there (the lanes before 8g are written again, with the
    // same values).
    const int32_t shift = n % 8;
    uint16_t pair;
    memcpy(&pair, masks + g - 1, 2);
    const uint32_t m = (pair >> shift) & 255;
    before -= _mm_popcnt_u32(masks[g - 1] >> shift);
    const __m128i x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + before + (m & 1))),
                                       Control(kExpand.ranks, m));
    const __m128i base = doubleDelta ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 8))
                                     : _mm256_castsi256_si128(firstLanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 8), _mm_add_epi16(x, base));
    return;
  }
  for (int32_t i = 8 * g; i < n; ++i) {
    before += masks[g] >> (i - 8 * g) & 1;
    out[i] = static_cast<uint16_t>(sums[before] + (doubleDelta ? static_cast<uint32_t>(p[i]) : first));
  }
}

}  // namespace avx2_kernels
