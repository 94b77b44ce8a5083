#include "base/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

#include "base/settings.h"

// An AddressSanitizer build checks for leaks at exit, but the program ends
// through _exit, which skips that check: ExitProgram runs it itself.
#if defined(__SANITIZE_ADDRESS__)
#define QUANDREL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUANDREL_LEAK_CHECK 1
#endif
#endif
#ifdef QUANDREL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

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

// Standard output's state, under outputMutex: a duplicate of the descriptor
// the process started with (-1 until saved), the command that redirected
// standard output to a file (empty while it is the original one), and the
// code of the original one's first failed write (0: none, -1: code lost).
static int originalStdout = -1;
static std::string redirectCommand;
static int originalStdoutFailure = 0;

// Flushes standard output: 0, or the errno of a failed write since the
// stream's error flag was last cleared (-1 when the code is gone).
static int FlushStdout() {
  errno = 0;
  const bool failed = fflush(stdout) != 0 || ferror(stdout);
  if (!failed) return 0;
  return errno != 0 ? errno : -1;
}

// The error text of a write that failed with the code (-1: cause unknown).
// Formatted without allocating: the line may be the answer to running out of
// memory.
static const char* WriteFailureText(int code, char (&buffer)[64]) {
  if (code < 0) return "can't write to file";
  snprintf(buffer, sizeof buffer, "can't write to file (errno %d)", code);
  return buffer;
}

// Points standard output at the descriptor, outputMutex held. Returns 0, or
// the code of a failed flush or close of what standard output left.
static int SwitchStdoutLocked(int fd) {
  int failure = FlushStdout();
  const int previous = dup(fileno(stdout));
  dup2(fd, fileno(stdout));
  clearerr(stdout);
  if (previous >= 0 && close(previous) != 0 && failure == 0) failure = errno;
  return failure;
}

// The original standard output failed a write (outputMutex held): the first
// failure goes to standard error; later ones are not repeated. Returns true
// when the process must end now.
static bool OriginalStdoutFailedLocked(int failure) {
  clearerr(stdout);
  if (originalStdoutFailure == 0) {
    originalStdoutFailure = failure;
    if (failure < 0)
      fputs("ERROR: can't write to standard output\n", stderr);
    else
      fprintf(stderr, "ERROR: can't write to standard output (errno %d)\n", failure);
    fflush(stderr);
  }
  return terminateOnError;
}

// Flushes standard output and handles a write that failed since the last
// check (outputMutex held); written is errno after the writes, the cause when
// the flush itself no longer has it. Returns true when the process must end:
// with -t, a redirection that fails is an error line like any other, and the
// run ends at it.
static bool CheckStdoutLocked(int written) {
  int failure = FlushStdout();
  if (failure == 0) return false;
  if (failure < 0 && written != 0) failure = written;
  if (!redirectCommand.empty() && originalStdout >= 0) {
    // The file takes no more output: the redirection ends here, so that the
    // error line and all later output are seen.
    std::string command;
    command.swap(redirectCommand);
    SwitchStdoutLocked(originalStdout);
    char buffer[64];
    SetTerminalColour(1);
    fprintf(stdout, "ERROR: %s %s\n", command.c_str(), WriteFailureText(failure, buffer));
    ResetTerminalColour();
    failure = FlushStdout();
    if (failure == 0) return terminateOnError;
  }
  return OriginalStdoutFailedLocked(failure);
}

DirectOutput::DirectOutput() : lock(outputMutex), callerErrno(errno) { errno = 0; }

DirectOutput::~DirectOutput() {
  const bool end = CheckStdoutLocked(errno);
  lock.unlock();
  if (end) ExitProgram(1);
  errno = callerErrno;
}

void CheckStandardOutput() { DirectOutput check; }

void SaveOriginalStdout() {
  std::lock_guard<std::mutex> lock(outputMutex);
  if (originalStdout < 0) originalStdout = fcntl(fileno(stdout), F_DUPFD_CLOEXEC, 0);
}

void SwitchStandardOutput(int fd, const std::string& command) {
  bool end = false;
  int failure = 0;
  {
    std::lock_guard<std::mutex> lock(outputMutex);
    if (fd < 0) fd = originalStdout;
    if (fd < 0) ThrowCommandError("freopen failed");
    const bool wasRedirected = !redirectCommand.empty();
    failure = SwitchStdoutLocked(fd);
    redirectCommand = command;
    if (!wasRedirected && failure != 0) {
      end = OriginalStdoutFailedLocked(failure);
      failure = 0;
    }
  }
  if (end) ExitProgram(1);
  char buffer[64];
  if (failure != 0) ThrowCommandError(WriteFailureText(failure, buffer));
}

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
  DirectOutput out;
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
  DirectOutput out;
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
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
  DirectOutput out;
  if (colorEnabled) fprintf(stdout, "\033[1;%dm", 31);
  if (count >= 0) {
    fputs("\r[", stdout);
    for (int i = 0; i < count; ++i) fputc(style != 0 ? '=' : '-', stdout);
    for (int i = count; i < width; ++i) fputc(' ', stdout);
    fputc(']', stdout);
  } else {
    fputs("\r ", stdout);
    for (int i = 0; i < width; ++i) fputc(' ', stdout);
    fputs(" \r", stdout);
  }
  if (colorEnabled) fputs("\33[0m", stdout);
}

// The exit status once standard output is flushed and checked.
static int FinalExitCode(int code) {
  std::lock_guard<std::mutex> lock(outputMutex);
  CheckStdoutLocked(0);
  return code == 0 && originalStdoutFailure != 0 ? 1 : code;
}

// The exit status after the leak check of a sanitized build: a leak fails
// the run whatever status it would have had, with LeakSanitizer's own 23.
// Memory kept for the process's life is reachable from globals or from the
// stacks of threads still running, and is no leak.
static int LeakCheckedExitCode(int code) {
#ifdef QUANDREL_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0) return 23;
#endif
  return code;
}

void ExitProgram(int code) {
  code = FinalExitCode(code);
  fflush(stderr);
  // The solver thread and the OpenMP team may still run: end without static
  // destructors touching globals they use.
  _exit(LeakCheckedExitCode(code));
}
