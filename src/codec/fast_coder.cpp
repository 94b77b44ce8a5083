// Fast bit, nibble and byte coder (coder id 1 of the compressed array
// format): a variable-length code without entropy coding.
//
// Sub-streams, each cut into blocks of 256 bytes:
//   0  the coder id byte 1 (written by CreateCompressor), then the byte stream
//   1  the bit stream (2048 bits per block)
//   2  the nibble stream (512 nibbles per block)
// Packing: bit k is bit (k mod 8) of byte k / 8 (least significant first);
// nibble k is the low half of byte k / 2 when k is even, the high half when
// odd; bytes in order, 2- and 4-byte numbers little-endian, and a number may
// straddle two blocks. A block is written the moment it fills; destroying the
// compressor writes each partly filled block (bit, then nibble, then byte
// stream) as a whole zero-filled 256-byte block, an empty one not at all.
//
// Row t[0..n-1] with flag f:
//   bit f; then per group of 8 values (the last may be shorter): a group bit
//   (any value non-zero) and, when it is 1, per value a bit (value != 0)
//   followed for a non-zero value by the value code of e = t - 1:
//     e <= 14     nibble e
//     e <= 254    nibble 15, byte e
//     e <= 65534  nibble 15, byte 255, e as 2 bytes
//     otherwise   nibble 15, byte 255, bytes FF FF, e as 4 bytes
//   An empty row is its flag bit alone.
#include <algorithm>
#include <cstring>
#include <exception>

#include "codec/array_coder.h"

namespace {

constexpr int32_t kBlockBytes = 256;
constexpr int32_t kBitsPerBlock = 8 * kBlockBytes;
constexpr int32_t kNibblesPerBlock = 2 * kBlockBytes;
constexpr int32_t kGroupSize = 8;
constexpr int32_t kByteStream = 0;
constexpr int32_t kBitStream = 1;
constexpr int32_t kNibbleStream = 2;

}  // namespace

class FastCompressor final : public CompressorInterface {
 public:
  FastCompressor(const SubStreamSink& sink, CoderStats* stats) : sink(sink), stats(stats) {}

  ~FastCompressor() override {
    auto finish = [this] {
      if (bitPos > 0) sink.Write(kBitStream, bitBlock, kBlockBytes);
      if (nibblePos > 0) sink.Write(kNibbleStream, nibbleBlock, kBlockBytes);
      if (bytePos > 0) sink.Write(kByteStream, byteBlock, kBlockBytes);
      bitPos = nibblePos = bytePos = 0;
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
    PutBit(flag != 0);
    for (int32_t base = 0; base < count; base += kGroupSize) {
      int32_t end = std::min(base + kGroupSize, count);
      uint32_t any = 0;
      for (int32_t i = base; i < end; ++i) any |= values[i];
      PutBit(any != 0);
      if (!any) continue;
      for (int32_t i = base; i < end; ++i) {
        PutBit(values[i] != 0);
        if (values[i] != 0) PutValue(values[i] - 1);
      }
    }
    if (stats) {
      stats->rawBytes += 4LL * count;
      stats->arrays += 1;
      stats->flaggedArrays += flag != 0;
    }
  }

 private:
  void PutBit(uint32_t bit) {
    bitBlock[bitPos >> 3] |= static_cast<uint8_t>(bit << (bitPos & 7));
    if (++bitPos == kBitsPerBlock) {
      sink.Write(kBitStream, bitBlock, kBlockBytes);
      std::memset(bitBlock, 0, sizeof(bitBlock));
      bitPos = 0;
    }
  }

  void PutNibble(uint32_t nibble) {
    nibbleBlock[nibblePos >> 1] |= static_cast<uint8_t>(nibble << (4 * (nibblePos & 1)));
    if (++nibblePos == kNibblesPerBlock) {
      sink.Write(kNibbleStream, nibbleBlock, kBlockBytes);
      std::memset(nibbleBlock, 0, sizeof(nibbleBlock));
      nibblePos = 0;
    }
  }

  void PutByte(uint32_t byte) {
    byteBlock[bytePos] = static_cast<uint8_t>(byte);
    if (++bytePos == kBlockBytes) {
      sink.Write(kByteStream, byteBlock, kBlockBytes);
      std::memset(byteBlock, 0, sizeof(byteBlock));
      bytePos = 0;
    }
  }

  void PutValue(uint32_t e) {
    if (e <= 14) {
      PutNibble(e);
      return;
    }
    PutNibble(15);
    if (e <= 254) {
      PutByte(e);
      return;
    }
    PutByte(255);
    RecordMaxValue(stats, e);
    if (e <= 65534) {
      PutByte(e & 0xFF);
      PutByte(e >> 8);
      return;
    }
    PutByte(0xFF);
    PutByte(0xFF);
    for (int i = 0; i < 4; ++i) PutByte((e >> (8 * i)) & 0xFF);
  }

  SubStreamSink sink;
  int32_t bitPos = 0;
  uint8_t bitBlock[kBlockBytes] = {};
  int32_t nibblePos = 0;
  uint8_t nibbleBlock[kBlockBytes] = {};
  int32_t bytePos = 0;
  uint8_t byteBlock[kBlockBytes] = {};
  CoderStats* stats;
};

class FastDecompressor final : public DecompressorInterface {
 public:
  explicit FastDecompressor(const SubStreamSource& source) : source(source) {}

