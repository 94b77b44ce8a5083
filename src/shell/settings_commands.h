// Handlers of the engine and machine settings commands and the stub answers
// that front ends expect (algorithm list, readiness, solver clock).
#pragma once

#include "base/output.h"

void IsReadyCommand(const Tokens& tokens);
void SolverTimeCommand(const Tokens& tokens);
void ListAlgorithmsCommand(const Tokens& tokens);
void GetCurrentAlgorithmCommand(const Tokens& tokens);
void SetAlgorithmCommand(const Tokens& tokens);
void SetSimdLevelCommand(const Tokens& tokens);
void SetPrefetchModeCommand(const Tokens& tokens);
void SetPrecisionCommand(const Tokens& tokens);
void EnableAdaptivePrecisionCommand(const Tokens& tokens);
void SetMustUseHoleCardsCommand(const Tokens& tokens);
void SetLowCardCommand(const Tokens& tokens);
void SetInfoFreqCommand(const Tokens& tokens);
void SetThreadsCommand(const Tokens& tokens);  // also zk4_set_threads
void EnableAvx512Command(const Tokens& tokens);
void EnableNumaCommand(const Tokens& tokens);
void EnableRiverStrategyCommand(const Tokens& tokens);
void EnableUiNotificationsCommand(const Tokens& tokens);
void EnableProgressBarCommand(const Tokens& tokens);
void IgnoreMemCheckCommand(const Tokens& tokens);
void SetSchedulerCommand(const Tokens& tokens);
