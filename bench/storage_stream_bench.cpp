// Encode and decode throughput of the storage streams: one river block of
// regret-like uint16 rows (48 river entries of 1081 hands, 3 actions, each
// row predicted by the previous entry's) and of int32 sum rows, through the
// fast stream (block codec) and the compressed stream (FSE coder). Prints
// million values per second and the encoded bytes per value.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "storage/storage_stream.h"

namespace {

constexpr int32_t kHands = 1081;
constexpr int32_t kRows = 48 * 3;

double Seconds(const std::function<void()>& call, int64_t* calls) {
  call();  // warm up
  *calls = 0;
  auto start = std::chrono::steady_clock::now();
  double seconds = 0.0;
  do {
    for (int i = 0; i < 8; ++i) call();
    *calls += 8;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.3);
  return seconds;
}

// Rows that drift smoothly from entry to entry, as neighbouring river
// runouts do; a quarter of the hands hold zero.
template <typename T>
std::vector<std::vector<T>> MakeRows(uint32_t seed, int32_t top) {
  std::mt19937 rng(seed);
  std::vector<std::vector<T>> rows(kRows, std::vector<T>(kHands));
  for (int32_t h = 0; h < kHands; ++h) rows[0][h] = static_cast<T>(rng() % 4 == 0 ? 0 : rng() % top);
  for (int32_t r = 1; r < kRows; ++r)
    for (int32_t h = 0; h < kHands; ++h) {
      int64_t v = static_cast<int64_t>(rows[r - 1][h]) + static_cast<int64_t>(rng() % 64) - 32;
      rows[r][h] = static_cast<T>(v < 0 ? 0 : v >= top ? top - 1 : v);
    }
  return rows;
}

void Write(StorageStreamInterface& s, const std::vector<std::vector<uint16_t>>& rows) {
  s.BeginWrite();
  for (int32_t r = 0; r < kRows; ++r) s.WriteUInt16Array(rows[r].data(), r ? rows[r - 1].data() : nullptr, kHands);
  s.EndWrite();
}

void Write(StorageStreamInterface& s, const std::vector<std::vector<int32_t>>& rows) {
  s.BeginWrite();
  for (int32_t r = 0; r < kRows; ++r) s.WriteInt32Array(rows[r].data(), r ? rows[r - 1].data() : nullptr, kHands);
  s.EndWrite();
}

template <typename T>
void Read(StorageStreamInterface& s, std::vector<std::vector<T>>& out) {
  s.BeginRead();
  for (int32_t r = 0; r < kRows; ++r) {
    if constexpr (sizeof(T) == 2)
      s.ReadUInt16Array(out[r].data(), r ? out[r - 1].data() : nullptr, kHands);
    else
      s.ReadInt32Array(out[r].data(), r ? out[r - 1].data() : nullptr, kHands);
  }
  s.EndRead();
}

template <typename T>
void Run(const char* label, StorageStreamInterface& s, const std::vector<std::vector<T>>& rows, int64_t encoded) {
  const double values = static_cast<double>(kRows) * kHands;
  int64_t calls = 0;
  double seconds = Seconds([&] { Write(s, rows); }, &calls);
  const double encodeRate = values * static_cast<double>(calls) / seconds / 1e6;
  std::vector<std::vector<T>> out(kRows, std::vector<T>(kHands));
  seconds = Seconds([&] { Read(s, out); }, &calls);
  const double decodeRate = values * static_cast<double>(calls) / seconds / 1e6;
  if (out != rows) std::printf("MISMATCH ");
  std::printf("%-30s encode %8.1f M values/s  decode %8.1f M values/s  %5.2f bytes/value\n", label, encodeRate,
              decodeRate, static_cast<double>(encoded) / values);
}

}  // namespace

int main() {
  const auto regrets = MakeRows<uint16_t>(1, 60000);
  const auto sums = MakeRows<int32_t>(2, 1 << 24);
  const int64_t n = static_cast<int64_t>(kRows) * kHands;
  {
    FastStorageStream s(FastStreamReservation(n, false));
    Write(s, regrets);
    Run("fast, uint16 regrets", s, regrets, s.position);
  }
  {
    CompressedStorageStream s(CompressedStreamReservation(n));
    Write(s, regrets);
    Run("compressed, uint16 regrets", s, regrets, s.totalSize);
  }
  {
    FastStorageStream s(FastStreamReservation(n, true));
    Write(s, sums);
    Run("fast, int32 sums", s, sums, s.position);
  }
  {
    CompressedStorageStream s(CompressedStreamReservation(n));
    Write(s, sums);
    Run("compressed, int32 sums", s, sums, s.totalSize);
  }
  return 0;
}
