// Sanitizer reports of the binary run as a child process of a test.
//
// A sanitized binary writes its reports on standard error, which the tests
// that start it send to files nobody reads for them, and a child that a
// test ends by a signal (a worker, a server) leaves no exit status to look
// at. So every place in tests/ that starts the binary gives it the
// environment of a SanitizerReports, which appends log_path=<folder>/san to
// ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS: each process then writes
// its reports to a file <folder>/san.<pid>. Once the child has ended, the
// test that started it fails with the text of every such file. A plain
// build reads no such variable and writes no file.
//
// One runtime does not follow log_path: GCC links UBSan as a library of its
// own beside ASan's, whose exported functions take the path UBSan's options
// give, so UBSan keeps reporting on standard error. Its reports are found
// there instead, by their "file:line:column: runtime error: " lines, in what
// the child wrote on standard error.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

// Strings as execve takes them: a null-ended array of pointers to them.
class ExecList {
 public:
  explicit ExecList(std::vector<std::string> items) : strings(std::move(items)) {
    for (std::string& item : strings) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  ExecList(const ExecList&) = delete;
  ExecList& operator=(const ExecList&) = delete;
  char* const* data() const { return pointers.data(); }

 private:
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

class SanitizerReports {
 public:
  SanitizerReports() {
    char pattern[] = "/tmp/quandrel_san_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder = made;
  }
  ~SanitizerReports() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  SanitizerReports(const SanitizerReports&) = delete;
  SanitizerReports& operator=(const SanitizerReports&) = delete;

  // The child's environment: this process's, each sanitizer's options with
  // the log path appended, without the variables named in `removed`. Made
  // before fork, since the child of a process with threads may only call
  // functions that are safe after fork until it execs.
  std::vector<std::string> Environment(const std::vector<std::string>& removed = {}) const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
      if (std::find(kOptions.begin(), kOptions.end(), name) != kOptions.end()) continue;
      entries.push_back(text);
    }
    for (const std::string& name : kOptions) entries.push_back(name + "=" + Options(name));
    return entries;
  }

  // The same options as shell assignments, to put before a command.
  std::string ShellAssignments() const {
    std::string text;
    for (const std::string& name : kOptions) {
      std::string quoted = "'";
      for (char c : Options(name)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      text += name + "=" + quoted + "' ";
    }
    return text;
  }

  // The text of every report written so far, each after its file's name;
  // "" when there is none.
  std::string Text() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::ifstream in(entry.path(), std::ios::binary);
      text += "--- " + entry.path().filename().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  // Once the child (who) has ended: fails the current test with its
  // reports, those in files and those among the lines it wrote on standard
  // error (standardError; also its standard output when it shares the file).
  void ExpectNone(const std::string& who, const std::string& standardError) const {
    std::string text = Text();
    size_t begin = 0;
    while (begin < standardError.size()) {
      size_t end = standardError.find('\n', begin);
      if (end == std::string::npos) end = standardError.size();
      const std::string line = standardError.substr(begin, end - begin);
      if (IsRuntimeErrorLine(line)) text += line + "\n";
      begin = end + 1;
    }
    if (!text.empty()) ADD_FAILURE() << who << " wrote sanitizer reports:\n" << text;
  }

 private:
  inline static const std::vector<std::string> kOptions = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

  // "<file>:<line>:<column>: runtime error: <what>", UBSan's first line.
  static bool IsRuntimeErrorLine(const std::string& line) {
    const size_t at = line.find(": runtime error: ");
    if (at == std::string::npos) return false;
    size_t k = at;
    for (int numbers = 0; numbers < 2; ++numbers) {
      const size_t digitsEnd = k;
      while (k > 0 && isdigit(static_cast<unsigned char>(line[k - 1]))) --k;
      if (k == digitsEnd || k == 0 || line[k - 1] != ':') return false;
      --k;
    }
    return k > 0;
  }

  // The variable's value in this process with the log path appended.
  std::string Options(const std::string& name) const {
    const char* set = getenv(name.c_str());
    const std::string before = set == nullptr ? "" : set;
    return before + (before.empty() ? "" : ":") + "log_path=" + (folder / "san").string();
  }

  std::filesystem::path folder;
};

// The lines of a child's standard error that the program itself wrote: the
// lines of the runtimes around it are left out wherever they stand. Those
// are the sanitizers' own lines ("==<pid>==..."; their reports go to files,
// see above), the OpenMP runtime's ("OMP: Warning #...", "OMP: Info #...")
// and those of its race-checker tool, Archer, which the tsan build loads
// ("Archer ...", "Warning: please export TSAN_OPTIONS=...", "Illegal values
// for ARCHER_OPTIONS ..."). Each kept line keeps its line break.
inline std::string ProgramLines(const std::string& standardError) {
  static const char* const kRuntimePrefixes[] = {"OMP: ", "Archer ", "Warning: please export TSAN_OPTIONS=",
                                                 "Illegal values for ARCHER_OPTIONS"};
  std::string kept;
  size_t begin = 0;
  while (begin < standardError.size()) {
    size_t end = standardError.find('\n', begin);
    end = end == std::string::npos ? standardError.size() : end + 1;
    const std::string line = standardError.substr(begin, end - begin);
    begin = end;
    bool runtime = false;
    for (const char* prefix : kRuntimePrefixes) runtime = runtime || line.rfind(prefix, 0) == 0;
    // "==<pid>==": a sanitizer runtime's line.
    size_t digits = 2;
    while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    runtime = runtime || (line.rfind("==", 0) == 0 && digits > 2 && line.compare(digits, 2, "==") == 0);
    if (!runtime) kept += line;
  }
  return kept;
}

// Asks the server listening on the loopback port to end with status 0, as a
// client does: an exit command frame (type 0, the text's length in 8 bytes,
// the text), after which the server closes without a reply. A server that
// ends through its own exit is checked for leaks by a sanitized build; one
// ended by a signal is not. False when no server took the request.
inline bool AskServerToExit(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string text = "exit";
  const uint64_t length = text.size();
  std::string frame(9, '\0');
  memcpy(&frame[1], &length, 8);
  frame += text;
  const bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  close(fd);
  return sent;
}

// In the child after fork: runs the binary with the arguments (the program
// name first) and the environment; never returns.
[[noreturn]] inline void ExecBinary(const ExecList& args, const ExecList& environment) {
  execve(QUANDREL_BINARY, args.data(), environment.data());
  _exit(121);
}
