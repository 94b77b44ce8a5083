// Throughput of the storage row kernels and the block codec, scalar
// reference vs AVX2 (and the AVX-512 normalize forms where the processor has
// them), in values per second over river-sized rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_info.h"
#include "storage/array_kernels.h"
#include "storage/block_codec.h"

namespace {

// Length of every benchmark row; ValuesPerSecond multiplies the call count by it, so the printed
// rates hold only for bodies that process one row of this length.
constexpr int32_t kRow = 1081;

// Runs the body in batches of 1000 calls until at least 0.2 s of steady-clock time has passed,
// then divides calls times kRow by the elapsed seconds. Example: 300000 calls in 0.25 s give
// 300000 × 1081 / 0.25 ≈ 1.30e9 values per second. The clock is read only between batches, so a
// run can exceed 0.2 s by up to one batch.
double ValuesPerSecond(const std::function<void()>& body) {
  using Clock = std::chrono::steady_clock;
  int64_t calls = 0;
  auto start = Clock::now();
  double seconds = 0;
  do {
    for (int k = 0; k < 1000; ++k) body();
    calls += 1000;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.2);
  return static_cast<double>(calls) * kRow / seconds;
}

// Times the scalar and AVX2 bodies and prints both rates in millions of values per second, with
// their ratio, AVX2 over scalar. The AVX-512 body is timed and printed only when one is passed and
// HasAVX512 reports support, so on other processors it is never called.
void Report(const char* name, const std::function<void()>& scalar, const std::function<void()>& avx2,
            const std::function<void()>& avx512 = nullptr) {
  double s = ValuesPerSecond(scalar), v = ValuesPerSecond(avx2);
  std::printf("%-26s scalar %8.1f M/s   avx2 %8.1f M/s  (x%.1f)", name, s / 1e6, v / 1e6, v / s);
  if (avx512 && HasAVX512()) std::printf("   avx512 %8.1f M/s", ValuesPerSecond(avx512) / 1e6);
  std::printf("\n");
}

// Codes a row of values below 2^24 in the read-only 24-bit block variant
// (full-block modes: zeros, bytes, 2 bytes, 3 bytes; tail modes 0, 1, 2).
std::vector<uint8_t> CodeU24(const std::vector<int32_t>& row) {
  std::vector<uint8_t> out;
  // Appends the low width bytes of the value, least significant first. Width 0 appends nothing, so
  // an all-zero full-block group costs only its two header bits.
  auto put = [&](uint32_t v, int width) {
    for (int b = 0; b < width; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  };
  // The mode is the smallest width that holds the largest of the n values: 0 when all are zero,
  // then 1, 2 or 3 bytes. Example: a group whose largest value is 300 gets mode 2. A value of 2^24
  // or more still gets mode 3, hence the below-2^24 rule for rows.
  auto modeOf = [](const int32_t* v, int n) {
    int32_t m = *std::max_element(v, v + n);
    return m == 0 ? 0 : m <= 255 ? 1 : m <= 65535 ? 2 : 3;
  };
  // Bytes per value for each full-block mode: here the index equals the width, unlike the tail,
  // where mode m means m + 1 bytes.
  const int blockWidth[4] = {0, 1, 2, 3};
  int32_t count = static_cast<int32_t>(row.size()), i = 0;
  // Full blocks of 32 values, as four groups of 8. For kRow = 1081 this covers 33 blocks, 1056
  // values, and leaves 25 for the tail.
  for (; count - i >= 32; i += 32) {
    int modes[4];
    for (int g = 0; g < 4; ++g) modes[g] = modeOf(&row[i + 8 * g], 8);
    // One header byte per block, with group g's two-bit mode at bits 2g and 2g+1. Example: modes
    // 0, 1, 2, 3 give 0 | 4 | 32 | 192 = 228.
    out.push_back(static_cast<uint8_t>(modes[0] | modes[1] << 2 | modes[2] << 4 | modes[3] << 6));
    for (int g = 0; g < 4; ++g)
      for (int k = 0; k < 8; ++k) put(static_cast<uint32_t>(row[i + 8 * g + k]), blockWidth[modes[g]]);
  }
  // Tail groups of at most 8 values, each with its own header byte; the 25 values left from 1081
  // become groups of 8, 8, 8 and 1.
  for (; i < count; i += 8) {
    int k = std::min(8, count - i);
    // max with 1 folds an all-zero group (modeOf 0) into the 1-byte mode, since the tail has no
    // zero-width mode; modeOf 2 and 3 become tail modes 1 and 2.
    int mode = std::max(modeOf(&row[i], k), 1) - 1;  // 0 bytes, 1 two bytes, 2 three bytes
    out.push_back(static_cast<uint8_t>(mode));
    for (int j = 0; j < k; ++j) put(static_cast<uint32_t>(row[i + j]), mode + 1);
  }
  return out;
}

}  // namespace

int main() {
  // A fixed seed makes every run time the same rows, so results from separate runs can be
  // compared.
  std::mt19937 rng(1);
  std::vector<float> fa(kRow), fb(kRow), fc(kRow), p(kRow), q(kRow), r(kRow), s4(kRow), acc(kRow);
  std::vector<uint16_t> ua(kRow), ub(kRow), uc(kRow), ud(kRow), u16(kRow);
  std::vector<int32_t> ia(kRow), totals(kRow), i32(kRow);
  // mask stays all zero throughout; bytes holds 3 bytes per value for the 24-bit pack kernels,
  // plus 16 spare bytes.
  std::vector<uint8_t> mask(kRow, 0), bytes(3 * kRow + 16), coded(5 * kRow + 64);
  PooledArray source;
  source.Resize(kRow, false);
  for (int32_t i = 0; i < kRow; ++i) {
    fa[i] = static_cast<float>(rng() % 1000);
    fb[i] = static_cast<float>(rng() % 1000);
    fc[i] = static_cast<float>(rng() % 1000);
    ua[i] = static_cast<uint16_t>(rng() % 60000);
    ub[i] = static_cast<uint16_t>(rng() % 60000);
    uc[i] = static_cast<uint16_t>(rng() % 60000);
    ud[i] = static_cast<uint16_t>(rng() % 60000);
    ia[i] = static_cast<int32_t>(rng() % 100000);
    // Totals start at 1, so the Divide kernels never get a zero total.
    totals[i] = 1 + static_cast<int32_t>(rng() % 1000000);
    source[i] = static_cast<float>(rng() % 1000) / 1000.0f;
  }
  // Four equal entries, as many as the widest Normalize form has inputs; every Normalize call
  // below passes the same array.
  const float def[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  uint8_t shift = 0;

  std::printf("row length %d, values per second\n", kRow);
  Report("AccumulateMasked", [&] { scalar_kernels::AccumulateMasked(acc.data(), source, mask.data(), 0.5f); },
         [&] { avx2_kernels::AccumulateMasked(acc.data(), source, mask.data(), 0.5f); });
  // Copying ia into i32 restores the same starting values before each call, so every call
  // accumulates onto identical data; the copy is timed together with the kernel.
  Report("AccumulateRoundedInt32", [&] { i32 = ia; scalar_kernels::AccumulateRoundedInt32(i32.data(), source, nullptr, 3.0f); },
         [&] { i32 = ia; avx2_kernels::AccumulateRoundedInt32(i32.data(), source, nullptr, 3.0f); });
  Report("AccumulateRoundedU16", [&] { scalar_kernels::AccumulateRoundedU16(u16.data(), source, nullptr, 3.0f); },
         [&] { avx2_kernels::AccumulateRoundedU16(u16.data(), source, nullptr, 3.0f); });
  Report("AccumulateScaledU16", [&] { scalar_kernels::AccumulateScaledU16(u16.data(), source, &shift, 65535, 100.0f); },
         [&] { avx2_kernels::AccumulateScaledU16(u16.data(), source, &shift, 65535, 100.0f); });
  Report("NormalizeFloat2", [&] { scalar_kernels::NormalizeFloat2(fa.data(), fb.data(), p.data(), q.data(), kRow, def); },
         [&] { avx2_kernels::NormalizeFloat2(fa.data(), fb.data(), p.data(), q.data(), kRow, def); });
  Report("NormalizeFloat3",
         [&] { scalar_kernels::NormalizeFloat3(fa.data(), fb.data(), fc.data(), p.data(), q.data(), r.data(), kRow, def); },
         [&] { avx2_kernels::NormalizeFloat3(fa.data(), fb.data(), fc.data(), p.data(), q.data(), r.data(), kRow, def); });
  Report("NormalizeU16x2", [&] { scalar_kernels::NormalizeU16x2(ua.data(), ub.data(), p.data(), q.data(), kRow, def); },
         [&] { avx2_kernels::NormalizeU16x2(ua.data(), ub.data(), p.data(), q.data(), kRow, def); },
         [&] { avx512_kernels::NormalizeU16x2(ua.data(), ub.data(), p.data(), q.data(), kRow, def); });
  Report("NormalizeU16x3",
         [&] { scalar_kernels::NormalizeU16x3(ua.data(), ub.data(), uc.data(), p.data(), q.data(), r.data(), kRow, def); },
         [&] { avx2_kernels::NormalizeU16x3(ua.data(), ub.data(), uc.data(), p.data(), q.data(), r.data(), kRow, def); },
         [&] { avx512_kernels::NormalizeU16x3(ua.data(), ub.data(), uc.data(), p.data(), q.data(), r.data(), kRow, def); });
  Report("NormalizeU16x4",
         [&] { scalar_kernels::NormalizeU16x4(ua.data(), ub.data(), uc.data(), ud.data(), p.data(), q.data(), r.data(), s4.data(), kRow, def); },
         [&] { avx2_kernels::NormalizeU16x4(ua.data(), ub.data(), uc.data(), ud.data(), p.data(), q.data(), r.data(), s4.data(), kRow, def); });
  Report("AddU16Row", [&] { scalar_kernels::AddU16Row(i32.data(), ua.data(), kRow); },
         [&] { avx2_kernels::AddU16Row(i32.data(), ua.data(), kRow); });
  Report("AddInt32Row", [&] { scalar_kernels::AddInt32Row(i32.data(), ia.data(), kRow); },
         [&] { avx2_kernels::AddInt32Row(i32.data(), ia.data(), kRow); });
  Report("AddShiftedU16Row", [&] { scalar_kernels::AddShiftedU16Row(i32.data(), ua.data(), 2, kRow); },
         [&] { avx2_kernels::AddShiftedU16Row(i32.data(), ua.data(), 2, kRow); });
  Report("DivideU16ByTotals", [&] { scalar_kernels::DivideU16ByTotals(ua.data(), totals.data(), p.data(), kRow, 0.5f); },
         [&] { avx2_kernels::DivideU16ByTotals(ua.data(), totals.data(), p.data(), kRow, 0.5f); });
  Report("DivideInt32ByTotals", [&] { scalar_kernels::DivideInt32ByTotals(ia.data(), totals.data(), p.data(), kRow, 0.5f); },
         [&] { avx2_kernels::DivideInt32ByTotals(ia.data(), totals.data(), p.data(), kRow, 0.5f); });
  Report("DivideShiftedU16ByTotals",
         [&] { scalar_kernels::DivideShiftedU16ByTotals(ua.data(), 1, totals.data(), p.data(), kRow, 0.5f); },
         [&] { avx2_kernels::DivideShiftedU16ByTotals(ua.data(), 1, totals.data(), p.data(), kRow, 0.5f); });
  // Double-precision totals for the Wide forms: the timed AddShiftedU16RowWide calls fill them,
  // and DivideShiftedU16ByWideTotals then reads them.
  std::vector<double> wide(kRow, 0.0);
  Report("AddShiftedU16RowWide", [&] { scalar_kernels::AddShiftedU16RowWide(wide.data(), ua.data(), 20, kRow); },
         [&] { avx2_kernels::AddShiftedU16RowWide(wide.data(), ua.data(), 20, kRow); });
  Report("DivideShiftedU16ByWideTotals",
         [&] { scalar_kernels::DivideShiftedU16ByWideTotals(ua.data(), 20, wide.data(), p.data(), kRow, 0.5f); },
         [&] { avx2_kernels::DivideShiftedU16ByWideTotals(ua.data(), 20, wide.data(), p.data(), kRow, 0.5f); });
  // Storing each result into a volatile keeps it observable, so the compiler cannot drop the
  // MaxU16Row call as unused.
  volatile uint16_t largest = 0;
  Report("MaxU16Row", [&] { largest = scalar_kernels::MaxU16Row(ua.data(), kRow); },
         [&] { largest = avx2_kernels::MaxU16Row(ua.data(), kRow); });
  // A copy of fa is passed instead of fa itself, so whatever the update kernels write there never
  // reaches fa, which later rows still read.
  std::vector<float> regrets(fa);
  Report("UpdateRegretRowFloat",
         [&] { scalar_kernels::UpdateRegretRowFloat(regrets.data(), fb.data(), fc.data(), nullptr, kRow); },
         [&] { avx2_kernels::UpdateRegretRowFloat(regrets.data(), fb.data(), fc.data(), nullptr, kRow); });
  Report("AddFloatRow", [&] { scalar_kernels::AddFloatRow(acc.data(), fa.data(), kRow); },
         [&] { avx2_kernels::AddFloatRow(acc.data(), fa.data(), kRow); });
  Report("ShareOfFloatTotals", [&] { scalar_kernels::ShareOfFloatTotals(fa.data(), fb.data(), p.data(), kRow, 0.5f); },
         [&] { avx2_kernels::ShareOfFloatTotals(fa.data(), fb.data(), p.data(), kRow, 0.5f); });
  Report("FloatRowTo16", [&] { scalar_kernels::FloatRowTo16(u16.data(), fa.data(), kRow, 30.0f); },
         [&] { avx2_kernels::FloatRowTo16(u16.data(), fa.data(), kRow, 30.0f); });
  Report("CopyInt32Row", [&] { scalar_kernels::CopyInt32Row(i32.data(), ia.data(), kRow); },
         [&] { avx2_kernels::CopyInt32Row(i32.data(), ia.data(), kRow); });
  Report("Pack24", [&] { scalar_kernels::Pack24(bytes.data(), ua.data(), kRow); },
         [&] { avx2_kernels::Pack24(bytes.data(), ua.data(), kRow); });
  Report("Pack24Int32", [&] { scalar_kernels::Pack24Int32(bytes.data(), ia.data(), kRow); },
         [&] { avx2_kernels::Pack24Int32(bytes.data(), ia.data(), kRow); });
  // Reads the bytes left by the last Pack24Int32 call, so it unpacks the packed ia values.
  Report("Unpack24", [&] { scalar_kernels::Unpack24(i32.data(), bytes.data(), kRow); },
         [&] { avx2_kernels::Unpack24(i32.data(), bytes.data(), kRow); });

  // Block codec rows: "mixed" draws each 8-value group from a random band
  // (zero, 8-bit, 12/16-bit, wide), so every group mode occurs; "bytes" holds
  // values below 256 only (header 0x55 throughout).
  std::vector<uint16_t> mixedU16(kRow), bytesU16(kRow);
  std::vector<int32_t> mixedI32(kRow), bytesI32(kRow);
  // Each value is drawn below its group's band, so band 1 yields an all-zero group. The int32
  // bands stop at 2^24, which keeps mixedI32 inside the range CodeU24 can store.
  const uint32_t u16Bands[4] = {1, 256, 4096, 65536}, i32Bands[4] = {1, 256, 65536, 1u << 24};
  // Groups step by 8 from 0, matching the codec's groups, so each group draws from one band; the
  // last group, at 1080, holds a single value.
  for (int32_t i = 0; i < kRow; i += 8) {
    uint32_t bu = u16Bands[rng() % 4], bi = i32Bands[rng() % 4];
    for (int32_t j = i; j < std::min(kRow, i + 8); ++j) {
      mixedU16[j] = static_cast<uint16_t>(rng() % bu);
      mixedI32[j] = static_cast<int32_t>(rng() % bi);
      bytesU16[j] = static_cast<uint16_t>(rng() % 256);
      bytesI32[j] = static_cast<int32_t>(rng() % 256);
    }
  }
  std::vector<uint8_t> codedU16(MaxU16BlockBytes(kRow)), codedI32(MaxInt32BlockBytes(kRow));
  // Coded once, outside any timing; only the decoding of this variant is benchmarked.
  std::vector<uint8_t> codedU24 = CodeU24(mixedI32);
  // Pass 0 times the mixed rows and pass 1 the byte rows; the references and the label suffix
  // rebind each pass.
  for (int data = 0; data < 2; ++data) {
    const std::vector<uint16_t>& rowU16 = data == 0 ? mixedU16 : bytesU16;
    const std::vector<int32_t>& rowI32 = data == 0 ? mixedI32 : bytesI32;
    std::string suffix = data == 0 ? " mixed" : " bytes";
    // Encodes each row once before timing, so the buffers already hold this pass's coded rows
    // before any timed call runs.
    EncodeU16Blocks(codedU16.data(), rowU16.data(), kRow);
    EncodeInt32Blocks(codedI32.data(), rowI32.data(), kRow);
    Report(("EncodeU16Blocks" + suffix).c_str(),
           [&] { scalar_kernels::EncodeU16Blocks(codedU16.data(), rowU16.data(), kRow); },
           [&] { avx2_kernels::EncodeU16Blocks(codedU16.data(), rowU16.data(), kRow); });
    Report(("DecodeU16Blocks" + suffix).c_str(),
           [&] { scalar_kernels::DecodeU16Blocks(u16.data(), kRow, codedU16.data()); },
           [&] { avx2_kernels::DecodeU16Blocks(u16.data(), kRow, codedU16.data()); });
    Report(("EncodeInt32Blocks" + suffix).c_str(),
           [&] { scalar_kernels::EncodeInt32Blocks(codedI32.data(), rowI32.data(), kRow); },
           [&] { avx2_kernels::EncodeInt32Blocks(codedI32.data(), rowI32.data(), kRow); });
    Report(("DecodeInt32Blocks" + suffix).c_str(),
           [&] { scalar_kernels::DecodeInt32Blocks(i32.data(), kRow, codedI32.data()); },
           [&] { avx2_kernels::DecodeInt32Blocks(i32.data(), kRow, codedI32.data()); });
  }
  // Decodes the mixed int32 row that CodeU24 coded above.
  Report("DecodeU24Blocks mixed", [&] { scalar_kernels::DecodeU24Blocks(i32.data(), kRow, codedU24.data()); },
         [&] { avx2_kernels::DecodeU24Blocks(i32.data(), kRow, codedU24.data()); });
  return 0;
}
