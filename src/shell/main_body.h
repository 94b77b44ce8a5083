// Process start-up: processor check, command line, banner, start-up commands.
#pragma once

#include <chrono>
#include <string>
#include <vector>

extern const char* const buildNumber;
extern std::chrono::system_clock::time_point startTime;

int MainBody(int argc, char** argv);
void ApplyCommandLineVariables(const std::vector<std::string>& values);
void PrintBanner();
