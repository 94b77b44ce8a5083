/*
 * Implements the script commands that read and write the shared variable store, set the end
 * string, echo and repeat text, pause, set a skip label from a file's existence, and redirect
 * standard output to a file or back. The listing commands print their own END line only while
 * endString is empty.
 */
#include "shell/scripting_commands.h"

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "shell/commands.h"

void SetValueCommand(const Tokens& tokens) {
  SetVariable(tokens[1], tokens[2]);
  PrintOk(tokens);
}

void GetValueCommand(const Tokens& tokens) {
  if (!VariableExists(tokens[1])) ThrowCommandError("invalid key");
  std::string value = GetVariable(tokens[1]);
  OutPrintf("%s %s\n", tokens[1].c_str(), value.c_str());
}

void GetAllValuesCommand(const Tokens& tokens) {
  {
    // The lock is held across the whole listing, so no entry changes while it is printed.
    std::lock_guard<std::mutex> lock(variablesMutex);
    for (const auto& [name, value] : variables) OutPrintf("%s %s\n", name.c_str(), value.c_str());
  }
  if (endString.empty()) OutPrintf("END\n");
}

void DefaultValueCommand(const Tokens& tokens) {
  {
    std::lock_guard<std::mutex> lock(variablesMutex);
    variables.emplace(tokens[1], tokens[2]);
  }
  PrintOk(tokens);
}

void VerifyValueCommand(const Tokens& tokens) {
  if (tokens.size() != 3 && tokens.size() != 4) ThrowArgumentError(tokens);
  if (!VariableExists(tokens[1])) ThrowCommandError("invalid key");
  double expected = ParseDouble(tokens[2]);
  // Without a fourth token the match must be exact. With expected 1.0 and tolerance 0.1, an actual
  // 1.05 passes and 1.2 fails.
  double tolerance = tokens.size() == 4 ? ParseDouble(tokens[3]) : 0.0;
  double actual = ParseDouble(GetVariable(tokens[1]));
  // A NaN anywhere must not pass as a verified value.
  if (std::isnan(expected) || std::isnan(tolerance) || std::isnan(actual) || expected - tolerance > actual ||
      actual > expected + tolerance)
    ThrowCommandError("unexpected value");
  PrintOk(tokens);
}

void SetEndStringCommand(const Tokens& tokens) {
  endString = tokens[1];
  PrintOk(tokens);
}

void EchoCommand(const Tokens& tokens) {
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  OutText(tokens[1]);
}

void RepeatCommand(const Tokens& tokens) {
  if (tokens.size() < 3) ThrowArgumentError(tokens);
  int count = ParseInt(tokens[1]);
  // Accepts 1 to 99999 repetitions.
  if (count < 1 || count > 99999) ThrowArgumentError(tokens);
  std::string line;
  // The words after the count are joined with single spaces, so "repeat 2 a b" prints "a b" twice.
  for (size_t i = 2; i < tokens.size(); ++i) line += (i > 2 ? " " : "") + tokens[i];
  line += '\n';
  for (int i = 0; i < count; ++i) OutText(line);
  if (endString.empty()) OutPrintf("END\n");
}

void SleepCommand(const Tokens& tokens) {
  int milliseconds = ParseInt(tokens[1]);
  // A negative pause, or one whose microseconds overflow 32 bits, has no meaning.
  if (milliseconds < 0 || milliseconds > 4294967) ThrowArgumentError(tokens);
  // Computed in uint32_t: 4294967 ms gives 4294967000 µs, just under 2^32.
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<uint32_t>(milliseconds) * 1000u));
}

void SkipIfDoneCommand(const Tokens& tokens) {
  struct stat info;
  // skipLabel is set only when the path exists; otherwise it keeps its earlier value.
  if (stat(tokens[1].c_str(), &info) == 0) skipLabel = tokens[2];
  PrintOk(tokens);
}

static void RedirectStdout(const Tokens& tokens, int openFlags) {
  // O_TRUNC or O_APPEND comes from the caller; mode 0644 applies only when the file is created.
  int fd = open(tokens[1].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | openFlags, 0644);
  if (fd < 0) ThrowCommandError("freopen failed");
  // The end of the file left is reported in the new one.
  try {
    SwitchStandardOutput(fd, tokens[0]);
  } catch (...) {
    // The descriptor is closed on both paths, so neither success nor a thrown error leaves it
    // open.
    close(fd);
    throw;
  }
  close(fd);
  PrintOk(tokens);
}

void StdoutRediCommand(const Tokens& tokens) { RedirectStdout(tokens, O_TRUNC); }
void StdoutRediAppendCommand(const Tokens& tokens) { RedirectStdout(tokens, O_APPEND); }

void StdoutBackCommand(const Tokens& tokens) {
  SwitchStandardOutput(-1, "");
  PrintOk(tokens);
}
