/*
 * Reports the processor and memory for three command handlers. PrintCpuInfo prints the shared
 * cpuInfo's vendor and brand with spaces trimmed, then marks each feature-table row present or
 * absent by testing one bit of one register word; a vendor-limited row counts only on that vendor.
 * ShowMemoryCommand adds the Buffers and Cached values, which ReadMeminfo parses into two globals
 * through a small sorted key table, to the free RAM from sysinfo. GetInstructionSetCommand names
 * one of AVX2, AVX or SSE3.
 */
#include "shell/machine_info.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shell/commands.h"
#include "base/cpu_info.h"

// Values in kB, written by ReadMeminfo; a read whose text lacks the key leaves the last value.
uint64_t buffersKb = 0;
uint64_t cachedKb = 0;

namespace {

// Vendor limits a row to one vendor; Word picks which of six register values the row's bit is read
// from.
enum class Vendor { Any, IntelOnly, AmdOnly };
enum class Word { Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Leaf7Ecx, Ext1Ecx, Ext1Edx };

// One printed feature: its name, the word and bit position tested, and the vendor it counts on.
struct FeatureRow {
  const char* name;
  Word word;
  int bit;
  Vendor vendor;
};

// The feature table in ascending byte order of the names. Some rows only
// count on one vendor's processors, where the bit means that feature.
const FeatureRow featureRows[51] = {
    {"3DNOW", Word::Ext1Edx, 31, Vendor::AmdOnly},     {"3DNOWEXT", Word::Ext1Edx, 30, Vendor::AmdOnly},
    {"ABM", Word::Ext1Ecx, 5, Vendor::AmdOnly},        {"ADX", Word::Leaf7Ebx, 19, Vendor::Any},
    {"AES", Word::Leaf1Ecx, 25, Vendor::Any},          {"AVX", Word::Leaf1Ecx, 28, Vendor::Any},
    {"AVX2", Word::Leaf7Ebx, 5, Vendor::Any},          {"AVX512CD", Word::Leaf7Ebx, 28, Vendor::Any},
    {"AVX512ER", Word::Leaf7Ebx, 27, Vendor::Any},     {"AVX512F", Word::Leaf7Ebx, 16, Vendor::Any},
    {"AVX512PF", Word::Leaf7Ebx, 26, Vendor::Any},     {"BMI1", Word::Leaf7Ebx, 3, Vendor::Any},
    {"BMI2", Word::Leaf7Ebx, 8, Vendor::Any},          {"CLFSH", Word::Leaf1Edx, 19, Vendor::Any},
    {"CMPXCHG16B", Word::Leaf1Ecx, 13, Vendor::Any},   {"CX8", Word::Leaf1Edx, 8, Vendor::Any},
    {"ERMS", Word::Leaf7Ebx, 9, Vendor::Any},          {"F16C", Word::Leaf1Ecx, 29, Vendor::Any},
    {"FMA", Word::Leaf1Ecx, 12, Vendor::Any},          {"FSGSBASE", Word::Leaf7Ebx, 0, Vendor::Any},
    {"FXSR", Word::Leaf1Edx, 24, Vendor::Any},         {"HLE", Word::Leaf7Ebx, 4, Vendor::IntelOnly},
    {"INVPCID", Word::Leaf7Ebx, 10, Vendor::Any},      {"LAHF", Word::Ext1Ecx, 0, Vendor::Any},
    {"LZCNT", Word::Ext1Ecx, 5, Vendor::IntelOnly},    {"MMX", Word::Leaf1Edx, 23, Vendor::Any},
    {"MMXEXT", Word::Ext1Edx, 22, Vendor::AmdOnly},    {"MONITOR", Word::Leaf1Ecx, 3, Vendor::Any},
    {"MOVBE", Word::Leaf1Ecx, 22, Vendor::Any},        {"MSR", Word::Leaf1Edx, 5, Vendor::Any},
    {"OSXSAVE", Word::Leaf1Ecx, 27, Vendor::Any},      {"PCLMULQDQ", Word::Leaf1Ecx, 1, Vendor::Any},
    {"POPCNT", Word::Leaf1Ecx, 23, Vendor::Any},       {"PREFETCHWT1", Word::Leaf7Ecx, 0, Vendor::Any},
    {"RDRAND", Word::Leaf1Ecx, 30, Vendor::Any},       {"RDSEED", Word::Leaf7Ebx, 18, Vendor::Any},
    {"RDTSCP", Word::Ext1Edx, 27, Vendor::IntelOnly},  {"RTM", Word::Leaf7Ebx, 11, Vendor::IntelOnly},
    {"SEP", Word::Leaf1Edx, 11, Vendor::Any},          {"SHA", Word::Leaf7Ebx, 29, Vendor::Any},
    {"SSE", Word::Leaf1Edx, 25, Vendor::Any},          {"SSE2", Word::Leaf1Edx, 26, Vendor::Any},
    {"SSE3", Word::Leaf1Ecx, 0, Vendor::Any},          {"SSE4.1", Word::Leaf1Ecx, 19, Vendor::Any},
    {"SSE4.2", Word::Leaf1Ecx, 20, Vendor::Any},       {"SSE4a", Word::Ext1Ecx, 6, Vendor::AmdOnly},
    {"SSSE3", Word::Leaf1Ecx, 9, Vendor::Any},         {"SYSCALL", Word::Ext1Edx, 11, Vendor::IntelOnly},
    {"TBM", Word::Ext1Ecx, 21, Vendor::AmdOnly},       {"XOP", Word::Ext1Ecx, 11, Vendor::AmdOnly},
    {"XSAVE", Word::Leaf1Ecx, 26, Vendor::Any},
};

// The final return 0 is reached only for a value outside the enum.
uint32_t FeatureWord(const CpuInfo& info, Word word) {
  switch (word) {
    case Word::Leaf1Ecx: return info.leaf1Ecx;
    case Word::Leaf1Edx: return info.leaf1Edx;
    case Word::Leaf7Ebx: return info.leaf7Ebx;
    case Word::Leaf7Ecx: return info.leaf7Ecx;
    case Word::Ext1Ecx: return info.ext1Ecx;
    case Word::Ext1Edx: return info.ext1Edx;
  }
  return 0;
}

// The vendor test comes first because the same bit can mean different features: LZCNT and ABM both
// test Ext1Ecx bit 5, so with that bit set only LZCNT is marked on Intel and only ABM on AMD.
bool FeaturePresent(const CpuInfo& info, const FeatureRow& row) {
  if (row.vendor == Vendor::IntelOnly && !info.isIntel) return false;
  if (row.vendor == Vendor::AmdOnly && !info.isAmd) return false;
  return (FeatureWord(info, row.word) >> row.bit) & 1;
}

// /proc/meminfo stays open between calls.
int meminfoDescriptor = -1;
// One byte is kept back for the terminating NUL, so at most 2047 bytes of the file are parsed.
char meminfoBuffer[2048];

struct MeminfoKey {
  const char* name;
  uint64_t* value;
};
// Sorted by name for the binary search.
const MeminfoKey meminfoKeys[2] = {{"Buffers", &buffersKb}, {"Cached", &cachedKb}};

// Binary search over the two keys, with high starting at the last index; for "Cached", middle 0
// compares greater, low becomes 1 and middle 1 matches. The table must stay in strcmp order.
uint64_t* FindMeminfoKey(const char* key) {
  int low = 0, high = 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int order = strcmp(key, meminfoKeys[middle].name);
    if (order == 0) return meminfoKeys[middle].value;
    if (order < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  return nullptr;
}

}  // namespace

// The descriptor is opened once and rewound on each call, so every call parses the file from its
// start; a failed open exits with 102 and a failed read with 103, after stdio is flushed.
void ReadMeminfo() {
  if (meminfoDescriptor < 0) {
    meminfoDescriptor = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (meminfoDescriptor < 0) {
      fflush(nullptr);
      _exit(102);
    }
  }
  lseek(meminfoDescriptor, 0, SEEK_SET);
  ssize_t length = read(meminfoDescriptor, meminfoBuffer, sizeof meminfoBuffer - 1);
  if (length < 0) {
    perror("/proc/meminfo");
    fflush(nullptr);
    _exit(103);
  }
  meminfoBuffer[length] = '\0';
  // Lines read "Key:   value kB"; only keys shorter than 16 characters count.
  char* lineStart = meminfoBuffer;
  for (;;) {
    char* colon = strchr(lineStart, ':');
    if (!colon) break;
    size_t keyLength = colon - lineStart;
    // Longer keys are skipped, since key must hold the name and its NUL in 16 bytes.
    if (keyLength < 16) {
      char key[16];
      memcpy(key, lineStart, keyLength);
      key[keyLength] = '\0';
      // strtoull skips the blanks after the colon and stops at " kB".
      if (uint64_t* target = FindMeminfoKey(key)) *target = strtoull(colon + 1, nullptr, 10);
    }
    // The search starts at the colon; a last line without a newline ends the loop.
    char* newline = strchr(colon, '\n');
    if (!newline) break;
    lineStart = newline + 1;
  }
}

// Text that is empty or all spaces comes back unchanged.
std::string TrimSpaces(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return text;
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

void PrintCpuInfo() {
  const CpuInfo& info = cpuInfo;
  OutPrintf("%s\n", TrimSpaces(info.vendor).c_str());
  OutPrintf("%s\n", TrimSpaces(info.brand).c_str());
  // Each entry is 18 characters: the mark, a blank and the name padded to 13.
  for (int row = 0; row < 51; ++row) {
    const char* mark = FeaturePresent(info, featureRows[row]) ? "[x] " : "[ ] ";
    OutPrintf("%s %-13s", mark, featureRows[row].name);
    // A line break follows rows 8, 16, 24, 32, 40, 47 and 51, giving five lines of eight, one of
    // seven and one of four.
    int number = row + 1;
    if (number == 8 || number == 16 || number == 24 || number == 32 || number == 40 || number == 47 ||
        number == 51)
      OutPrintf("\n");
  }
}

void ShowCpuInfoCommand(const Tokens& tokens) {
  PrintCpuInfo();
  // END is printed here only when no end string is set; otherwise the dispatcher adds the end
  // string after the handler.
  if (endString.empty()) OutPrintf("END\n");
}

void GetInstructionSetCommand(const Tokens& tokens) {
  // The first supported set is printed; SSE3 is printed without a check.
  if (HasAVX2())
    OutPrintf("AVX2\n");
  else if (HasAVX())
    OutPrintf("AVX\n");
  else
    OutPrintf("SSE3\n");
}

void ShowMemoryCommand(const Tokens& tokens) {
  struct sysinfo info;
  sysinfo(&info);
  // The unit field of sysinfo is not applied: on this platform it is 1.
  uint64_t total = static_cast<uint64_t>(info.totalram) >> 20;
  ReadMeminfo();
  // Cached 1,572,864 kB plus Buffers 524,288 kB is 2048 MB once multiplied by 1024 and shifted;
  // with freeram at 1,073,741,824 bytes the sum prints as 3072 MB.
  uint64_t available = ((cachedKb + buffersKb) * 1024 + static_cast<uint64_t>(info.freeram)) >> 20;
  OutPrintf("Total Physical Memory: %d MB\n", static_cast<int>(total));
  OutPrintf("Available Phys Memory: %d MB\n", static_cast<int>(available));
  if (endString.empty()) OutPrintf("END\n");
}
