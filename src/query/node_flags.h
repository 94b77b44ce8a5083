// The lock flags of one node entry as show_node prints them.
#pragma once

#include <cstdint>
#include <string>

// "LOCKED", "COMBO_LOCKED", both joined by one blank, or empty, from the
// primary storage's lock record of the entry the cards select; empty
// without a tree or for a node without a primary storage.
std::string NodeFlagsText(int32_t nodeIndex, int32_t turnCard, int32_t riverCard);
