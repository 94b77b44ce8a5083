// The command table and the dispatcher.
#pragma once

#include <string>
#include <vector>

#include "base/arguments.h"
#include "base/output.h"
#include "base/script_state.h"

using CommandHandler = void (*)(const Tokens&);

struct CommandEntry {
  const char* name;
  CommandHandler handler;
  int tokenCount;  // exact token count with the command word, -1: the handler checks
};

extern const CommandEntry commandTable[];
extern const int commandTableSize;

Tokens SplitCommandLine(const std::string& line);
Tokens SubstituteVariables(const Tokens& tokens);
void CheckArgumentCount(const Tokens& tokens, int count);
// Runs one command line; false when it printed an error line (the line of
// a script counts its own lines' errors).
bool ExecuteCommand(Tokens tokens);

void PrintHelp(const Tokens& tokens);
