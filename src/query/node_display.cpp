// Node display and line listing. Everything here reads the line tree behind a
// NodePath, the built tree's board and the starting pot; nothing takes a lock
// or changes state. The walks over the line tree keep their own stacks, so a
// very long line cannot exhaust the call stack.
#include "query/node_display.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include "game/spot.h"
#include "game/tree_building.h"
#include "game/tree_state.h"
#include "query/node_flags.h"
#include "base/script_state.h"
#include "base/settings.h"
#include "solver/game_tree.h"

namespace {

// Closes the command's output with END only while endString is empty; with any other value nothing
// is printed here.
void PrintEnd() {
  if (endString.empty()) OutPrintf("END\n");
}

// The path of a line reached by the listing: the board's own turn and river
// cards, never a split point.
NodePath ListingPath(LineNode* node) {
  NodePath path;
  path.node = node;
  path.turn = SingleCard(treeBoard.turn);
  path.river = SingleCard(treeBoard.river);
  return path;
}

// Runout weight of a street for node_count: 1 flop, 49 turn, 49 x 48 river.
int64_t RunoutWeight(int street) {
  switch (street) {
    case 1: return 1;
    case 2: return 49;
    case 3: return 2352;
    // Any other street, 0 included, weighs 0, so its nodes add nothing to the weighted counts.
    default: return 0;
  }
}

// Weighted counts per street: Add puts every weight into total but into street[s] only for s from
// 1 to 3, so street[0] stays unused and total can exceed the three street counts.
struct StreetCounter {
  int64_t total = 0;
  int64_t street[4] = {0, 0, 0, 0};  // index 1..3
  void Add(int s, int64_t w) {
    total += w;
    if (s >= 1 && s <= 3) street[s] += w;
  }
};

void PrintCounter(const char* title, const StreetCounter& counter) {
  OutPrintf("%s: %lld\n", title, static_cast<long long>(counter.total));
  OutPrintf("FLOP  %lld\n", static_cast<long long>(counter.street[1]));
  OutPrintf("TURN  %lld\n", static_cast<long long>(counter.street[2]));
  OutPrintf("RIVER  %lld\n", static_cast<long long>(counter.street[3]));
}

}  // namespace

bool IsRootRef(const NodePath& path) { return path.node == nullptr; }

std::string NodeTypeName(const NodePath& path) {
  if (IsRootRef(path)) return "ROOT";
  if (path.atSplit) return "SPLIT_NODE";
  // A line node with children is a decision: player 1 prints IP_DEC, every other player value
  // prints OOP_DEC.
  if (!path.node->children.empty()) return path.node->player == 1 ? "IP_DEC" : "OOP_DEC";
  return "END_NODE";
}

bool IsDecisionNode(const NodePath& path) {
  return !IsRootRef(path) && !path.atSplit && !path.node->children.empty();
}

int ChildIndex(const NodePath& parentPath, const NodePath& childPath) {
  if (IsRootRef(parentPath) || childPath.node == nullptr) return -1;
  // Counts positions in map order until the child's pointer matches, so the cost grows with the
  // number of children.
  int i = 0;
  for (const auto& [key, child] : parentPath.node->children) {
    if (child.get() == childPath.node) return i;
    ++i;
  }
  return -1;
}

void MultiplyInPlace(std::vector<double>& a, const std::vector<double>& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] *= b[i];
}

std::string ActionLabel(const NodePath& path, int childIndex) {
  if (IsRootRef(path) || childIndex < 0 || childIndex >= static_cast<int>(path.node->children.size()))
    return "";
  // With amount 10, key 25 gives "b25", key -1 gives "f", and key 10 gives "c"; the int cast
  // truncates, so key 25.7 also prints "b25".
  double key = std::next(path.node->children.begin(), childIndex)->first;
  if (key > path.node->amount) return "b" + std::to_string(static_cast<int>(key));
  if (key < 0) return "f";
  return "c";
}

CardMask NodeBoardMask(const NodePath& path) {
  CardMask mask = treeBoard.flop;
  // -1 stands for a street with no card.
  if (path.turn != -1) mask |= CardBit(path.turn);
  if (path.river != -1) mask |= CardBit(path.river);
  return mask;
}

