/*
 * Turns command tokens into lists of doubles, reorders a list through an index table, and prints a
 * list as one blank-separated line. The line is built in a per-thread buffer and goes out in a
 * single OutPrintf call. ComboName cuts four characters out of the hand-order text, and FreeResult
 * hands a block back to free.
 */
#include "game/number_list.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "game/cards.h"
#include "base/arguments.h"

std::vector<double> ParseNumberList(const Tokens& tokens, int first, int last) {
  int end = static_cast<int>(tokens.size());
  // A negative last, or one past the token count, means the end; with 10 tokens, first 2 and last
  // -1, tokens 2 to 9 are parsed.
  if (last >= 0 && last < end) end = last;
  if (first < 0) first = 0;
  std::vector<double> values;
  if (first >= end) return values;
  values.reserve(end - first);
  for (int i = first; i < end; ++i) values.push_back(ParseDouble(tokens[i]));
  return values;
}

void PermuteToDisplayOrder(std::vector<double>& out, const int16_t* order, const std::vector<double>& in) {
  std::vector<double> result(in.size());
  // Every in[order[i]] is read into a fresh vector before the swap, so out and in may be one
  // vector; writing in place would read entries already overwritten.
  for (size_t i = 0; i < in.size(); ++i) result[i] = in[order[i]];
  out.swap(result);  // out may be the same vector as in
}

void PrintNumberList(const std::vector<double>& values, const char* format, const char* nanText) {
  constexpr size_t kBufferSize = 65536;
  static thread_local char buffer[kBufferSize];
  size_t length = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    size_t room = kBufferSize - length;
    int written;
    if (std::isnan(values[i]) && nanText != nullptr)
      written = snprintf(buffer + length, room, i == 0 ? "%s" : " %s", nanText);
    else {
      // The blank is written by hand because format formats one value only; room > 1 keeps space
      // for the blank plus the terminator.
      if (i > 0 && room > 1) {
        buffer[length++] = ' ';
        --room;
      } else if (i > 0) {
        throw std::runtime_error("buffer too small");
      }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      written = snprintf(buffer + length, room, format, values[i]);
#pragma GCC diagnostic pop
    }
    // snprintf returns the length it would have needed, so a result of room or more means the text
    // was cut off.
    if (written < 0 || static_cast<size_t>(written) >= room) throw std::runtime_error("buffer too small");
    length += written;
  }
  // Space for the newline and the terminator is checked here, so a line that does not fit is never
  // printed.
  if (length + 1 >= kBufferSize) throw std::runtime_error("buffer too small");
  buffer[length++] = '\n';
  buffer[length] = '\0';
  OutPrintf("%s", buffer);
}

std::string ComboName(int displayPosition) {
  if (displayPosition < 0 || displayPosition >= kComboCount) return std::string();
  // Entries sit five characters apart and the name is their first four; position 2 reads offsets
  // 10 to 13.
  return HandOrderText().substr(5 * static_cast<size_t>(displayPosition), 4);
}

void FreeResult(void* block) { free(block); }
