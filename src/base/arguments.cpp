/*
 * Converts argument text to int or double with base-10 strtol and strtod. Each throws
 * std::invalid_argument when no characters are consumed and std::out_of_range when the value
 * overflows.
 */
#include "base/arguments.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

int ParseInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long value = strtol(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("ParseInt");
  // long can be wider than 32 bits, so text such as 3000000000 parses without ERANGE and is
  // rejected only by this bounds check.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) throw std::out_of_range("ParseInt");
  return static_cast<int>(value);
}

double ParseDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double value = strtod(begin, &end);
  if (end == begin) throw std::invalid_argument("ParseDouble");
  if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) throw std::out_of_range("ParseDouble");
  return value;
}
