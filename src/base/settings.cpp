/*
 * Defines each setting with its default. UseAvx512 requires both the setting and the processor
 * check, so turning the setting on alone never selects AVX-512 kernels.
 */
#include "base/settings.h"

#include "base/cpu_info.h"

std::atomic<int> simdLevel{8};
std::atomic<int> prefetchMode{2};
std::atomic<double> precision{0.0};
std::atomic<bool> adaptivePrecision{true};
std::atomic<int> mustUseHoleCards{0};
std::atomic<int> lowCard{0};
std::atomic<bool> avx512Enabled{false};
std::atomic<int> numaMode{0};
std::atomic<bool> riverStrategyEnabled{true};
std::atomic<bool> uiNotifications{false};
std::atomic<bool> progressBarEnabled{false};
std::atomic<int> schedulerMode{1};

bool UseAvx512() {
  return avx512Enabled.load(std::memory_order_relaxed) && HasAVX512();
}
