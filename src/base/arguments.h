// Number arguments of commands. A leaf unit used by handlers of every folder.
#pragma once

#include <string>

// Read like the standard conversions: leading blanks, the longest valid
// prefix, trailing text ignored. No valid prefix throws std::invalid_argument
// ("ERROR: Invalid value"); a value out of range throws std::out_of_range,
// which the dispatcher reports the same way.
int ParseInt(const std::string& text);
double ParseDouble(const std::string& text);