void PrintNodeBoard(const NodePath& path) {
  std::string line;
  // flop &= flop - 1 clears the lowest set bit, so each pass appends the lowest remaining flop
  // card and the flop prints in ascending order.
  for (CardMask flop = treeBoard.flop; flop; flop &= flop - 1) {
    if (!line.empty()) line += ' ';
    line += CardText(LowestCard(flop));
  }
  if (path.turn != -1) line += " " + CardText(path.turn);
  if (path.river != -1) line += " " + CardText(path.river);
  OutText(line + "\n");
}

void PrintNodePot(const NodePath& path) {
  double a0 = 0.0, a1 = 0.0;
  // The root has no line node, so it prints 0 0 followed by the starting pot.
  if (!IsRootRef(path)) {
    a0 = path.node->playerAmounts[0];
    a1 = path.node->playerAmounts[1];
  }
  OutPrintf("%g %g %g\n", a0, a1, potValues[2].load());
}

void PrintNodeFlags(const NodePath& path) {
  if (IsRootRef(path)) {
    OutText("flags: " + TreeFlagsText() + "\n");
  } else if (path.atSplit) {
    OutPrintf("flags:\n");
  } else {
    OutText("flags: " + NodeFlagsText(path.node->schematicIndex, path.turn, path.river) + "\n");
  }
}

void PrintNode(const std::string& pathText, const NodePath& path) {
  OutText(pathText + "\n");
  OutText(NodeTypeName(path) + "\n");
  PrintNodeBoard(path);
  PrintNodePot(path);
  int children;
  // The root's only child is r:0; a split point counts 49 turn or 48 river cards, the cards of a
  // full deck left after the flop or after flop and turn.
  if (IsRootRef(path))
    children = 1;
  else if (path.atSplit)
    children = NodePathStreet(path) == 2 ? 49 : 48;
  else
    children = static_cast<int>(path.node->children.size());
  OutPrintf("%d children\n", children);
  PrintNodeFlags(path);
}

