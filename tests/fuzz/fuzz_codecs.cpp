// Fuzz target: every decoder of the codec folder on untrusted bytes.
//
// Input: byte 0 picks the decoder, the rest is its input:
//   0  compressed array rows (CreateDecompressor: range, fast or FSE
//      multi-stream coder by the id byte). Byte 1: bit 0 int32 rows (else
//      uint16), bit 1 each row predicted by the one before, bits 2..4 the
//      number of rows less one; bytes 2..3 the row length (modulo 1327). Then
//      sub-stream pieces {uint8 sub-stream (modulo 24), uint16 length, bytes}
//      to the end; pieces of one sub-stream are joined in order. The rows
//      are read twice, through a copying source and through one that shows
//      its bytes in place: both readings must agree (once for the range
//      coder, which only copies).
//   1  one FSE block (FseDecompress); byte 1 scales the destination size.
//      The pair decoder must agree with it, byte for byte, on the block
//      beside itself and beside a prefix of itself.
//   2  an FSE table description (FseReadNCount).
//   3  a zstd blob (DecompressBlob).
//   4  a 16-bit sparse row (DecodeSparse16); bytes 1..2 the row length.
//   5  the split form of small values (JoinSmallValues); bytes 1..2 the count.
//   6  the mask decoders (DecodeNonZero32 / DecodeNonZero16) on masks and
//      values taken from the input; every processor form must give the same
//      row as the scalar reference.
// Every decoder must either decode or report the damage (IOException,
// BlobError, an error result or null); nothing may read or write out of
// bounds or end the process.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/cpu_info.h"
#include "codec/array_coder.h"
#include "codec/blob_compression.h"
#include "codec/fse_block.h"
#include "codec/sparse_codecs.h"
#include "fuzz_support.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t position = 0;
  bool Has(size_t n) const { return size - position >= n; }
  uint8_t Byte() { return Has(1) ? data[position++] : 0; }
  uint16_t Word() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
};

struct SubStreams {
  std::vector<uint8_t> bytes[kSubStreamCount];
  size_t position[kSubStreamCount] = {};

  static void Read(void* user, int32_t id, void* dest, int32_t length) {
    auto* self = static_cast<SubStreams*>(user);
    if (id < 0 || id >= kSubStreamCount || length < 0) abort();  // a coder asked for a stream that does not exist
    std::vector<uint8_t>& b = self->bytes[id];
    if (b.size() - self->position[id] < static_cast<size_t>(length)) throw IOException("short sub-stream");
    memcpy(dest, b.data() + self->position[id], static_cast<size_t>(length));
    self->position[id] += static_cast<size_t>(length);
  }
  static const uint8_t* View(void* user, int32_t id, int32_t* available) {
    auto* self = static_cast<SubStreams*>(user);
    if (id < 0 || id >= kSubStreamCount) abort();
    *available = static_cast<int32_t>(self->bytes[id].size() - self->position[id]);
    return self->bytes[id].data() + self->position[id];
  }
  static void Skip(void* user, int32_t id, int32_t length) {
    auto* self = static_cast<SubStreams*>(user);
    if (id < 0 || id >= kSubStreamCount || length < 0) abort();
    if (self->bytes[id].size() - self->position[id] < static_cast<size_t>(length)) throw IOException("short sub-stream");
    self->position[id] += static_cast<size_t>(length);
  }
};

struct DecompressorDeleter {
  void operator()(DecompressorInterface* d) const { DeleteDecompressor(d); }
};

void ArrayRows(Input& in) {
  const uint8_t form = in.Byte();
  const bool int32Rows = form & 1;
  const bool predicted = form & 2;
  const int rows = ((form >> 2) & 7) + 1;
  const uint32_t count = in.Word() % (kMaxRowCount + 1);
  SubStreams streams;
  while (in.Has(3)) {
    const int id = in.Byte() % kSubStreamCount;
    size_t length = in.Word();
    if (length > in.size - in.position) length = in.size - in.position;
    streams.bytes[id].insert(streams.bytes[id].end(), in.data + in.position, in.data + in.position + length);
    in.position += length;
  }
  // The rows as read (all values, in order) and how the reading ended.
  auto read = [&](SubStreams source, bool inPlace, std::vector<int32_t>& values) {
    std::unique_ptr<DecompressorInterface, DecompressorDeleter> decoder;
    try {
      decoder.reset(inPlace ? CreateDecompressor(SubStreams::Read, &source, SubStreams::View, SubStreams::Skip)
                            : CreateDecompressor(SubStreams::Read, &source));
    } catch (const IOException&) {
      return 1;
    }
    if (!decoder) return 2;
    std::vector<int32_t> row32(kScratchRowCount), previous32(kScratchRowCount);
    std::vector<uint16_t> row16(kScratchRowCount), previous16(kScratchRowCount);
    try {
      for (int r = 0; r < rows; ++r) {
        const bool withPredictor = predicted && r > 0;
        if (int32Rows) {
          DecompressArray32(decoder.get(), row32.data(), withPredictor ? previous32.data() : nullptr, count);
          values.insert(values.end(), row32.begin(), row32.begin() + count);
          row32.swap(previous32);
        } else {
          DecompressArray16(decoder.get(), row16.data(), withPredictor ? previous16.data() : nullptr, count);
          values.insert(values.end(), row16.begin(), row16.begin() + count);
          row16.swap(previous16);
        }
      }
    } catch (const IOException&) {
      return 3;
    }
    return 0;
  };
  // The range coder reads every byte through the copying call, so a reading
  // in place would only repeat the first (and the coder's 4.8 MB model).
  std::vector<int32_t> copied, inPlace;
  const int copiedEnd = read(streams, false, copied);
  if (!streams.bytes[0].empty() && streams.bytes[0][0] == kRangeCoderId) return;
  if (copiedEnd != read(streams, true, inPlace) || copied != inPlace) abort();
}

