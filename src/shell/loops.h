// The console and script loops that feed lines to the dispatcher.
#pragma once

#include <cstdio>
#include <string>
#include <unordered_set>

#include "base/output.h"
#include "solver/solver_hooks.h"

extern const std::unordered_set<std::string> localOnlyCommands;
extern const std::unordered_set<std::string> quietServerCommands;

// Reads one line; LF, CR and CR LF end a line. False at the end of input
// when nothing was read.
bool ReadLine(FILE* stream, std::string& line);
bool WorkersConnected();
// Sends a line that has run here without an error to every worker (unless
// it is local only); while a threaded solve runs the line is held and the
// solver thread sends it (solveStageHook).
void ForwardToWorkers(const std::string& line);
// The solveStageHook of the shell: holds lines for the workers from the
// start of a solve and sends them between iterations and at its end.
void SolveStageLines(SolveStage stage);
// The sendHeldLinesHook of the shell: while a solve holds lines for the
// workers, sends them once no iteration runs (it takes the tree), so that a
// query or measurement that then asks the workers reads the game of every
// line that has run here.
void SendHeldLinesBeforeAsking();
void LoadScript(const Tokens& tokens);
int RunConsoleLoop();
