// Solver control commands: go, stop, wait_for_solver, take_a_break,
// calc_results, set_rake and set_ev_boost. This unit also connects the
// solver's hooks to server mode and the worker lists.
#pragma once

#include "base/output.h"

void GoCommand(const Tokens& tokens);
void StopCommand(const Tokens& tokens);
void WaitForSolverCommand(const Tokens& tokens);
void TakeABreakCommand(const Tokens& tokens);
void CalcResultsCommand(const Tokens& tokens);
void SetRakeCommand(const Tokens& tokens);
void SetEvBoostCommand(const Tokens& tokens);

// Points the solver's hooks at server mode and the worker lists. Runs at
// start-up by itself; callable again (tests).
void InstallSolverHooks();