void FseBlock(Input& in) {
  const size_t capacity = (static_cast<size_t>(in.Byte()) + 1) * 256;
  std::vector<uint8_t> out(capacity);
  const uint8_t* block = in.data + in.position;
  const size_t size = in.size - in.position;
  const size_t result = FseDecompress(out.data(), out.size(), block, size);
  // In a batch beside itself and its first half (each lane meets both).
  const size_t half = size / 2;
  std::vector<uint8_t> single(capacity);
  const size_t halfResult = FseDecompress(single.data(), single.size(), block, half);
  std::vector<uint8_t> outs[4] = {std::vector<uint8_t>(capacity), std::vector<uint8_t>(capacity),
                                  std::vector<uint8_t>(capacity), std::vector<uint8_t>(capacity)};
  FseBlockJob jobs[4];
  for (int k = 0; k < 4; ++k) jobs[k] = {outs[k].data(), capacity, block, k % 2 ? half : size, 0};
  FseDecompressBlocks(jobs, 4);
  for (int k = 0; k < 4; ++k) {
    if (jobs[k].result != (k % 2 ? halfResult : result)) abort();
    if (outs[k] != (k % 2 ? single : out)) abort();
  }
}

void FseTable(Input& in) {
  int16_t normalized[256];
  uint32_t maxSymbol = 255, tableLog = 0;
  FseReadNCount(normalized, &maxSymbol, &tableLog, in.data + in.position, in.size - in.position);
}

void Blob(Input& in) {
  std::vector<uint8_t> frame(in.data + in.position, in.data + in.size);
  try {
    DecompressBlob(frame);
  } catch (const BlobError&) {
  }
}

void Sparse16(Input& in) {
  const int32_t count = in.Word() % (kMaxRowCount + 1);
  std::vector<int16_t> row(kScratchRowCount);
  // The area is copied so that a read past its end is an out-of-bounds read.
  std::vector<uint8_t> area(in.data + in.position, in.data + in.size);
  DecodeSparse16(row.data(), count, area.data(), static_cast<int64_t>(area.size()));
}

void SmallValues(Input& in) {
  const int32_t n = in.Word() % (kMaxRowCount + 1);
  std::vector<int16_t> values(static_cast<size_t>(n) + 1);
  std::vector<uint8_t> area(in.data + in.position, in.data + in.size);
  JoinSmallValues(values.data(), n, area.data(), area.data() + area.size());
}

// Rows from masks and values as their callers hold them: masks for the whole
// row, exactly as many values as mask bits inside the row.
void MaskDecoders(Input& in) {
  const int32_t count = in.Word() % (kMaxRowCount + 1);
  const bool wide = in.Byte() & 1;
  if (wide) {
    std::vector<uint16_t> masks(static_cast<size_t>((count + 15) / 16));
    for (uint16_t& m : masks) m = in.Word();
    std::vector<int32_t> values(static_cast<size_t>(CountMaskBits32(masks.data(), count)));
    for (int32_t& v : values) v = static_cast<int32_t>(in.Word() * 65599u);
    std::vector<int32_t> reference(static_cast<size_t>(count)), other(static_cast<size_t>(count));
    scalar_kernels::DecodeNonZero32(reference.data(), values.data(), masks.data(), count);
    if (HasAVX2()) {
      avx2_kernels::DecodeNonZero32(other.data(), values.data(), masks.data(), count);
      if (other != reference) abort();
    }
    if (HasAVX512()) {
      avx512_kernels::DecodeNonZero32(other.data(), values.data(), masks.data(), count);
      if (other != reference) abort();
    }
  } else {
    std::vector<uint32_t> masks(static_cast<size_t>((count + 31) / 32));
    for (uint32_t& m : masks) m = in.Word() | (static_cast<uint32_t>(in.Word()) << 16);
    std::vector<int16_t> values(static_cast<size_t>(CountMaskBits16(masks.data(), count)));
    for (int16_t& v : values) v = static_cast<int16_t>(in.Word());
    std::vector<int16_t> reference(static_cast<size_t>(count)), other(static_cast<size_t>(count));
    scalar_kernels::DecodeNonZero16(reference.data(), values.data(), masks.data(), count);
    if (HasAVX2()) {
      avx2_kernels::DecodeNonZero16(other.data(), values.data(), masks.data(), count);
      if (other != reference) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Input in{data, size};
  switch (in.Byte() % 7) {
    case 0: ArrayRows(in); break;
    case 1: FseBlock(in); break;
    case 2: FseTable(in); break;
    case 3: Blob(in); break;
    case 4: Sparse16(in); break;
    case 5: SmallValues(in); break;
    case 6: MaskDecoders(in); break;
  }
  return 0;
}
