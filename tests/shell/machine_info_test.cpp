/*
 * Checks the text that the machine-info commands print: each test first calls TakeOutput to throw
 * away any earlier output, runs a command, then splits what it printed into lines and compares
 * them against the CPU fields in cpuInfo, fixed column widths and a closing END line.
 */
#include "shell/machine_info.h"

#include <gtest/gtest.h>

#include <sstream>

#include "shell/commands.h"
#include "base/cpu_info.h"

namespace {

// Splits the taken output at each newline; a final newline adds no empty line.
std::vector<std::string> TakeLines() {
  std::vector<std::string> lines;
  std::istringstream in(TakeOutput());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(MachineInfo, CpuInfoLayout) {
  TakeOutput();
  ShowCpuInfoCommand({"show_cpu_info"});
  std::vector<std::string> lines = TakeLines();
  // Vendor, brand, seven rows of feature entries and END.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], TrimSpaces(cpuInfo.vendor));
  EXPECT_EQ(lines[1], TrimSpaces(cpuInfo.brand));
  const size_t entries[7] = {8, 8, 8, 8, 8, 7, 4};
  for (int i = 0; i < 7; ++i) {
    const std::string& line = lines[2 + i];
    // Each entry takes 18 characters, so a row of 8 entries is 144 characters long.
    ASSERT_EQ(line.size(), entries[i] * 18) << line;
    for (size_t e = 0; e < entries[i]; ++e) {
      std::string mark = line.substr(e * 18, 5);
      EXPECT_TRUE(mark == "[x]  " || mark == "[ ]  ") << line;
    }
  }
  EXPECT_EQ(lines[9], "END");
  // First line: 3DNOW ... AVX512CD; AVX2 is the 7th entry, AVX the 6th.
  std::string avx2 = std::string(HasAVX2() ? "[x] " : "[ ] ") + " AVX2         ";
  EXPECT_EQ(lines[2].substr(6 * 18, 18), avx2);
  EXPECT_EQ(lines[2].substr(5 * 18, 18), std::string(HasAVX() ? "[x] " : "[ ] ") + " AVX          ");
  // ABM (AMD only) and LZCNT (Intel only) test the same bit.
  bool bit = (cpuInfo.ext1Ecx >> 5) & 1;
  EXPECT_EQ(lines[2].substr(2 * 18, 18), std::string(bit && cpuInfo.isAmd ? "[x] " : "[ ] ") + " ABM          ");
  EXPECT_EQ(lines[5].substr(0, 18), std::string(bit && cpuInfo.isIntel ? "[x] " : "[ ] ") + " LZCNT        ");
  bool xsave = (cpuInfo.leaf1Ecx >> 26) & 1;
  EXPECT_EQ(lines[8].substr(3 * 18, 18), std::string(xsave ? "[x] " : "[ ] ") + " XSAVE        ");
}

TEST(MachineInfo, TrimSpaces) {
  EXPECT_EQ(TrimSpaces("  Intel(R) Xeon  "), "Intel(R) Xeon");
  // A string of spaces alone comes back unchanged, and a tab is not trimmed.
  EXPECT_EQ(TrimSpaces("   "), "   ");
  EXPECT_EQ(TrimSpaces(""), "");
  EXPECT_EQ(TrimSpaces("\tx "), "\tx");
}

TEST(MachineInfo, MemoryLines) {
  TakeOutput();
  ShowMemoryCommand({"show_memory"});
  std::vector<std::string> lines = TakeLines();
  ASSERT_EQ(lines.size(), 3u);
  int total = -1, available = -1;
  EXPECT_EQ(sscanf(lines[0].c_str(), "Total Physical Memory: %d MB", &total), 1);
  EXPECT_EQ(sscanf(lines[1].c_str(), "Available Phys Memory: %d MB", &available), 1);
  EXPECT_GT(total, 0);
  EXPECT_GT(available, 0);
  EXPECT_EQ(lines[2], "END");
  // show_memory must also have left a nonzero cachedKb.
  EXPECT_GT(cachedKb, 0u);
}

}  // namespace
