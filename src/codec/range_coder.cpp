// Range coder (coder id 0 of the compressed array format): an adaptive
// binary range coder with context-modelled bits.
//
// Sub-stream 0 of an id 0 stream (no other sub-stream is used):
//   offset  size  field
//   0       1     coder id 0 (written by CreateCompressor)
//   1       4     the tag "Cmpr"
//   5       2048  histogram: 256 uint64 little-endian; entry k counts the
//                 values v of an earlier stream with min(v - 1, 255) = k
//   2053    rest  range coder output, ending with the 5 bytes written when
//                 the compressor is destroyed
//
// Bits are coded with 11-bit probabilities of a 0 bit (p / 2048, all start at
// 1024, adapted by 1/16 of the distance after every bit). The model's tables
// (4.8 MB) hold each probability as p XOR 1024, so that all-zero memory is
// the start state: they come from calloc, whose fresh pages need no filling,
// and a coder touches only the pages of the contexts its rows reach. The coder keeps a
// 64-bit `low` with an LZMA-style carry cache; the first output byte is
// always 0.
//
// Model of a row (flag f indexes every table but the escape trees):
//   - the flag bit;
//   - per group of 16 values a group bit (any value non-zero), context: the
//     last 12 group bits of the row;
//   - inside a non-zero group, per value a non-zero bit, context: the last 16
//     such bits of the row;
//   - a non-zero value v codes e = v - 1 by walking the symbol tree (symbols
//     0..1023, shape from the stored histogram) with one probability per
//     node, per previous symbol (min(e, 1023), 1022 at the row start) and per
//     flag; v >= 1024 codes symbol 1023 and then x = v - 1024 as the 17-bit
//     number ((x >= 65536) << 16) | (x & 0xFFFF) and, for x >= 65536, x >> 16
//     as a 16-bit number, both through bit trees (MSB first, node m, then
//     2m + bit).
#include "codec/range_coder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kTopValue = 1u << 24;
constexpr int kProbBits = 11;
constexpr uint16_t kProbInit = 1 << (kProbBits - 1);
constexpr int kAdaptShift = 4;
constexpr int32_t kGroupSize = 16;
constexpr int32_t kEscapeSymbol = 1023;
const char kTag[4] = {'C', 'm', 'p', 'r'};

// Probability tables, one allocation per coder.
constexpr size_t kGroupProbs = 2 * 4096;
constexpr size_t kZeroProbs = 2 * 65536;
constexpr size_t kTreeProbs = 2 * 1024 * 1024;
constexpr size_t kLowBitsProbs = size_t(1) << 17;
constexpr size_t kHighBitsProbs = size_t(1) << 16;
constexpr size_t kModelSize = 1 + kGroupProbs + kZeroProbs + kTreeProbs + kLowBitsProbs + kHighBitsProbs;

// A model entry and the probability it stands for (the XOR is its own
// inverse): zero is kProbInit.
inline uint16_t StoredProb(uint32_t p) { return static_cast<uint16_t>(p ^ kProbInit); }

}  // namespace

// (w + 1) / 2 without wrapping at the top of the range: weights come from a
// stored histogram, and a sum that wrapped must not produce an empty part.
static inline uint64_t HalfUp(uint64_t w) { return (w >> 1) + (w & 1); }

void CreateOptimalTree(SymbolTreeNode* tree, int32_t& next, const uint64_t* histogram, uint64_t weight, int32_t s,
                       int32_t e, int32_t limit) {
  while (e - s > 2) {
    uint64_t acc = 0;
    int32_t mid = s;
    if (weight > 0 && s < limit) {
      int32_t stop = std::min(limit, e - 1);
      while (mid < stop && acc < HalfUp(weight)) acc += histogram[mid++];
    } else {
      mid = s + (e - s) / 2;
    }
    int32_t idx = next++;
    CreateOptimalTree(tree, next, histogram, acc, s, mid, limit);
    tree[idx].split = static_cast<int16_t>(mid);
    tree[idx].right = static_cast<int16_t>(next);
    weight -= acc;
    s = mid;
  }
  if (e - s == 2) {
    int32_t idx = next++;
    tree[idx].split = static_cast<int16_t>(s + 1);
    tree[idx].right = 0;
  }
}

