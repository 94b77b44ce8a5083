#include "base/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "base/settings.h"

int verbosity = 0;
bool terminateOnError = false;
bool colorEnabled = false;
bool echoCommands = false;
bool suppressOk = false;
bool compactMessages = false;

std::string outputBuffer;
std::mutex outputMutex;
bool hashLinesOnce = false;
std::string currentCommand;

void OutPrintf(const char* format, ...) {
  if (format[0] == '#' && !hashLinesOnce) return;
  char buffer[65536];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof buffer) {
    outputBuffer.append(buffer, length);
    return;
  }
  // Longer than the stack buffer: format again into a buffer of the right size.
  std::string big(length + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(length);
  outputBuffer += big;
}

void OutText(const std::string& text) {
  if (!text.empty() && text[0] == '#' && !hashLinesOnce) return;
  outputBuffer += text;
}

void FlushOutput() {
  if (outputBuffer.empty()) return;
  std::lock_guard<std::mutex> lock(outputMutex);
  size_t start = 0;
  while (start < outputBuffer.size()) {
    size_t end = outputBuffer.find('\n', start);
    if (end == std::string::npos) end = outputBuffer.size();
    if (end > start) {
      fwrite(outputBuffer.data() + start, 1, end - start, stdout);
      fputc('\n', stdout);
    }
    start = end + 1;
  }
  outputBuffer.clear();
  hashLinesOnce = false;
}

std::string TakeOutput() {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::string out;
  out.swap(outputBuffer);
  return out;
}

void LockedPrintf(const char* format, ...) {
  std::lock_guard<std::mutex> lock(outputMutex);
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fflush(stdout);
}

void PrintOk(const Tokens& tokens) {
  if (!suppressOk) OutPrintf("%s ok!\n", tokens[0].c_str());
}

void ThrowCommandError(const std::string& message) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, "ERROR: %s %s\n", currentCommand.c_str(), message.c_str());
  throw std::runtime_error(buffer);
}

void ThrowArgumentError(const Tokens& tokens) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, "ERROR: %s incorrect or missing argument\n",
           tokens.empty() ? "" : tokens[0].c_str());
  throw std::runtime_error(buffer);
}

void FatalError(const char* text) {
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (text)
      fprintf(stdout, "fail (%s)\n", text);
    else
      fputs("fail\n", stdout);
  }
  ExitProgram(1);
}

void SetTerminalColour(int colour) {
  if (!colorEnabled) return;
  if (colour < 8)
    fprintf(stdout, "\033[0;%dm", 30 + colour);
  else
    fprintf(stdout, "\033[1;%dm", colour + 22);
}

void ResetTerminalColour() {
  if (colorEnabled) fputs("\33[0m", stdout);
}

void DrawProgressBar(int count, int style, int width) {
  if (!progressBarEnabled.load(std::memory_order_relaxed)) return;
  // The bar comes from the solver thread: keep it out of flushed blocks.
  std::lock_guard<std::mutex> lock(outputMutex);
  if (colorEnabled) fprintf(stdout, "\033[1;%dm", 31);
  if (count >= 0) {
    fputs("\r[", stdout);
    for (int i = 0; i < count; ++i) fputc(style != 0 ? '=' : '-', stdout);
    for (int i = count; i < width; ++i) fputc(' ', stdout);
    fputc(']', stdout);
    fflush(stdout);
  } else {
    fputs("\r ", stdout);
    for (int i = 0; i < width; ++i) fputc(' ', stdout);
    fputs(" \r", stdout);
    fflush(stdout);
    fflush(stdout);
  }
  if (colorEnabled) fputs("\33[0m", stdout);
}

void ExitProgram(int code) {
  fflush(stdout);
  fflush(stderr);
  // The solver thread and the OpenMP team may still run: end without static
  // destructors touching globals they use.
  _exit(code);
}
