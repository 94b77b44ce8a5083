// Node paths: the text that names a node of the built tree, such as
// "r:0:b10:c:Kh:b20". Parts are separated by ":"; the first is "r", the second
// "0" (the first decision), then per step "b<amount>" (the child keyed by that
// amount), "c..." (the call or check: the child keyed by the node's amount),
// "f..." (the fold) or a two-character card dealt right after the action that
// closed the previous street.
#pragma once

#include <string>

#include "game/lines.h"

struct NodePath {
  LineNode* node = nullptr;  // null for the path "r"
  int turn = -1;             // turn card, -1 when none is dealt at this point
  int river = -1;            // river card, -1 when none
  bool atSplit = false;      // ends with a street-closing call whose next card is not given
};

// Command error "missing/incorrect tree" unless a tree is present.
void RequireTree();
// Command error "incorrect path".
[[noreturn]] void ThrowIncorrectPath();

// Resolves a path against the line tree of the built tree. Errors: the
// command errors "missing/incorrect tree" and "incorrect path";
// "ERROR: Invalid value" for a "b" part without a number; "ERROR: invalid
// card" for a card part with a letter that is not a rank or suit.
NodePath ParseNodePath(const std::string& text);

// ParseNodePath for the commands that read or change what a solve holds at a
// node (strategies, ranges and reach, values, frequencies, equities, locks,
// partial re-solves): also "incorrect path" when the path goes on past a
// street change without the card dealt there. A node after a dealt card
// stands for one node per card, and such a path names none of them; a split
// point stands before its street's card and needs only the earlier ones.
NodePath ParseQueryPath(const std::string& text);

// Street of a path with a line node: treeStreet plus the node's street offset.
int NodePathStreet(const NodePath& path);

// The path of the node's parent (see the header comment of node_path.cpp).
NodePath NormalizeNodePath(const NodePath& path);
