// Range coder of the compressed array format (coder id 0). The classes live
// in range_coder.cpp and are created through CreateCompressor /
// CreateDecompressor (array_coder.h); this header exposes the symbol tree so
// that its shape can be checked on its own.
#pragma once

#include <cstdint>

#include "codec/array_coder.h"

// One inner node of the binary symbol tree over the symbols 0..1023.
// Decision bit 1 (symbol >= split) goes to node `right`, bit 0 to the next
// node in index order.
struct SymbolTreeNode {
  int16_t right;
  int16_t split;
};

constexpr int32_t kSymbolCount = 1024;
constexpr int32_t kTreeNodeCount = 1023;

// Builds the tree for the 256-entry histogram (null: all zero) into
// tree[0..1022]. Returns the number of inner nodes made (always 1023 for the
// full symbol range; callers treat anything else as a failure).
int32_t BuildSymbolTree(SymbolTreeNode* tree, const uint64_t* histogram);

// Builds one part of the tree over the symbols [s, e) with weight w; `next`
// is the next free node index (in/out). `limit` bounds the symbols whose
// histogram entries are summed.
void CreateOptimalTree(SymbolTreeNode* tree, int32_t& next, const uint64_t* histogram, uint64_t weight,
                       int32_t s, int32_t e, int32_t limit);
