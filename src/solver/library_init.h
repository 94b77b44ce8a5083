// Start-up of the solver library: brings up the OpenMP thread team once.
#pragma once

void libsubgame_init(int argument);
