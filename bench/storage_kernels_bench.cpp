// Throughput of the storage row kernels, scalar reference vs AVX2 (and the
// AVX-512 normalize forms where the processor has them), in values per
// second over river-sized rows.
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "shell/cpu_info.h"
#include "storage/array_kernels.h"
#include "storage/block_codec.h"

namespace {

constexpr int32_t kRow = 1081;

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

void Report(const char* name, const std::function<void()>& scalar, const std::function<void()>& avx2,
            const std::function<void()>& avx512 = nullptr) {
  double s = ValuesPerSecond(scalar), v = ValuesPerSecond(avx2);
  std::printf("%-26s scalar %8.1f M/s   avx2 %8.1f M/s  (x%.1f)", name, s / 1e6, v / 1e6, v / s);
  if (avx512 && HasAVX512()) std::printf("   avx512 %8.1f M/s", ValuesPerSecond(avx512) / 1e6);
  std::printf("\n");
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  std::vector<float> fa(kRow), fb(kRow), fc(kRow), p(kRow), q(kRow), r(kRow), s4(kRow), acc(kRow);
  std::vector<uint16_t> ua(kRow), ub(kRow), uc(kRow), ud(kRow), u16(kRow);
  std::vector<int32_t> ia(kRow), totals(kRow), i32(kRow);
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
    totals[i] = 1 + static_cast<int32_t>(rng() % 1000000);
    source[i] = static_cast<float>(rng() % 1000) / 1000.0f;
  }
  const float def[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  uint8_t shift = 0;

  std::printf("row length %d, values per second\n", kRow);
  Report("AccumulateMasked", [&] { scalar_kernels::AccumulateMasked(acc.data(), source, mask.data(), 0.5f); },
         [&] { avx2_kernels::AccumulateMasked(acc.data(), source, mask.data(), 0.5f); });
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
  Report("FloatRowTo16", [&] { scalar_kernels::FloatRowTo16(u16.data(), fa.data(), kRow, 30.0f); },
         [&] { avx2_kernels::FloatRowTo16(u16.data(), fa.data(), kRow, 30.0f); });
  Report("CopyInt32Row", [&] { scalar_kernels::CopyInt32Row(i32.data(), ia.data(), kRow); },
         [&] { avx2_kernels::CopyInt32Row(i32.data(), ia.data(), kRow); });
  Report("Pack24", [&] { scalar_kernels::Pack24(bytes.data(), ua.data(), kRow); },
         [&] { avx2_kernels::Pack24(bytes.data(), ua.data(), kRow); });
  Report("Pack24Int32", [&] { scalar_kernels::Pack24Int32(bytes.data(), ia.data(), kRow); },
         [&] { avx2_kernels::Pack24Int32(bytes.data(), ia.data(), kRow); });
  Report("Unpack24", [&] { scalar_kernels::Unpack24(i32.data(), bytes.data(), kRow); },
         [&] { avx2_kernels::Unpack24(i32.data(), bytes.data(), kRow); });
  double encode = ValuesPerSecond([&] { EncodeU16Blocks(coded.data(), ua.data(), kRow); });
  double decode = ValuesPerSecond([&] { DecodeU16Blocks(u16.data(), kRow, coded.data()); });
  std::printf("%-26s encode %8.1f M/s   decode %8.1f M/s (scalar only)\n", "U16 block codec", encode / 1e6, decode / 1e6);
  return 0;
}
