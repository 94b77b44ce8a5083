// Splitting command lines, variable substitution and dispatching through the
// command table, with the error lines of every failure a handler can raise.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "codec/binary_stream.h"
#include "remote/game_fingerprint.h"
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

// Error lines are written without allocating, so that a command that ran
// out of memory still gets its line: the output buffer keeps this much room
// beyond its contents while a handler runs (an error text is at most 255
// characters; the end string is added to it).
static constexpr size_t kErrorLineRoom = 512;

// Appends to the command output within the room kept free; without that
// room (the reservation itself failed) the text goes straight to standard
// output rather than not at all.
static void AppendNoAllocation(const char* text, size_t length) noexcept {
  if (outputBuffer.capacity() - outputBuffer.size() >= length) {
    outputBuffer.append(text, length);  // fits: no reallocation
    return;
  }
  try {
    outputBuffer.append(text, length);
    return;
  } catch (...) {
  }
  DirectOutput out;
  fwrite(text, 1, length, stdout);
}

// The end-string line, with OutText's rule for a leading "#".
static void PrintEndString() noexcept {
  if (endString.empty() || (endString[0] == '#' && !hashLinesOnce)) return;
  AppendNoAllocation(endString.data(), endString.size());
  AppendNoAllocation("\n", 1);
}

// Error lines printed so far: a line that adds one has failed.
static uint64_t errorLineCount = 0;

static void EndOnError() {
  ++errorLineCount;
  if (!terminateOnError) return;
  FlushOutput();
  fflush(stdout);
  ResetTerminalColour();
  ExitProgram(1);
}

// An error line of the runtime-error family: red, literal, newline ensured.
// Error lines are printed even when they begin with "#".
static void PrintErrorText(const char* text) noexcept {
  const size_t length = strlen(text);
  SetTerminalColour(1);
  AppendNoAllocation(text, length);
  if (length == 0 || text[length - 1] != '\n') AppendNoAllocation("\n", 1);
  PrintEndString();
  EndOnError();
}

// "ERROR: <command> <message>\n", cut at 255 characters like ThrowCommandError.
static void PrintCommandError(const char* command, const char* message) noexcept {
  char line[256];
  snprintf(line, sizeof line, "ERROR: %s %s\n", command, message);
  PrintErrorText(line);
}

static void PrintInvalidValue() noexcept {
  static const char line[] = "ERROR: Invalid value\n";
  AppendNoAllocation(line, sizeof line - 1);
  PrintEndString();
  EndOnError();
}

// Runs one line (steps as in ExecuteCommand's callers expect); exceptions of
// the handler become error lines here, anything else (an allocation failure
// while splitting, substituting or echoing) is left to ExecuteCommand.
static void ExecuteLine(const Tokens& tokens) {
  if (tokens.empty()) return;
  // First pass of substitution; the echo shows it.
  Tokens first = SubstituteVariables(tokens);
  if (echoCommands) {
    std::string line;
    for (size_t i = 0; i < first.size(); ++i) line += (i ? " " : "") + first[i];
    DirectOutput out;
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
    EndOnError();
    return;
  }
  // Run the handler; every exception becomes an error line. A handler that
  // runs out of memory leaves no partial output: only its error line.
  const size_t mark = outputBuffer.size();
  bool completed = false;
  try {
    outputBuffer.reserve(mark + kErrorLineRoom + endString.size());
    if (entry->tokenCount > 0) CheckArgumentCount(args, entry->tokenCount);
    currentCommand = args[0];
    entry->handler(args);
    completed = true;
    PrintEndString();
  } catch (const std::invalid_argument&) {
    PrintInvalidValue();
  } catch (const std::out_of_range&) {
    PrintInvalidValue();
  } catch (const std::runtime_error& error) {
    PrintErrorText(error.what());
  } catch (const IOException& error) {
    PrintCommandError(entry->name, error.what());
  } catch (const std::bad_alloc&) {
    if (outputBuffer.size() > mark) outputBuffer.resize(mark);
    PrintCommandError(entry->name, "out of memory");
  } catch (const std::exception& error) {
    PrintCommandError(entry->name, error.what());
  } catch (const char* text) {
    OutPrintf("#exception: %s\n", text);
    fflush(stdout);
    FatalError(text);
  } catch (...) {
    PrintCommandError(entry->name, "internal error");
  }
  // A worker notes who changed its game, and its holder's edits (the line
  // as received, as its coordinator sent it).
  NoteCommandRun(entry->name, tokens, completed);
}

bool ExecuteCommand(Tokens tokens) {
  const uint64_t errorsBefore = errorLineCount;
  try {
    ExecuteLine(tokens);
  } catch (const std::bad_alloc&) {
    // Memory ran out before a handler was found (splitting, substitution,
    // the echo or the lookup's error line).
    SetTerminalColour(1);
    static const char line[] = "ERROR: out of memory\n";
    AppendNoAllocation(line, sizeof line - 1);
    PrintEndString();
    EndOnError();
  }
  return errorLineCount == errorsBefore;
}
