// Machine information commands: processor features, instruction set, memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/output.h"

// "Buffers" and "Cached" of /proc/meminfo in kB, as of the last ReadMeminfo.
extern uint64_t buffersKb;
extern uint64_t cachedKb;

// Refreshes buffersKb and cachedKb. Ends the process with 102 when the file
// cannot be opened and 103 when it cannot be read.
void ReadMeminfo();
// Copy without leading and trailing blanks; a text of blanks only is returned unchanged.
std::string TrimSpaces(const std::string& text);
// Vendor, brand and the seven feature lines.
void PrintCpuInfo();

void ShowCpuInfoCommand(const Tokens& tokens);
void GetInstructionSetCommand(const Tokens& tokens);  // also zk4_get_instruction_set
void ShowMemoryCommand(const Tokens& tokens);
