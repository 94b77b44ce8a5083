#include "solver/solver_hooks.h"

// Constant-initialised, so they are null before any start-up code installs them.
void (*solverMessageHook)(const std::string& text) = nullptr;
void (*traverseSubgamesRemoteHook)() = nullptr;
void (*takeTreeHomeHook)(int32_t street) = nullptr;
void (*solveStageHook)(SolveStage stage) = nullptr;
void (*sendHeldLinesHook)() = nullptr;
