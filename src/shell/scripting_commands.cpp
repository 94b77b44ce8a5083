#include "shell/scripting_commands.h"

#include <cerrno>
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
  if (count < 1 || count > 99999) ThrowArgumentError(tokens);
  std::string line;
  for (size_t i = 2; i < tokens.size(); ++i) line += (i > 2 ? " " : "") + tokens[i];
  line += '\n';
  for (int i = 0; i < count; ++i) OutText(line);
  if (endString.empty()) OutPrintf("END\n");
}

void SleepCommand(const Tokens& tokens) {
  int milliseconds = ParseInt(tokens[1]);
  // A negative pause, or one whose microseconds overflow 32 bits, has no meaning.
  if (milliseconds < 0 || milliseconds > 4294967) ThrowArgumentError(tokens);
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<uint32_t>(milliseconds) * 1000u));
}

void SkipIfDoneCommand(const Tokens& tokens) {
  struct stat info;
  if (stat(tokens[1].c_str(), &info) == 0) skipLabel = tokens[2];
  PrintOk(tokens);
}

static int originalStdout = -1;
// The command that pointed standard output at a file ("stdoutredi" or
// "stdoutredi_append"); empty while standard output is the original one.
static std::string redirectCommand;

void SaveOriginalStdout() {
  if (originalStdout < 0) originalStdout = dup(fileno(stdout));
}

// The error text of a write that failed with the code (-1: cause unknown, the
// stream only kept its error flag).
static std::string WriteFailureText(int code) {
  if (code < 0) return "can't write to file";
  return "can't write to file (errno " + std::to_string(code) + ")";
}

// Flushes standard output: 0, or the errno of a failed write since the
// stream's error flag was last cleared (-1 when the code is gone).
static int FlushStdout() {
  errno = 0;
  const bool failed = fflush(stdout) != 0 || ferror(stdout);
  if (!failed) return 0;
  return errno != 0 ? errno : -1;
}

// Points standard output at another descriptor. The new file is opened before
// anything is switched, so a failure leaves standard output as it was. The
// descriptor left is closed last, so that its close is checked too. Returns 0,
// or the code of a failed flush or close of what standard output left.
static int SwitchStdout(int fd) {
  std::lock_guard<std::mutex> lock(outputMutex);
  int failure = FlushStdout();
  const int previous = dup(fileno(stdout));
  dup2(fd, fileno(stdout));
  clearerr(stdout);
  if (previous >= 0 && close(previous) != 0 && failure == 0) failure = errno;
  return failure;
}

void CheckRedirectedOutput() {
  if (redirectCommand.empty() || originalStdout < 0) return;
  int failure;
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    failure = FlushStdout();
  }
  if (failure == 0) return;
  // The file takes no more output (file-size limit, full disk): the
  // redirection ends, so that this line and all later output are seen.
  const std::string command = redirectCommand;
  redirectCommand.clear();
  SwitchStdout(originalStdout);
  SetTerminalColour(1);
  LockedPrintf("ERROR: %s %s\n", command.c_str(), WriteFailureText(failure).c_str());
  ResetTerminalColour();
}

static void RedirectStdout(const Tokens& tokens, int openFlags) {
  int fd = open(tokens[1].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | openFlags, 0644);
  if (fd < 0) ThrowCommandError("freopen failed");
  const bool wasRedirected = !redirectCommand.empty();
  const int failure = SwitchStdout(fd);
  close(fd);
  redirectCommand = tokens[0];
  // The end of the file left is reported in the new one.
  if (wasRedirected && failure != 0) ThrowCommandError(WriteFailureText(failure));
  PrintOk(tokens);
}

void StdoutRediCommand(const Tokens& tokens) { RedirectStdout(tokens, O_TRUNC); }
void StdoutRediAppendCommand(const Tokens& tokens) { RedirectStdout(tokens, O_APPEND); }

void StdoutBackCommand(const Tokens& tokens) {
  if (originalStdout < 0) ThrowCommandError("freopen failed");
  const bool wasRedirected = !redirectCommand.empty();
  const int failure = SwitchStdout(originalStdout);
  redirectCommand.clear();
  if (wasRedirected && failure != 0) ThrowCommandError(WriteFailureText(failure));
  PrintOk(tokens);
}
