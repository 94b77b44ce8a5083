/*
 * Reads the processor's CPUID leaves once into a CpuInfo record and answers vector-extension
 * queries from it. InitCpuInfo asks leaf 0 for the highest basic leaf and stores every basic leaf
 * up to it. It then asks 0x80000000 for the highest extended leaf and stores those leaves too,
 * picking out the vendor string, the brand string and the feature registers of leaves 1, 7 and
 * 0x80000001. GetCpuInfo builds the record in a function-local static on first call, and the
 * file-scope reference makes that call during static initialisation.
 */
#include "base/cpu_info.h"

#include <cpuid.h>

CpuidResult Cpuid(uint32_t leaf, uint32_t subLeaf) {
  unsigned a, b, c, d;
  __cpuid_count(leaf, subLeaf, a, b, c, d);
  return {static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c),
          static_cast<int32_t>(d)};
}

static CpuInfo InitCpuInfo() {
  CpuInfo info;
  CpuidResult leaf0 = Cpuid(0, 0);
  info.basicLeafCount = leaf0.eax;
  // The vector index equals the leaf number, which later lookups such as basicLeaves[7] rely on.
  for (int32_t leaf = 0; leaf <= info.basicLeafCount; ++leaf) info.basicLeaves.push_back(Cpuid(leaf, 0));
  // The vendor string is EBX, EDX, ECX of leaf 0 in that order, four bytes each, least significant
  // byte first.
  char vendor[12];
  for (int i = 0; i < 4; ++i) {
    vendor[i] = static_cast<char>((uint32_t)leaf0.ebx >> (8 * i));
    vendor[4 + i] = static_cast<char>((uint32_t)leaf0.edx >> (8 * i));
    vendor[8 + i] = static_cast<char>((uint32_t)leaf0.ecx >> (8 * i));
  }
  info.vendor.assign(vendor, 12);
  info.isIntel = info.vendor == "GenuineIntel";
  if (!info.isIntel) info.isAmd = info.vendor == "AuthenticAMD";
  if (info.basicLeafCount >= 1) {
    info.leaf1Ecx = info.basicLeaves[1].ecx;
    info.leaf1Edx = info.basicLeaves[1].edx;
  }
  if (info.basicLeafCount >= 7) {
    info.leaf7Ebx = info.basicLeaves[7].ebx;
    info.leaf7Ecx = info.basicLeaves[7].ecx;
  }
  CpuidResult ext0 = Cpuid(0x80000000u, 0);
  info.extendedLeafCount = ext0.eax;
  uint32_t extCount = static_cast<uint32_t>(info.extendedLeafCount);
  info.extendedLeaves.push_back(ext0);
  // The leaf >= 0x80000001 test stops the loop if the increment wraps past 0xFFFFFFFF.
  for (uint32_t leaf = 0x80000001u; leaf <= extCount && leaf >= 0x80000001u; ++leaf)
    info.extendedLeaves.push_back(Cpuid(leaf, 0));
  if (extCount >= 0x80000001u) {
    info.ext1Ecx = info.extendedLeaves[1].ecx;
    info.ext1Edx = info.extendedLeaves[1].edx;
  }
  if (extCount >= 0x80000004u) {
    // Leaves 0x80000002 to 0x80000004 sit at extendedLeaves[2..4] and give 48 bytes; the 49th byte
    // stays zero and ends the string.
    char brand[49] = {0};
    for (int l = 0; l < 3; ++l) {
      const CpuidResult& r = info.extendedLeaves[2 + l];
      int32_t words[4] = {r.eax, r.ebx, r.ecx, r.edx};
      for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) brand[l * 16 + w * 4 + i] = static_cast<char>((uint32_t)words[w] >> (8 * i));
    }
    info.brand = brand;
  }
  return info;
}

const CpuInfo& GetCpuInfo() {
  static const CpuInfo info = InitCpuInfo();
  return info;
}

// Filled before main runs, as the start-up check expects.
static const CpuInfo& cpuInfoAtStart = GetCpuInfo();

bool HasAVX() { return (GetCpuInfo().leaf1Ecx >> 28) & 1; }
bool HasAVX2() { return (GetCpuInfo().leaf7Ebx >> 5) & 1; }

bool HasAVX512() {
  const CpuInfo& info = GetCpuInfo();
  const uint32_t needed = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  if ((info.leaf7Ebx & needed) != needed) return false;
  // XGETBV is valid only when OSXSAVE is set, so this test has to come before it.
  if (!((info.leaf1Ecx >> 27) & 1)) return false;  // OSXSAVE
  unsigned lo, hi;
  // ECX 0 selects XCR0, the mask of register state the operating system has enabled.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // XMM, YMM, opmask, ZMM upper halves and ZMM16-31 state enabled.
  return (lo & 0xE6) == 0xE6;
}