int32_t BuildSymbolTree(SymbolTreeNode* tree, const uint64_t* histogram) {
  static const uint64_t zeros[256] = {};
  const uint64_t* h = histogram ? histogram : zeros;
  constexpr int32_t limit = 255;
  // The root splits the total weight in half (symbol 512 for none).
  uint64_t total = 0;
  for (int i = 0; i < 256; ++i) total += h[i];
  int32_t b = 512;
  uint64_t left = 0;
  if (total >= 1) {
    b = 0;
    while (b < limit && left < HalfUp(total)) left += h[b++];
  }
  // Left part, root, right part.
  int32_t next = 1;
  CreateOptimalTree(tree, next, h, left, 0, b, limit);
  tree[0].split = static_cast<int16_t>(b);
  tree[0].right = static_cast<int16_t>(next);
  CreateOptimalTree(tree, next, h, total - left, b, kSymbolCount, limit);
  return next;
}

// State shared by both directions: the model, the tree and the contexts.
class EntropyCoder {
 public:
  EntropyCoder() : model(static_cast<uint16_t*>(std::calloc(kModelSize, sizeof(uint16_t)))) {
    if (!model) throw std::bad_alloc();
    flagProb = model.get();
    groupProbs = flagProb + 1;
    zeroProbs = groupProbs + kGroupProbs;
    treeProbs = zeroProbs + kZeroProbs;
    lowBitsProbs = treeProbs + kTreeProbs;
    highBitsProbs = lowBitsProbs + kLowBitsProbs;
  }

  void BuildTree(const uint64_t* histogram) {
    if (BuildSymbolTree(tree, histogram) != kTreeNodeCount) ThrowStreamError("CreateOptimalTree fail");
  }

  uint16_t* GroupProb(int f) { return groupProbs + (f ? 4096 : 0) + ctxB; }
  uint16_t* ZeroProb(int f) { return zeroProbs + (f ? 65536 : 0) + ctxA; }
  uint16_t* TreeProbs(int f) { return treeProbs + (size_t(f ? 1 : 0) << 20) + (size_t(ctxC) << 10); }

  void ResetContexts() {
    ctxA = 0;
    ctxB = 0;
    ctxC = 1022;
  }

  struct FreeModel {
    void operator()(uint16_t* p) const { std::free(p); }
  };
  // Every entry is a probability XOR kProbInit (see StoredProb).
  std::unique_ptr<uint16_t, FreeModel> model;
  uint16_t* flagProb;
  uint16_t* groupProbs;     // [2][4096]
  uint16_t* zeroProbs;      // [2][65536]
  uint16_t* treeProbs;      // [2][1024][1024]
  uint16_t* lowBitsProbs;   // [2^17]
  uint16_t* highBitsProbs;  // [2^16]
  SymbolTreeNode tree[kSymbolCount] = {};
  uint32_t ctxA = 0, ctxB = 0, ctxC = 1022;
};

class Compressor final : public CompressorInterface, private EntropyCoder {
 public:
  Compressor(const SubStreamSink& sink, CoderStats* stats, const uint64_t* inputHistogram,
             uint64_t* outputHistogram)
      : sink(sink), stats(stats), histogramOut(outputHistogram) {
    sink.Write(0, kTag, 4);
    BuildTree(inputHistogram);
    uint8_t stored[2048] = {};
    if (inputHistogram) std::memcpy(stored, inputHistogram, sizeof(stored));
    sink.Write(0, stored, sizeof(stored));
    if (histogramOut) std::fill_n(histogramOut, 256, 0);
  }

  ~Compressor() override {
    // Five shifts push out the last bytes of `low`.
    auto finish = [this] {
      for (int i = 0; i < 5; ++i) ShiftLow();
      FlushOutput();
    };
    if (std::uncaught_exceptions() > 0) {
      try {
        finish();
      } catch (...) {
      }
    } else {
      finish();
    }
  }