  int32_t DecodeInt32(int32_t* out, const int32_t* predictor, uint32_t count) override {
    uint32_t t[kScratchRowCount];
    int32_t flag = DecodeRow(t, count);
    UndoTransform32(out, t, predictor, static_cast<int32_t>(count), flag);
    return flag;
  }

  // uint16 rows are decoded with the same code and narrowed by the
  // transform's modulo-65536 sums.
  int32_t DecodeUInt16(uint16_t* out, const uint16_t* predictor, uint32_t count) override {
    uint32_t t[kScratchRowCount];
    int32_t flag = DecodeRow(t, count);
    UndoTransform16(out, t, predictor, static_cast<int32_t>(count), flag);
    return flag;
  }

  bool SupportsPredictor() override { return true; }

 private:
  uint32_t GetBit() {
    if (bitPos == kBitsPerBlock) {
      source.Read(kBitStream, bitBlock, kBlockBytes);
      bitPos = 0;
    }
    uint32_t bit = (bitBlock[bitPos >> 3] >> (bitPos & 7)) & 1;
    ++bitPos;
    return bit;
  }

  uint32_t GetNibble() {
    if (nibblePos == kNibblesPerBlock) {
      source.Read(kNibbleStream, nibbleBlock, kBlockBytes);
      nibblePos = 0;
    }
    uint32_t nibble = (nibbleBlock[nibblePos >> 1] >> (4 * (nibblePos & 1))) & 0xF;
    ++nibblePos;
    return nibble;
  }

  uint32_t GetByte() {
    if (bytePos == kBlockBytes) {
      source.Read(kByteStream, byteBlock, kBlockBytes);
      bytePos = 0;
    }
    return byteBlock[bytePos++];
  }

  uint32_t GetValue() {
    uint32_t e = GetNibble();
    if (e < 15) return e;
    e = GetByte();
    if (e < 255) return e;
    e = GetByte();
    e |= GetByte() << 8;
    if (e != 0xFFFF) return e;
    e = 0;
    for (int i = 0; i < 4; ++i) e |= GetByte() << (8 * i);
    return e;
  }

  int32_t DecodeRow(uint32_t* t, uint32_t count) {
    if (count > static_cast<uint32_t>(kMaxRowCount)) ThrowStreamError("row too long");
    int32_t flag = static_cast<int32_t>(GetBit());
    int32_t n = static_cast<int32_t>(count);
    for (int32_t base = 0; base < n; base += kGroupSize) {
      int32_t end = std::min(base + kGroupSize, n);
      if (!GetBit()) {
        std::fill(t + base, t + end, 0u);
        continue;
      }
      for (int32_t i = base; i < end; ++i) t[i] = GetBit() ? GetValue() + 1 : 0;
    }
    return flag;
  }

  SubStreamSource source;
  int32_t bitPos = kBitsPerBlock;
  uint8_t bitBlock[kBlockBytes];
  int32_t nibblePos = kNibblesPerBlock;
  uint8_t nibbleBlock[kBlockBytes];
  int32_t bytePos = kBlockBytes;
  uint8_t byteBlock[kBlockBytes];
};

CompressorInterface* NewFastCompressor(const SubStreamSink& sink, CoderStats* stats) {
  return new FastCompressor(sink, stats);
}

DecompressorInterface* NewFastDecompressor(const SubStreamSource& source) { return new FastDecompressor(source); }
