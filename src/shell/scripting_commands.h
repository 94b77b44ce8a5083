// Script variables, end string, skip labels, echo, repeat, sleep and output redirection.
#pragma once

#include "base/output.h"

void SetValueCommand(const Tokens& tokens);
void GetValueCommand(const Tokens& tokens);
void GetAllValuesCommand(const Tokens& tokens);
// Uses emplace, which in a map keeps an existing entry of that name.
void DefaultValueCommand(const Tokens& tokens);
void VerifyValueCommand(const Tokens& tokens);
void SetEndStringCommand(const Tokens& tokens);
void EchoCommand(const Tokens& tokens);
void RepeatCommand(const Tokens& tokens);
void SleepCommand(const Tokens& tokens);
// Sets skipLabel to the second argument only when the first names an existing path.
void SkipIfDoneCommand(const Tokens& tokens);
void StdoutRediCommand(const Tokens& tokens);
void StdoutRediAppendCommand(const Tokens& tokens);
void StdoutBackCommand(const Tokens& tokens);
