// Collected command output, colours, error throwers and direct locked prints.
//
// This unit depends on nothing else in the program; every folder may include
// it (command handlers print through OutPrintf and fail through the throwers).
#pragma once

#include <mutex>
#include <string>
#include <vector>

using Tokens = std::vector<std::string>;

// Start-up flags read across the program.
extern int verbosity;
extern bool terminateOnError;
extern bool colorEnabled;
extern bool echoCommands;
extern bool suppressOk;
extern bool compactMessages;

extern std::string outputBuffer;
extern std::mutex outputMutex;
extern bool hashLinesOnce;
extern std::string currentCommand;

// printf-style append to the command output. A format that begins with "#"
// is dropped unless hashLinesOnce is set.
void OutPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Appends a text literally (user and error texts), same "#" rule on its first character.
void OutText(const std::string& text);
// Writes the collected output, non-empty lines only, each ending in a newline.
void FlushOutput();
// Hands the collected output over unchanged (server replies).
std::string TakeOutput();
// Direct print to standard output under outputMutex, flushed and checked
// (DirectOutput).
void LockedPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A direct write to standard output, from any thread: the scope holds
// outputMutex, and at its end standard output is flushed and a failed write
// handled at once:
// - standard output redirected by stdoutredi: the redirection ends at that
//   write, whichever thread made it; the line "ERROR: <command> can't write to
//   file (errno N)" and all later output go to the standard output the
//   process started with;
// - the standard output the process started with (full device, file-size
//   limit): the first failure is reported on standard error; under
//   terminateonerror the process ends at once with 1, otherwise it goes on
//   and ExitProgram turns a code 0 into 1.
class DirectOutput {
 public:
  DirectOutput();
  ~DirectOutput();
  DirectOutput(const DirectOutput&) = delete;
  DirectOutput& operator=(const DirectOutput&) = delete;

 private:
  std::unique_lock<std::mutex> lock;
  int callerErrno;  // given back at the end: the check uses errno itself
};

// Flushes and checks standard output as at the end of a DirectOutput scope:
// after each command, for the writes made outside one (colours).
void CheckStandardOutput();

// Keeps a duplicate of the standard output the process started with, so that
// a redirection can return to it. Called once at start-up.
void SaveOriginalStdout();
// Points standard output at the descriptor fd (a file opened by the command,
// "stdoutredi" or "stdoutredi_append"), or back at the original one with
// fd < 0 and an empty command. The new descriptor is switched in before the
// one left is closed, so that its close is checked too. A failed flush or
// close of the redirection left throws the command error "can't write to file
// (errno N)" once the switch is done; a failure of the original standard
// output is handled as a DirectOutput's.
void SwitchStandardOutput(int fd, const std::string& command);
// "%s ok!\n" with the command word unless suppressOk.
void PrintOk(const Tokens& tokens);

// Throw std::runtime_error "ERROR: <currentCommand> <message>\n" (cut at 255 chars).
[[noreturn]] void ThrowCommandError(const std::string& message);
// Throw std::runtime_error "ERROR: <tokens[0]> incorrect or missing argument\n".
[[noreturn]] void ThrowArgumentError(const Tokens& tokens);
// "fail (<text>)\n" or "fail\n" on standard output, then exit 1.
[[noreturn]] void FatalError(const char* text);

void SetTerminalColour(int colour);
void ResetTerminalColour();
void DrawProgressBar(int count, int style, int width);

// Ends the process with the code: standard output is flushed, the collected
// output is not written, and no destructors run under live solver threads.
// A code 0 becomes 1 when the original standard output failed a write.
[[noreturn]] void ExitProgram(int code);
