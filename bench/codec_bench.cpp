// Throughput of the integer-row coders (range, fast, FSE) through the array
// front-end, of zstd blob compression and of the sparse mask codecs. Figures
// are MB/s of raw row data (4 bytes per int32 value, 2 per int16 value).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec/array_coder.h"
#include "codec/blob_compression.h"
#include "codec/sparse_codecs.h"
#include "base/cpu_info.h"

namespace {

constexpr int32_t kRowLength = 1326;
constexpr int32_t kRows = 2000;

// Same sub-stream sink/source as above, except that Read throws IOException when a sub-stream has
// fewer bytes left than requested. The check also keeps the cursor from passing the end.
struct Streams {
  std::vector<uint8_t> data[kSubStreamCount];
  size_t position[kSubStreamCount] = {};
  static void Write(void* user, int32_t id, const void* bytes, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    auto* p = static_cast<const uint8_t*>(bytes);
    self->data[id].insert(self->data[id].end(), p, p + length);
  }
  static void Read(void* user, int32_t id, void* dest, int32_t length) {
    auto* self = static_cast<Streams*>(user);
    // position never exceeds size, so the unsigned subtraction cannot wrap.
    if (self->data[id].size() - self->position[id] < size_t(length)) throw IOException("short");
    std::memcpy(dest, self->data[id].data() + self->position[id], length);
    self->position[id] += length;
  }
  size_t Size() const {
    size_t total = 0;
    for (const auto& d : data) total += d.size();
    return total;
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rows like regret rows of one block: each row is the previous one plus a
// few sparse changes, so the predictor (the previous row) pays off.
std::vector<std::vector<int32_t>> MakeRows(std::mt19937& rng, int sparsity) {
  std::vector<std::vector<int32_t>> rows(kRows, std::vector<int32_t>(kRowLength));
  for (int32_t i = 0; i < kRowLength; ++i) rows[0][i] = int32_t(rng() % 100000);
  for (int32_t r = 1; r < kRows; ++r) {
    for (int32_t i = 0; i < kRowLength; ++i) {
      int32_t change = int(rng() % 100) < sparsity ? int32_t(rng() % 2001) - 1000 : 0;
      rows[r][i] = rows[r - 1][i] + change;
    }
  }
  return rows;
}

// Encodes all rows with the previous row as predictor, decodes them, and checks the result against
// the source. It prints the ratio of raw to compressed bytes and the MB/s of each direction,
// adding MISMATCH if any value differs.
void BenchCoder(const char* name, int32_t id, const std::vector<std::vector<int32_t>>& rows, const char* kind) {
  // 2000 * 1326 * 4 / 1e6 = 10.608 MB of raw rows.
  double rawMB = double(kRows) * kRowLength * 4 / 1e6;
  Streams streams;
  uint64_t histogram[256] = {};
  auto start = std::chrono::steady_clock::now();
  // Only the first histogram argument is given; the second is null here.
  CompressorInterface* c = CreateCompressor(id, histogram, nullptr, Streams::Write, &streams, nullptr);
  for (int32_t r = 0; r < kRows; ++r)
    CompressArray32(c, rows[r].data(), r ? rows[r - 1].data() : nullptr, kRowLength);
  DeleteCompressor(c);
  double encode = Seconds(start);

  std::vector<std::vector<int32_t>> out(kRows, std::vector<int32_t>(kRowLength));
  start = std::chrono::steady_clock::now();
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &streams);
  for (int32_t r = 0; r < kRows; ++r)
    DecompressArray32(d, out[r].data(), r ? out[r - 1].data() : nullptr, kRowLength);
  DeleteDecompressor(d);
  double decode = Seconds(start);
  bool ok = out == rows;
  // rawMB * 1e6 converts back to bytes, so the ratio is raw bytes over compressed bytes.
  std::printf("%-6s %-7s ratio %6.2f  encode %8.1f MB/s  decode %8.1f MB/s%s\n", name, kind,
              rawMB * 1e6 / double(streams.Size()), rawMB / encode, rawMB / decode, ok ? "" : "  MISMATCH");
}

// Round-trips 64 MiB of mostly zero bytes through CompressBlob and DecompressBlob. About 1 byte in
// 8 takes a random value, which can itself be 0.
void BenchBlob() {
  std::mt19937 rng(1);
  std::vector<uint8_t> blob(64 << 20);
  for (auto& b : blob) b = rng() % 8 == 0 ? uint8_t(rng()) : 0;
  auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> frame = CompressBlob(blob);
  double encode = Seconds(start);
  start = std::chrono::steady_clock::now();
  // The decompress timing also includes the comparison with the source blob.
  bool ok = DecompressBlob(frame) == blob;
  double decode = Seconds(start);
  double mb = double(blob.size()) / 1e6;
  std::printf("zstd blob (64 MB, 1/8 non-zero) ratio %.2f  compress %8.1f MB/s  decompress %8.1f MB/s%s\n",
              double(blob.size()) / double(frame.size()), mb / encode, mb / decode, ok ? "" : "  MISMATCH");
}

template <typename F>
double Rate(F&& f, double bytesPerCall, int calls) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return bytesPerCall * calls / 1e6 / Seconds(start);
}

// Times the sparse kernels on one row in which about density percent of values are nonzero
// (1..5000 for int32, 1..300 for int16). Every other value is left at zero.
void BenchSparse(int density) {
  std::mt19937 rng(2);
  std::vector<int32_t> row(kRowLength), values(kRowLength), out(kRowLength);
  std::vector<int16_t> row16(kRowLength), values16(kRowLength), out16(kRowLength);
  // 1326 / 16 + 1 = 83 words of 16 bits, which is 1328 mask bits for 1326 values.
  std::vector<uint16_t> masks(kRowLength / 16 + 1);
  // 1326 / 32 + 1 = 42 words of 32 bits, which is 1344 bits for the 16-bit row.
  std::vector<uint32_t> masks16(kRowLength / 32 + 1);
  for (int32_t i = 0; i < kRowLength; ++i) {
    if (int(rng() % 100) < density) {
      row[i] = int32_t(rng() % 5000) + 1;
      row16[i] = int16_t(rng() % 300 + 1);
    }
  }
  const int calls = 200000;
  // Encode results go to a volatile sink so the calls are not optimized away.
  volatile int32_t sink = 0;
  double bytes32 = kRowLength * 4.0, bytes16 = kRowLength * 2.0;
  std::printf("sparse codecs, %d%% non-zero (MB/s of row data; avx512 0 = not available):\n", density);
  std::printf("  EncodeNonZero32 scalar %8.0f  avx2 %8.0f  avx512 %8.0f\n",
              Rate([&] { sink = scalar_kernels::EncodeNonZero32(values.data(), masks.data(), row.data(), kRowLength); },
                   bytes32, calls),
              Rate([&] { sink = avx2_kernels::EncodeNonZero32(values.data(), masks.data(), row.data(), kRowLength); },
                   bytes32, calls),
              !HasAVX512() ? 0.0 : Rate([&] { sink = avx512_kernels::EncodeNonZero32(values.data(), masks.data(), row.data(), kRowLength); },
                   bytes32, calls));
  // The decoders read the values and masks left by the EncodeNonZero32 calls of the statement
  // above.
  std::printf("  DecodeNonZero32 scalar %8.0f  avx2 %8.0f  avx512 %8.0f\n",
              Rate([&] { scalar_kernels::DecodeNonZero32(out.data(), values.data(), masks.data(), kRowLength); },
                   bytes32, calls),
              Rate([&] { avx2_kernels::DecodeNonZero32(out.data(), values.data(), masks.data(), kRowLength); },
                   bytes32, calls),
              !HasAVX512() ? 0.0 : Rate([&] { avx512_kernels::DecodeNonZero32(out.data(), values.data(), masks.data(), kRowLength); },
                   bytes32, calls));
  std::printf("  EncodeNonZero16 scalar %8.0f  avx2 %8.0f\n",
              Rate([&] { sink = scalar_kernels::EncodeNonZero16(values16.data(), masks16.data(), row16.data(), kRowLength); },
                   bytes16, calls),
              Rate([&] { sink = avx2_kernels::EncodeNonZero16(values16.data(), masks16.data(), row16.data(), kRowLength); },
                   bytes16, calls));
  // Decodes from the values16 and masks16 left by the 16-bit encoders in the statement above.
  std::printf("  DecodeNonZero16 scalar %8.0f  avx2 %8.0f\n",
              Rate([&] { scalar_kernels::DecodeNonZero16(out16.data(), values16.data(), masks16.data(), kRowLength); },
                   bytes16, calls),
              Rate([&] { avx2_kernels::DecodeNonZero16(out16.data(), values16.data(), masks16.data(), kRowLength); },
                   bytes16, calls));
  std::vector<uint8_t> area(MaxSparse16Bytes(kRowLength));
  // EncodeSparse16 returns the end of what it wrote, so size is the encoded byte count that
  // DecodeSparse16 is given below.
  int64_t size = EncodeSparse16(area.data(), row16.data(), kRowLength) - area.data();
  // These two run a quarter as many calls as the kernels above.
  std::printf("  EncodeSparse16 %8.0f  DecodeSparse16 %8.0f  (%lld bytes per row)\n",
              Rate([&] { EncodeSparse16(area.data(), row16.data(), kRowLength); }, bytes16, calls / 4),
              Rate([&] { DecodeSparse16(out16.data(), kRowLength, area.data(), size); }, bytes16, calls / 4),
              static_cast<long long>(size));
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  std::printf("array coders, %d rows of %d int32, previous row as predictor:\n", kRows, kRowLength);
  // Both row sets come from the one generator, so the dense rows follow on from the draws of the
  // sparse ones.
  for (int sparsity : {5, 50}) {
    auto rows = MakeRows(rng, sparsity);
    const char* kind = sparsity == 5 ? "sparse" : "dense";
    BenchCoder("range", kRangeCoderId, rows, kind);
    BenchCoder("fast", kFastCoderId, rows, kind);
    BenchCoder("fse", kFseCoderId, rows, kind);
  }
  BenchBlob();
  for (int density : {10, 50}) BenchSparse(density);
  return 0;
}
