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
// Direct print to standard output under outputMutex, flushed.
void LockedPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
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
[[noreturn]] void ExitProgram(int code);