void PrintLines(const std::string& prefix, const NodePath& path) {
  if (IsRootRef(path)) return;
  // Depth first, each line before its continuations; the children of a node
  // come in reverse map order (fold, call or check, then bets upward). A
  // frame remembers how many of its node's children are already listed.
  struct Frame {
    std::string prefix;
    LineNode* node;
    int listed;
  };
  std::vector<Frame> stack;
  stack.push_back({prefix, path.node, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    const int count = static_cast<int>(top.node->children.size());
    if (top.listed == count) {
      stack.pop_back();
      continue;
    }
    // With 3 children, listed 0, 1, 2 gives i = 2, 1, 0, so the largest key comes first.
    const int i = count - 1 - top.listed;  // position in map order
    ++top.listed;
    std::string text = top.prefix + ":" + ActionLabel(ListingPath(top.node), i);
    OutText(text + "\n");
    // top is not used after this push_back, which may move the stack's frames.
    LineNode* child = std::next(top.node->children.begin(), i)->second.get();
    // Childless nodes are printed but get no frame, since they have nothing to list.
    if (!child->children.empty()) stack.push_back({std::move(text), child, 0});
  }
}

void ShowNodeCommand(const Tokens& tokens) {
  NodePath path = ParseNodePath(tokens[1]);
  PrintNode(tokens[1], path);
  PrintEnd();
}

void ShowChildrenCommand(const Tokens& tokens) {
  NodePath path = ParseNodePath(tokens[1]);
  const std::string& text = tokens[1];
  if (IsRootRef(path)) {
    OutPrintf("child 0:\n");
    // The root's single child is the first line node, shown with the board's own turn and river.
    PrintNode("r:0", ListingPath(lineTreeRoot.get()));
  } else if (path.atSplit) {
    const CardMask board = NodeBoardMask(path);
    const int street = NodePathStreet(path);
    const int low = lowCard.load(std::memory_order_relaxed);
    int i = 0;
    // Cards run from rank 12 down to the deck's lowest rank, suits 3 down to 0, skipping the
    // board; i counts only the printed cards, so child indexes stay consecutive.
    for (int rank = 12; rank >= low; --rank) {
      for (int suit = 3; suit >= 0; --suit) {
        Card card = MakeCard(rank, suit);
        if (board & CardBit(card)) continue;
        NodePath child = path;
        child.atSplit = false;
        if (street == 2)
          child.turn = card;
        else
          child.river = card;
        OutPrintf("child %d:\n", i);
        PrintNode(text + ":" + CardText(card), child);
        ++i;
      }
    }
  } else {
    int i = 0;
    for (const auto& [key, node] : path.node->children) {
      NodePath child = path;
      child.node = node.get();
      // A child whose streetOffset exceeds its parent's is reached through a split point, so its
      // block shows SPLIT_NODE.
      child.atSplit = node->streetOffset > path.node->streetOffset;
      OutPrintf("child %d:\n", i);
      PrintNode(text + ":" + ActionLabel(path, i), child);
      ++i;
    }
  }
  PrintEnd();
}

void ShowAllLinesCommand(const Tokens&) {
  RequireTree();
  // PrintLines lists only lines below its node, so r and r:0 are printed here first.
  OutPrintf("r\nr:0\n");
  PrintLines("r:0", ListingPath(lineTreeRoot.get()));
  PrintEnd();
}

void NodeCountCommand(const Tokens&) {
  RequireTree();
  StreetCounter total, decisions[2], splits, ends;
  std::vector<const LineNode*> stack{lineTreeRoot.get()};
  while (!stack.empty()) {
    const LineNode* node = stack.back();
    stack.pop_back();
    // Each node weighs the runouts of its street: a river node in a flop tree counts 2352.
    const int street = treeStreet + node->streetOffset;
    const int64_t w = RunoutWeight(street);
    if (!node->children.empty()) {
      // Only players 0 and 1 count as decisions, but every node with children adds to the total.
      if (node->player == 0 || node->player == 1) decisions[node->player].Add(street, w);
      total.total += w;
    }
    for (const auto& [key, child] : node->children) {
      // A street-changing child counts once as a split at its parent's street; if it is also
      // childless, it counts again as an end.
      if (child->streetOffset > node->streetOffset) {
        splits.Add(street, w);
        total.total += w;
      }
      if (child->children.empty()) {
        ends.Add(street, w);
        total.total += w;
      }
    }
    // The order of the walk does not change the counts.
    for (const auto& [key, child] : node->children) stack.push_back(child.get());
  }
  // H_DEC reports player 1's decisions and V_DEC reports player 0's.
  PrintCounter("H_DEC", decisions[1]);
  PrintCounter("V_DEC", decisions[0]);
  PrintCounter("SPLIT", splits);
  PrintCounter("END", ends);
  OutPrintf("ROOT: 1\n");
  OutPrintf("FLOP  %d\n", treeStreet == 1 ? 1 : 0);
  OutPrintf("TURN  %d\n", treeStreet == 2 ? 1 : 0);
  OutPrintf("RIVER %d\n", treeStreet == 3 ? 1 : 0);
  // The extra 1 is the root, which the walk never counts.
  OutPrintf("TOTAL: %lld\n", static_cast<long long>(total.total + 1));
  PrintEnd();
}

void IsTreePresentCommand(const Tokens&) { OutPrintf(treePresent ? "true\n" : "false\n"); }

void ShowSettingsCommand(const Tokens&) { PrintEnd(); }

void ShowTreeParamsCommand(const Tokens&) {
  // A path without a line node prints the board's own cards; PrintNodePot on an empty path prints
  // 0 0 and the starting pot.
  NodePath board;
  if (treePresent) {
    board.turn = SingleCard(treeBoard.turn);
    board.river = SingleCard(treeBoard.river);
    OutPrintf("board: ");
    PrintNodeBoard(board);
  } else {
    OutPrintf("board: \n");
  }
  OutPrintf("pot: ");
  PrintNodePot(NodePath{});
  OutPrintf("bet_sizes: \n");
  OutPrintf("donk_bet: FALSE\n");
  PrintEnd();
}
