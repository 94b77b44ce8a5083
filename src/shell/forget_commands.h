// Commands that forget streets of a solved tree and solve them again:
// forget, rebuild_forgotten_streets, rebuild_all, solve_all_splits,
// solve_partial, explo_partial, set_recalc_accuracy and set_always_recalc.
#pragma once

#include "base/output.h"

void ForgetCommand(const Tokens& tokens);
void RebuildForgottenStreetsCommand(const Tokens& tokens);
void RebuildAllCommand(const Tokens& tokens);
void SolveAllSplitsCommand(const Tokens& tokens);
void SolvePartialCommand(const Tokens& tokens);
void ExploPartialCommand(const Tokens& tokens);
void SetRecalcAccuracyCommand(const Tokens& tokens);
void SetAlwaysRecalcCommand(const Tokens& tokens);
