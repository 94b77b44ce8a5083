// How a child process of a test ended, from the status waitpid gives. A
// process a test starts and does not end itself must end through its own
// exit with status 0: any other end (an uncaught exception's abort, a crash,
// a non-zero status) fails the test that started it, unless the test says
// it expects that end.
#pragma once

#include <sys/wait.h>

#include <cstring>
#include <string>

// "exit status 3", "signal 6 (Aborted)".
inline std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  return "wait status " + std::to_string(status);
}

inline bool EndedWithStatusZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
