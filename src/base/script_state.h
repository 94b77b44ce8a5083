// Script state: variables, the end string and the skip label. A leaf unit:
// command handlers of every folder read the end string, and the solver's
// reports write variables.
#pragma once

#include <map>
#include <mutex>
#include <string>

// Variables by name in byte order; every access holds variablesMutex, since
// the solver thread writes variables while commands run.
extern std::map<std::string, std::string> variables;
extern std::mutex variablesMutex;
// When set, printed after every command; listings then leave out "END".
extern std::string endString;
// Set by skip_if_done; every line is skipped until "LABEL: <skipLabel>".
extern std::string skipLabel;

std::string GetVariable(const std::string& name);  // empty when absent
bool VariableExists(const std::string& name);
void SetVariable(const std::string& name, const std::string& value);