  void Compress(const uint32_t* values, int32_t count, int32_t flag) override {
    int f = flag != 0;
    EncodeBit(*flagProb, f);
    ResetContexts();
    for (int32_t base = 0; base < count; base += kGroupSize) {
      int32_t end = std::min(base + kGroupSize, count);
      uint32_t any = 0;
      for (int32_t i = base; i < end; ++i) any |= values[i];
      int g = any != 0;
      EncodeBit(*GroupProb(f), g);
      ctxB = ((ctxB << 1) | g) & 0xFFF;
      if (stats) {
        stats->groups += 1;
        stats->zeroGroups += g == 0;
      }
      if (!g) continue;
      for (int32_t i = base; i < end; ++i) {
        int z = values[i] != 0;
        EncodeBit(*ZeroProb(f), z);
        ctxA = ((ctxA << 1) | z) & 0xFFFF;
        if (z) EncodeValue(values[i], f);
      }
    }
    if (stats) {
      stats->arrays += 1;
      stats->rawBytes += 4LL * count;
      stats->flaggedArrays += f;
    }
  }

 private:
  void EncodeBit(uint16_t& stored, int bit) {
    const uint32_t p = StoredProb(stored);
    uint32_t bound = (range >> kProbBits) * p;
    if (bit == 0) {
      range = bound;
      stored = StoredProb(p + ((2048 - p) >> kAdaptShift));
    } else {
      low += bound;
      range -= bound;
      stored = StoredProb(p - (p >> kAdaptShift));
    }
    while (range < kTopValue) {
      range <<= 8;
      ShiftLow();
    }
  }

  void ShiftLow() {
    if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
      uint8_t carry = static_cast<uint8_t>(low >> 32);
      EmitByte(static_cast<uint8_t>(cache + carry));
      for (; cacheSize > 1; --cacheSize) EmitByte(static_cast<uint8_t>(0xFF + carry));
      cache = static_cast<uint8_t>((low >> 24) & 0xFF);
      cacheSize = 0;
    }
    cacheSize += 1;
    low = (low & 0x00FFFFFF) << 8;
  }

  void EncodeBitTree(uint16_t* probs, uint32_t number, int bits) {
    uint32_t m = 1;
    for (int i = bits - 1; i >= 0; --i) {
      int bit = (number >> i) & 1;
      EncodeBit(probs[m], bit);
      m = 2 * m + bit;
    }
  }

  void EncodeSymbol(uint32_t symbol, int f) {
    uint16_t* probs = TreeProbs(f);
    int32_t n = 0, lo = 0, hi = kSymbolCount;
    while (hi - lo >= 2) {
      int32_t split = tree[n].split;
      int bit = symbol >= static_cast<uint32_t>(split);
      EncodeBit(probs[n], bit);
      if (bit) {
        lo = split;
        n = tree[n].right;
      } else {
        hi = split;
        n = n + 1;
      }
    }
  }

  void EncodeValue(uint32_t v, int f) {
    uint32_t e = v - 1;
    if (histogramOut) histogramOut[std::min<uint32_t>(e, 255)] += 1;
    if (stats) stats->valueSum += v;
    RecordMaxValue(stats, e);
    if (v < 1024) {
      EncodeSymbol(e, f);
      if (stats) stats->directValues += 1;
    } else {
      EncodeSymbol(kEscapeSymbol, f);
      uint32_t x = v - 1024;
      EncodeBitTree(lowBitsProbs, (static_cast<uint32_t>(x >= 65536) << 16) | (x & 0xFFFF), 17);
      if (x >= 65536) EncodeBitTree(highBitsProbs, x >> 16, 16);
      if (stats) stats->escapedValues += 1;
    }
    ctxC = std::min<uint32_t>(e, 1023);
  }

  // Bytes go to sub-stream 0 in order; they are gathered in a small buffer
  // to spare one callback per byte.
  void EmitByte(uint8_t byte) {
    output[outputFill++] = byte;
    if (outputFill == sizeof(output)) FlushOutput();
  }
  void FlushOutput() {
    int32_t fill = outputFill;
    outputFill = 0;
    sink.Write(0, output, fill);
  }

  SubStreamSink sink;
  CoderStats* stats;
  uint64_t* histogramOut;
  int32_t cacheSize = 1;
  uint8_t cache = 0;
  uint64_t low = 0;
  uint32_t range = 0xFFFFFFFF;
  int32_t outputFill = 0;
  uint8_t output[4096];
};

