// Throughput of the integer-row coders: encode and decode MB/s per coder id
// (raw row bytes per second) and the compressed size, for int32 and uint16
// rows shaped like strategy rows (mostly small deltas against the previous
// row, some zeros, a few large values); plus the FSE block coder alone and
// the transform kernels.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "codec/array_coder.h"
#include "codec/fse_block.h"
#include "base/cpu_info.h"

namespace {

// In-memory sub-streams for the coders: Write appends the bytes to the vector of the given
// sub-stream id, and Read copies the next bytes of that id from a per-id cursor that only moves
// forward. Decoding must therefore request the same lengths, in the same order per id, as encoding
// wrote them. The id must be below kSubStreamCount.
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
    memcpy(dest, self->data[id].data() + self->position[id], static_cast<size_t>(length));
    self->position[id] += static_cast<size_t>(length);
  }
  // Compressed size of one run: the sum over all sub-streams, reported as a share of the raw row
  // bytes.
  size_t Size() const {
    size_t total = 0;
    for (const auto& d : data) total += d.size();
    return total;
  }
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kRows = 2000;
constexpr int kCount = 1326;

// Rows that drift slowly from one to the next. Row 0 bases each value on a uniform draw in [0,
// scale); later rows base it on the same index of the previous row. Each value is then 0 with
// chance 30%, base plus a step in [-3, 3] with chance 65%, or a fresh draw in [0, scale) with
// chance 5%. Example: base 10, u = 50, rng() % 7 = 1 gives 10 + 1 - 3 = 8.
template <typename T>
std::vector<std::vector<T>> MakeRows(std::mt19937& rng, int32_t scale) {
  std::vector<std::vector<T>> rows(kRows, std::vector<T>(kCount));
  for (int r = 0; r < kRows; ++r) {
    for (int i = 0; i < kCount; ++i) {
      int32_t base = r ? static_cast<int32_t>(rows[r - 1][i]) : static_cast<int32_t>(rng() % scale);
      uint32_t u = rng() % 100;
      int32_t v = u < 30 ? 0 : u < 95 ? base + static_cast<int32_t>(rng() % 7) - 3 : static_cast<int32_t>(rng() % scale);
      // Clamping at zero keeps a step below zero from wrapping when T is uint16.
      rows[r][i] = static_cast<T>(v < 0 ? 0 : v);
    }
  }
  return rows;
}

// Encodes every row against the previous source row (none for row 0), then decodes from the same
// Streams with the same predictors. It prints raw-row MB/s for each direction and the compressed
// size as a percent of the raw size. The decoded rows are not compared with the source.
template <typename T>
void BenchCoder(const char* name, int32_t id, const std::vector<std::vector<T>>& rows) {
  // Raw size is 2000 * 1326 * sizeof(T): 5,304,000 bytes for uint16 and 10,608,000 for int32.
  double rawBytes = static_cast<double>(kRows) * kCount * sizeof(T);
  Streams s;
  uint64_t histIn[256] = {}, histOut[256] = {};
  auto start = std::chrono::steady_clock::now();
  // Encode timing covers creating the compressor, every row and DeleteCompressor, so any work done
  // at delete counts as encode time.
  CompressorInterface* c = CreateCompressor(id, histIn, histOut, Streams::Write, &s, nullptr);
  for (int r = 0; r < kRows; ++r) {
    const T* p = r ? rows[r - 1].data() : nullptr;
    if constexpr (sizeof(T) == 2)
      CompressArray16(c, rows[r].data(), p, kCount);
    else
      CompressArray32(c, rows[r].data(), p, kCount);
  }
  DeleteCompressor(c);
  double encode = Seconds(start);
  std::vector<T> out(kCount);
  start = std::chrono::steady_clock::now();
  // The Streams cursors are still at zero, so decoding starts at the first byte written to each
  // sub-stream.
  DecompressorInterface* d = CreateDecompressor(Streams::Read, &s);
  for (int r = 0; r < kRows; ++r) {
    const T* p = r ? rows[r - 1].data() : nullptr;
    if constexpr (sizeof(T) == 2)
      DecompressArray16(d, out.data(), p, kCount);
    else
      DecompressArray32(d, out.data(), p, kCount);
  }
  DeleteDecompressor(d);
  double decode = Seconds(start);
  printf("%-8s id %d  %-6s  encode %8.1f MB/s  decode %8.1f MB/s  size %5.1f%%\n", name, id,
         sizeof(T) == 2 ? "uint16" : "int32", rawBytes / encode / 1e6, rawBytes / decode / 1e6,
         100.0 * static_cast<double>(s.Size()) / rawBytes);
}

