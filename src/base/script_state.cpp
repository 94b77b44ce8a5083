/*
 * Defines the script variables, their mutex, the end string and the skip label. Each variable
 * accessor holds variablesMutex for its whole lookup or store.
 */
#include "base/script_state.h"

std::map<std::string, std::string> variables;
std::mutex variablesMutex;
std::string endString;
std::string skipLabel;

std::string GetVariable(const std::string& name) {
  std::lock_guard<std::mutex> lock(variablesMutex);
  auto it = variables.find(name);
  // The value is copied while the lock is held, so a later SetVariable cannot change what the
  // caller got.
  return it == variables.end() ? std::string() : it->second;
}

bool VariableExists(const std::string& name) {
  std::lock_guard<std::mutex> lock(variablesMutex);
  return variables.count(name) != 0;
}

void SetVariable(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(variablesMutex);
  variables[name] = value;
}
