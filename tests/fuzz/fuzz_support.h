// Shared pieces of the libFuzzer targets: start-up of the library as the
// program's main does it, a private scratch folder, and the guard that turns
// any end of the process through _exit into a crash report.
//
// The program ends itself only through ExitProgram, which calls _exit. A fuzz
// target links with -Wl,--wrap=_exit, so such a call lands in __wrap__exit
// below and aborts with a stack trace: decoding or running untrusted input
// must give an error, never end the process. (libFuzzer itself leaves through
// exit and _Exit, which the wrap does not touch.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/output.h"

// Defined here, not inline: every target is one translation unit.
extern "C" [[noreturn]] void __wrap__exit(int code) {
  fprintf(stderr, "==fuzz== the program ended itself through _exit(%d)\n", code);
  fflush(stderr);
  abort();
}

// A fresh folder under $TMPDIR (or /tmp) for the files a target must write.
// A normal end of the run removes it; after a crash it stays for a look.
inline std::string FuzzScratchFolder(const char* target) {
  static std::string folder;
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quandrel_fuzz_" + target + "_XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (!made) {
    perror("mkdtemp");
    abort();
  }
  folder = made;
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  return folder;
}

// Standard output carries the program's command output and solver reports;
// a fuzz run only needs libFuzzer's lines on standard error. Set
// QUANDREL_FUZZ_STDOUT=1 to keep the output while looking at one input.
inline void SilenceStandardOutput() {
  if (getenv("QUANDREL_FUZZ_STDOUT")) return;
  if (!freopen("/dev/null", "w", stdout)) abort();
}

// Ends a command's output: written out when standard output is kept, else
// dropped (formatting it for /dev/null would only cost time).
inline void EndCommandOutput() {
  if (getenv("QUANDREL_FUZZ_STDOUT")) {
    FlushOutput();
    fflush(stdout);
  }
  outputBuffer.clear();
  hashLinesOnce = false;
}
