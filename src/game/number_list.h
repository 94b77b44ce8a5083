// Lists of numbers as commands read and print them: 1326-value lists in
// display order, per-action strategy rows, deck weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/output.h"

// Tokens first .. last-1 (last = -1: up to the end) converted like std::stod.
// A token without a number throws std::invalid_argument ("ERROR: Invalid value").
std::vector<double> ParseNumberList(const Tokens& tokens, int first, int last = -1);

// out gets in's size and out[i] = in[order[i]]. With comboDisplayOrder as the
// order a ComboIndex-ordered vector comes out in display order; with
// comboDisplayPosition a display-ordered list comes out in ComboIndex order.
void PermuteToDisplayOrder(std::vector<double>& out, const int16_t* order, const std::vector<double>& in);

// One output line: the values separated by single blanks, each written with
// format (a printf directive for one double), a NaN as nanText when given.
// A line over 65,536 bytes throws std::runtime_error("buffer too small") and
// prints nothing.
void PrintNumberList(const std::vector<double>& values, const char* format, const char* nanText);

// The four-character text of the combo at a display position ("AsAh").
std::string ComboName(int displayPosition);

// Releases a block that the solver library returned from malloc.
void FreeResult(void* block);
