#include "solver/library_init.h"

static int libraryArgument = 0;

void libsubgame_init(int argument) {
  libraryArgument = argument;
  // The sum is not used: the loop only makes the runtime create its team now,
  // so the first solve does not pay for it.
  long sum = 0;
#pragma omp parallel for schedule(dynamic, 1) reduction(+ : sum)
  for (int i = 0; i < 1000; ++i) sum += i;
  (void)sum;
}
