// Node path parsing. A path walks the line tree from its root; the cards of
// the path are the board's own turn and river cards (for turn and river
// trees) or the cards the path deals. A card is accepted only right after
// the action that closed the previous street, when the line goes on from
// there (an automatic closing call is a leaf on the old street and takes no
// card).
//
// NormalizeNodePath gives the parent's path: the parent line node, the turn
// card kept when the parent is on the turn or later, the river card when it
// is on the river, atSplit false; the root's parent is {null, -1, -1, false}.
#include "game/node_path.h"

#include <vector>

#include "game/spot.h"
#include "game/tree_building.h"
#include "game/tree_state.h"
#include "base/arguments.h"
#include "base/settings.h"

void RequireTree() {
  if (!treePresent) ThrowCommandError("missing/incorrect tree");
}

void ThrowIncorrectPath() { ThrowCommandError("incorrect path"); }

namespace {

// Splits like reading ':'-delimited items from a stream: empty parts between
// colons or before a leading colon are kept, a trailing colon adds nothing.
std::vector<std::string> SplitPath(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  return parts;
}

int LineNodeStreet(const LineNode* node) { return treeStreet + node->streetOffset; }

// A line added after build_tree has no node in the built tree: paths through
// it are refused rather than read as the root.
LineNode* BuiltNode(LineNode* node) {
  if (node->schematicIndex < 0) ThrowIncorrectPath();
  return node;
}

LineNode* ChildWithKey(LineNode* node, double key) {
  auto found = node->children.find(key);
  if (found == node->children.end()) ThrowIncorrectPath();
  return BuiltNode(found->second.get());
}

}  // namespace

NodePath ParseNodePath(const std::string& text) {
  RequireTree();
  std::vector<std::string> parts = SplitPath(text);
  if (parts.empty() || parts[0] != "r") ThrowIncorrectPath();
  NodePath cur;
  cur.turn = SingleCard(treeBoard.turn);
  cur.river = SingleCard(treeBoard.river);
  if (parts.size() == 1) return cur;
  if (parts[1] != "0") ThrowIncorrectPath();
  cur.node = BuiltNode(lineTreeRoot.get());

  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) ThrowIncorrectPath();
    cur.atSplit = false;
    char first = part[0];
    if (first == 'b') {
      double key = ParseDouble(part.substr(1));
      // Keys are chip counts or the fold key; anything else names no
      // child (a NaN, looked up, would compare equivalent to every key of
      // the child map and find the first child).
      if (key != kFoldKey && !IsChipCount(key)) ThrowIncorrectPath();
      cur.node = ChildWithKey(cur.node, key);
    } else if (first == 'c') {
      int before = LineNodeStreet(cur.node);
      cur.node = ChildWithKey(cur.node, cur.node->amount);
      if (LineNodeStreet(cur.node) > before) cur.atSplit = true;
    } else if (first == 'f') {
      cur.node = ChildWithKey(cur.node, kFoldKey);
    } else {
      if (part.size() != 2) ThrowIncorrectPath();
      CardMask mask = ParseCardText(part);
      if (CardCount(mask) != 1) ThrowIncorrectPath();
      Card card = LowestCard(mask);
      if (mask & treeBoard.flop) ThrowIncorrectPath();
      if (CardRank(card) < lowCard.load(std::memory_order_relaxed)) ThrowIncorrectPath();
      if (cur.node->parent == nullptr) ThrowIncorrectPath();
      int parentStreet = LineNodeStreet(cur.node->parent);
      int street = LineNodeStreet(cur.node);
      if (parentStreet == 1 && street == 2) {
        if (cur.turn != -1) ThrowIncorrectPath();
        cur.turn = card;
      } else if (parentStreet == 2 && street == 3) {
        if (cur.river != -1 || card == cur.turn) ThrowIncorrectPath();
        cur.river = card;
      } else {
        ThrowIncorrectPath();
      }
    }
  }
  return cur;
}

NodePath ParseQueryPath(const std::string& text) {
  NodePath path = ParseNodePath(text);
  if (!path.node) return path;
  // The last street whose card the node lies after.
  const int dealt = LineNodeStreet(path.node) - (path.atSplit ? 1 : 0);
  if ((dealt >= 2 && path.turn == -1) || (dealt >= 3 && path.river == -1)) ThrowIncorrectPath();
  return path;
}

int NodePathStreet(const NodePath& path) { return LineNodeStreet(path.node); }

NodePath NormalizeNodePath(const NodePath& path) {
  if (path.node == nullptr) return path;
  NodePath result;
  LineNode* parent = path.node->parent;
  if (parent == nullptr) return result;
  int street = LineNodeStreet(parent);
  result.node = parent;
  result.turn = street >= 2 ? path.turn : -1;
  result.river = street >= 3 ? path.river : -1;
  return result;
}
