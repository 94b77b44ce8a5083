// Script variables, end string, skip labels, echo, repeat, sleep and output redirection.
#pragma once

#include "base/output.h"

void SetValueCommand(const Tokens& tokens);
void GetValueCommand(const Tokens& tokens);
void GetAllValuesCommand(const Tokens& tokens);
void DefaultValueCommand(const Tokens& tokens);
void VerifyValueCommand(const Tokens& tokens);
void SetEndStringCommand(const Tokens& tokens);
void EchoCommand(const Tokens& tokens);
void RepeatCommand(const Tokens& tokens);
void SleepCommand(const Tokens& tokens);
void SkipIfDoneCommand(const Tokens& tokens);
void StdoutRediCommand(const Tokens& tokens);
void StdoutRediAppendCommand(const Tokens& tokens);
void StdoutBackCommand(const Tokens& tokens);

// Keeps a duplicate of the standard output the process started with, so that
// stdoutback can return to it. Called once at start-up.
void SaveOriginalStdout();

// After a command's output has been written: when standard output goes to a
// file that took the output only in part (a failed write, flush), the
// redirection ends and the error line is printed on the original standard
// output.
void CheckRedirectedOutput();
