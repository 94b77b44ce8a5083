// CPUID feature record, filled during static initialisation before main runs.
// This unit is compiled without vector instruction sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CpuidResult {
  int32_t eax, ebx, ecx, edx;
};

struct CpuInfo {
  int32_t basicLeafCount = 0;
  int32_t extendedLeafCount = 0;
  std::string vendor;
  std::string brand;
  bool isIntel = false;
  bool isAmd = false;
  uint32_t leaf1Ecx = 0, leaf1Edx = 0;
  uint32_t leaf7Ebx = 0, leaf7Ecx = 0;
  uint32_t ext1Ecx = 0, ext1Edx = 0;
  std::vector<CpuidResult> basicLeaves;
  std::vector<CpuidResult> extendedLeaves;
};

const CpuInfo& GetCpuInfo();
#define cpuInfo (GetCpuInfo())

CpuidResult Cpuid(uint32_t leaf, uint32_t subLeaf);
bool HasAVX();
bool HasAVX2();
// AVX-512 F, DQ, BW and VL, with the operating system saving the wide registers.
bool HasAVX512();
