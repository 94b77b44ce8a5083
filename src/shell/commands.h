// The command table and the dispatcher.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/output.h"

using CommandHandler = void (*)(const Tokens&);

struct CommandEntry {
  const char* name;
  CommandHandler handler;
  int tokenCount;  // exact token count with the command word, -1: the handler checks
};

extern const CommandEntry commandTable[];
extern const int commandTableSize;

// Script state.
extern std::map<std::string, std::string> variables;
extern std::mutex variablesMutex;
extern std::string endString;
extern std::string skipLabel;

std::string GetVariable(const std::string& name);
bool VariableExists(const std::string& name);
void SetVariable(const std::string& name, const std::string& value);

Tokens SplitCommandLine(const std::string& line);
Tokens SubstituteVariables(const Tokens& tokens);
void CheckArgumentCount(const Tokens& tokens, int count);
void ExecuteCommand(Tokens tokens);

// Handler of rows whose command is not built yet.
void CommandNotAvailable(const Tokens& tokens);
void PrintHelp(const Tokens& tokens);

// Number arguments read like the standard conversions: leading blanks, the
// longest valid prefix, trailing text ignored. No valid prefix throws
// std::invalid_argument ("ERROR: Invalid value"); out of range likewise.
int ParseInt(const std::string& text);
double ParseDouble(const std::string& text);
