// The real binary on a script, in its own child process with one resource
// limit (address space, stack, file size) set before exec, so the limit
// never touches the test process or the machine.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "sanitizer_reports.h"

// Sanitized builds need more stack and more address space than any limit a
// test sets for the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUANDREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUANDREL_SANITIZED 1
#endif
#endif

// A fresh folder under /tmp, removed with everything in it at the end of scope.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char pattern[] = "/tmp/quandrel_run_XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path = made;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

struct LimitedRun {
  std::string output;              // the captured output (see LimitedRunOptions), banner included
  std::vector<std::string> lines;  // the output's lines without the banner
  int exitCode = -1;               // -1: ended by a signal (a crash or the hang guard)
  int signal = 0;
};

// How the child is started beyond its script: its arguments, and where its
// standard output goes.
struct LimitedRunOptions {
  std::vector<std::string> arguments;  // after the program name
  // Empty: standard output and error both go to the captured output.
  // Otherwise standard output alone is opened here (a path beside dir,
  // "/dev/full", ...), and the captured output is standard error.
  std::string standardOutput;
};

// Runs the binary in dir on the script with the resource (RLIMIT_AS,
// RLIMIT_STACK, RLIMIT_FSIZE) limited to limit, or unlimited with
// RLIM_INFINITY. Standard input is a file beside dir, so that dir holds only
// the program's own files; the captured output comes through a pipe, so that
// a file-size limit never cuts it. OMP_STACKSIZE and GOMP_STACKSIZE are
// removed from the child's environment: the OpenMP team's stacks follow the
// process's limits, as they do by default. Sanitizer reports of the run fail
// the calling test.
inline LimitedRun RunLimited(const std::filesystem::path& dir, const std::string& script, int resource,
                             rlim_t limit, const LimitedRunOptions& options = {}) {
  const std::string input = dir.string() + ".in";
  {
    std::ofstream in(input, std::ios::binary);
    in << script;
  }
  std::vector<std::string> words{"quandrel"};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  const ExecList argv(words);
  const SanitizerReports reports;
  const ExecList environment(reports.Environment({"OMP_STACKSIZE", "GOMP_STACKSIZE"}));
  int captured[2];
  if (pipe2(captured, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int in = open(input.c_str(), O_RDONLY);
    const int out = options.standardOutput.empty()
                        ? captured[1]
                        : open(options.standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(captured[1], 2);
    close(captured[0]);
    if (limit != RLIM_INFINITY) {
      rlimit value{};
      value.rlim_cur = value.rlim_max = limit;
      if (setrlimit(resource, &value) != 0) _exit(122);
    }
    alarm(300 * QUANDREL_HANG_GUARD_FACTOR);  // survives exec: a hang ends as a kill, not a stuck test
    ExecBinary(argv, environment);
  }
  close(captured[1]);
  LimitedRun run;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(captured[0], buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  close(captured[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  reports.ExpectNone("the binary", run.output);
  std::istringstream text(run.output);
  std::string line;
  while (std::getline(text, line)) run.lines.push_back(line);
  if (!run.lines.empty() && run.lines[0].rfind("Quandrel (linux) build", 0) == 0) run.lines.erase(run.lines.begin());
  unlink(input.c_str());
  return run;
}
