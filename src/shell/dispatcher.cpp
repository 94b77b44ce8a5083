// Splitting command lines, variable substitution and dispatching through the
// command table, with the error lines of every failure a handler can raise.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <system_error>

#include "codec/binary_stream.h"
#include "shell/commands.h"

Tokens SplitCommandLine(const std::string& line) {
  Tokens tokens;
  std::string current;
  bool quoted = false;
  auto endToken = [&] {
    if (!current.empty()) tokens.push_back(current);
    current.clear();
  };
  for (char c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
        endToken();
      } else {
        current += c;
      }
    } else if (c == ' ') {
      endToken();
    } else if (c == '"') {
      quoted = true;
    } else {
      current += c;
    }
  }
  endToken();
  return tokens;
}

Tokens SubstituteVariables(const Tokens& tokens) {
  if (tokens.empty() || tokens[0][0] == '#') return tokens;
  Tokens result = tokens;
  std::lock_guard<std::mutex> lock(variablesMutex);
  for (std::string& token : result) {
    if (token.size() < 2 || token[0] != '$') continue;
    auto it = variables.find(token.substr(1));
    if (it != variables.end()) token = it->second;
  }
  return result;
}

void CheckArgumentCount(const Tokens& tokens, int count) {
  if (static_cast<int>(tokens.size()) != count) ThrowArgumentError(tokens);
}

// exit's code: like the string-to-int conversion without failing; text
// without a leading number, or a number outside int32, gives 0.
static int ParseExitCode(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long value = strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
  return static_cast<int>(value);
}

void PrintHelp(const Tokens& tokens) {
  std::vector<std::string> names;
  for (int i = 0; i < commandTableSize; ++i)
    if (std::string(commandTable[i].name).compare(0, 4, "zk4_") != 0) names.push_back(commandTable[i].name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) OutPrintf("%s\n", name.c_str());
  if (endString.empty()) OutPrintf("END\n");
}

static void PrintEndString() {
  if (!endString.empty()) {
    OutText(endString);
    OutText("\n");
  }
}

static void EndOnError() {
  if (!terminateOnError) return;
  FlushOutput();
  fflush(stdout);
  ResetTerminalColour();
  ExitProgram(1);
}

// An error line of the runtime-error family: red, literal, newline ensured.
static void PrintErrorText(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  SetTerminalColour(1);
  // Error lines are printed even when they begin with "#".
  outputBuffer += text;
  PrintEndString();
  EndOnError();
}

static std::string CommandErrorText(const std::string& message) {
  return "ERROR: " + currentCommand + " " + message + "\n";
}

void ExecuteCommand(Tokens tokens) {
  if (tokens.empty()) return;
  // First pass of substitution; the echo shows it.
  Tokens first = SubstituteVariables(tokens);
  if (echoCommands) {
    std::string line;
    for (size_t i = 0; i < first.size(); ++i) line += (i ? " " : "") + first[i];
    std::lock_guard<std::mutex> lock(outputMutex);
    if (colorEnabled) fprintf(stdout, "\033[0;%dm", line[0] == '#' ? 35 : 36);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    if (colorEnabled) fputs("\33[0m", stdout);
  }
  // Labels, skips, comments and exit.
  if (first.size() >= 2 && first[0] == "LABEL:") {
    if (skipLabel == first[1]) skipLabel.clear();
    return;
  }
  if (!skipLabel.empty()) return;
  if (first[0][0] == '#') return;
  if (first[0] == "exit") ExitProgram(first.size() > 1 ? ParseExitCode(first[1]) : 0);
  // Second pass, lookup.
  Tokens args = SubstituteVariables(first);
  const CommandEntry* entry = nullptr;
  for (int i = 0; i < commandTableSize; ++i)
    if (args[0] == commandTable[i].name) {
      entry = &commandTable[i];
      break;
    }
  if (!entry) {
    if (colorEnabled) fprintf(stdout, "\033[0;%dm", 31);
    OutPrintf("ERROR: Command %s not recognized\n", args[0].c_str());
    PrintEndString();
    if (terminateOnError) {
      FlushOutput();
      fflush(stdout);
      ResetTerminalColour();
      ExitProgram(1);
    }
    return;
  }
  // Run the handler; every exception becomes an error line.
  try {
    if (entry->tokenCount > 0) CheckArgumentCount(args, entry->tokenCount);
    currentCommand = args[0];
    entry->handler(args);
    PrintEndString();
  } catch (const std::invalid_argument&) {
    OutPrintf("ERROR: Invalid value\n");
    PrintEndString();
    EndOnError();
  } catch (const std::out_of_range&) {
    OutPrintf("ERROR: Invalid value\n");
    PrintEndString();
    EndOnError();
  } catch (const std::runtime_error& error) {
    PrintErrorText(error.what());
  } catch (const IOException& error) {
    PrintErrorText(CommandErrorText(error.what()));
  } catch (const std::bad_alloc&) {
    PrintErrorText(CommandErrorText("out of memory"));
  } catch (const std::exception& error) {
    PrintErrorText(CommandErrorText(error.what()));
  } catch (const char* text) {
    OutPrintf("#exception: %s\n", text);
    fflush(stdout);
    FatalError(text);
  } catch (...) {
    PrintErrorText(CommandErrorText("internal error"));
  }
}