class Decompressor final : public DecompressorInterface, private EntropyCoder {
 public:
  explicit Decompressor(const SubStreamSource& source) : source(source) {
    char tag[4];
    source.Read(0, tag, 4);
    if (std::memcmp(tag, kTag, 4) != 0) ThrowStreamError("compressor wrong id");
    uint64_t histogram[256];
    source.Read(0, histogram, sizeof(histogram));
    BuildTree(histogram);
    for (int i = 0; i < 5; ++i) code = (code << 8) | source.ReadByte(0);
  }

  int32_t DecodeInt32(int32_t* out, const int32_t* predictor, uint32_t count) override {
    uint32_t t[kScratchRowCount];
    int32_t flag = DecodeRow(t, count);
    UndoTransform32(out, t, predictor, static_cast<int32_t>(count), flag);
    return flag;
  }

  // Rows of uint16 values are decoded through the same model and narrowed by
  // the transform's modulo-65536 sums.
  int32_t DecodeUInt16(uint16_t* out, const uint16_t* predictor, uint32_t count) override {
    uint32_t t[kScratchRowCount];
    int32_t flag = DecodeRow(t, count);
    UndoTransform16(out, t, predictor, static_cast<int32_t>(count), flag);
    return flag;
  }

  bool SupportsPredictor() override { return true; }

 private:
  int DecodeBit(uint16_t& stored) {
    const uint32_t p = StoredProb(stored);
    uint32_t bound = (range >> kProbBits) * p;
    int bit;
    if (code < bound) {
      range = bound;
      stored = StoredProb(p + ((2048 - p) >> kAdaptShift));
      bit = 0;
    } else {
      code -= bound;
      range -= bound;
      stored = StoredProb(p - (p >> kAdaptShift));
      bit = 1;
    }
    while (range < kTopValue) {
      range <<= 8;
      code = (code << 8) | source.ReadByte(0);
    }
    return bit;
  }

  uint32_t DecodeBitTree(uint16_t* probs, int bits) {
    uint32_t m = 1;
    for (int i = 0; i < bits; ++i) m = 2 * m + DecodeBit(probs[m]);
    return m - (1u << bits);
  }

  uint32_t DecodeSymbol(int f) {
    uint16_t* probs = TreeProbs(f);
    int32_t n = 0, lo = 0, hi = kSymbolCount;
    while (hi - lo >= 2) {
      int32_t split = tree[n].split;
      if (DecodeBit(probs[n])) {
        lo = split;
        n = tree[n].right;
      } else {
        hi = split;
        n = n + 1;
      }
    }
    return static_cast<uint32_t>(lo);
  }

  uint32_t DecodeValue(int f) {
    uint32_t y = DecodeSymbol(f);
    uint32_t v;
    if (y < static_cast<uint32_t>(kEscapeSymbol)) {
      v = y + 1;
    } else {
      uint32_t t = DecodeBitTree(lowBitsProbs, 17);
      uint32_t x = t < 65536 ? t : (t & 0xFFFF) | (DecodeBitTree(highBitsProbs, 16) << 16);
      v = x + 1024;
    }
    ctxC = std::min<uint32_t>(y, 1023);
    return v;
  }

  int32_t DecodeRow(uint32_t* t, uint32_t count) {
    if (count > static_cast<uint32_t>(kMaxRowCount)) ThrowStreamError("row too long");
    int f = DecodeBit(*flagProb);
    ResetContexts();
    int32_t n = static_cast<int32_t>(count);
    for (int32_t base = 0; base < n; base += kGroupSize) {
      int32_t end = std::min(base + kGroupSize, n);
      int g = DecodeBit(*GroupProb(f));
      ctxB = ((ctxB << 1) | g) & 0xFFF;
      for (int32_t i = base; i < end; ++i) {
        if (!g) {
          t[i] = 0;
          continue;
        }
        int z = DecodeBit(*ZeroProb(f));
        ctxA = ((ctxA << 1) | z) & 0xFFFF;
        t[i] = z ? DecodeValue(f) : 0;
      }
    }
    return f;
  }

  SubStreamSource source;
  uint32_t range = 0xFFFFFFFF;
  uint32_t code = 0;
};

CompressorInterface* NewRangeCompressor(const SubStreamSink& sink, CoderStats* stats, uint64_t* inputHistogram,
                                        uint64_t* outputHistogram) {
  return new Compressor(sink, stats, inputHistogram, outputHistogram);
}

DecompressorInterface* NewRangeDecompressor(const SubStreamSource& source) { return new Decompressor(source); }
