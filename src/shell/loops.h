// The console and script loops that feed lines to the dispatcher.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_set>

#include "base/output.h"

extern const std::unordered_set<std::string> localOnlyCommands;
extern const std::unordered_set<std::string> quietServerCommands;

// Reads one line; LF, CR and CR LF end a line. False at the end of input
// when nothing was read.
bool ReadLine(FILE* stream, std::string& line);
bool WorkersConnected();
void ForwardToWorkers(const std::string& line);
void LoadScript(const Tokens& tokens);
int RunConsoleLoop();
