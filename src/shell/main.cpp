// Process entry. Compiled without vector instruction sets: the processor check
// in MainBody must run before any AVX instruction.
#include <signal.h>
#include <xmmintrin.h>

#include "shell/main_body.h"
#include "base/output.h"

int main(int argc, char** argv) {
  // Flush-to-zero and denormals-are-zero; threads started later inherit them.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  // A write past the file-size limit then fails with EFBIG instead of ending
  // the process: a save cut off by the limit is reported, its partial file
  // removed, and the older file kept.
  signal(SIGXFSZ, SIG_IGN);
  SaveOriginalStdout();
  int code = MainBody(argc, argv);
  ExitProgram(code);
}