// Builds a 64 KiB block of skewed bytes, FSE-compresses it 300 times and decompresses it 300
// times. It prints MB/s of the uncompressed bytes and the compressed size as a percent.
void BenchFseBlock() {
  std::mt19937 rng(4);
  std::vector<uint8_t> block(65536);
  // OR-ing in bit 8 makes the argument nonzero, so ctz is defined and at most 8. The byte is then
  // one of 0, 3, ..., 24, with 0 for half the draws, 3 for a quarter and so on.
  for (auto& b : block) b = static_cast<uint8_t>(__builtin_ctz(rng() | 0x100u) * 3);
  std::vector<uint8_t> coded(FseCompressBound(block.size())), back(block.size());
  const int reps = 300;
  size_t c = 0;
  auto start = std::chrono::steady_clock::now();
  // c keeps the length from the last compression, and that length is what decompression is given.
  for (int i = 0; i < reps; ++i) c = FseCompress(coded.data(), coded.size(), block.data(), block.size());
  double encode = Seconds(start);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) FseDecompress(back.data(), back.size(), coded.data(), c);
  double decode = Seconds(start);
  double bytes = 65536.0 * reps;
  printf("FSE block (geometric bytes)  encode %8.1f MB/s  decode %8.1f MB/s  size %5.1f%%\n",
         bytes / encode / 1e6, bytes / decode / 1e6, 100.0 * static_cast<double>(c) / 65536.0);
}

void BenchTransforms() {
  std::mt19937 rng(5);
  std::vector<uint16_t> x(kCount), p(kCount);
  // x differs from p by 0 to 2 per value. The uint16 cast can wrap near 65535.
  for (int i = 0; i < kCount; ++i) p[i] = static_cast<uint16_t>(rng()), x[i] = static_cast<uint16_t>(p[i] + rng() % 3);
  uint32_t a[kScratchRowCount], b[kScratchRowCount];
  const int reps = 200000;
  using Fn = int32_t (*)(uint32_t*, uint32_t*, const uint16_t*, const uint16_t*, int32_t);
  struct Form {
    const char* name;
    Fn fn;
  } forms[] = {{"scalar", scalar_kernels::DeltaTransform16},
               {"AVX2", avx2_kernels::DeltaTransform16},
               {"AVX-512", avx512_kernels::DeltaTransform16}};
  for (const Form& f : forms) {
    if (f.fn == avx512_kernels::DeltaTransform16 && !HasAVX512()) continue;
    int32_t flags = 0;
    auto start = std::chrono::steady_clock::now();
    // Odd iterations pass kCount - 1, so the tail handling of each kernel is timed as well. The
    // flags are summed and their low bit printed so the calls are not optimized away.
    for (int i = 0; i < reps; ++i) flags += f.fn(a, b, x.data(), p.data(), kCount - (i & 1));
    double t = Seconds(start);
    printf("DeltaTransform16 %-8s %8.1f M values/s (%d)\n", f.name, reps * double(kCount) / t / 1e6, flags & 1);
  }
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  auto rows16 = MakeRows<uint16_t>(rng, 60000);
  auto rows32 = MakeRows<int32_t>(rng, 1 << 22);
  // names is indexed by the coder id itself, so its order must follow the id values.
  const char* names[] = {"range", "fast", "FSE"};
  for (int32_t id : {kRangeCoderId, kFastCoderId, kFseCoderId}) {
    BenchCoder(names[id], id, rows16);
    BenchCoder(names[id], id, rows32);
  }
  BenchFseBlock();
  BenchTransforms();
  return 0;
}
