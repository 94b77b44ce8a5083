// Process entry. Compiled without vector instruction sets: the processor check
// in MainBody must run before any AVX instruction.
#include <xmmintrin.h>

#include "shell/main_body.h"
#include "base/output.h"
#include "shell/scripting_commands.h"

int main(int argc, char** argv) {
  // Flush-to-zero and denormals-are-zero; threads started later inherit them.
  _mm_setcsr(_mm_getcsr() | 0x8040);
  SaveOriginalStdout();
  int code = MainBody(argc, argv);
  ExitProgram(code);
}
