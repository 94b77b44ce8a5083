#include "game/lines.h"

#include <cmath>
#include <vector>

#include "game/tree_state.h"
#include "base/arguments.h"

std::unique_ptr<LineNode> lineTreeRoot = std::make_unique<LineNode>();
int effectiveStack = 0;

LineNode::~LineNode() {
  // Move the children onto an explicit stack; each node popped from it has
  // its own children moved off before it is destroyed, so no destructor
  // below this one recurses.
  std::vector<std::unique_ptr<LineNode>> pending;
  for (auto& entry : children) pending.push_back(std::move(entry.second));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<LineNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& entry : node->children) pending.push_back(std::move(entry.second));
    node->children.clear();
  }
}

void ClearLineTree() { lineTreeRoot = std::make_unique<LineNode>(); }

namespace {

// Floors each amount token; a token without a number throws invalid_argument
// ("ERROR: Invalid value"), an amount that is not finite is an argument error.
std::vector<double> ParseAmounts(const Tokens& tokens) {
  std::vector<double> amounts;
  amounts.reserve(tokens.size());
  for (size_t i = 1; i < tokens.size(); ++i) {
    double value = std::floor(ParseDouble(tokens[i]));
    if (!std::isfinite(value)) ThrowArgumentError(tokens);
    amounts.push_back(value);
  }
  return amounts;
}

LineNode* NewChild(LineNode* parent, double key) {
  auto node = std::make_unique<LineNode>();
  node->parent = parent;
  LineNode* raw = node.get();
  parent->children[key] = std::move(node);
  return raw;
}

}  // namespace

void EditLine(const Tokens& tokens, bool prune) {
  // Read and check every amount before anything changes: each amount
  // must be a chip count at least the one before it (the walk's running
  // total starts at 0).
  std::vector<double> amounts;
  bool answered = false;  // the last action gets automatic answers
  {
    StreetWalk walk;
    for (size_t i = 1; i < tokens.size(); ++i) {
      double value = std::floor(ParseDouble(tokens[i]));
      if (!IsChipCount(value) || walk.total > value) ThrowArgumentError(tokens);
      answered = walk.Step(value) != LineAction::kClose;
      amounts.push_back(value);
    }
  }
  if (amounts.size() + (answered ? 1 : 0) > size_t(kMaxLineDepth)) ThrowCommandError("line too long");

  // Reset the root and the walk state.
  LineNode* root = lineTreeRoot.get();
  root->player = 0;
  root->streetOffset = 0;
  root->betsOnStreet = 0;
  root->amount = 0.0;
  root->playerAmounts[0] = root->playerAmounts[1] = 0.0;

  LineNode* current = root;
  StreetWalk walk;
  int street = 0;  // street offset
  int toAct = 0;   // player to act

  // Walk or create the path.
  for (double a : amounts) {
    if (prune) {
      for (auto it = current->children.begin(); it != current->children.end();) {
        if (it->first != a)
          it = current->children.erase(it);
        else
          ++it;
      }
    }
    LineNode* parent = current;
    auto found = parent->children.find(a);
    bool created = found == parent->children.end();
    current = created ? NewChild(parent, a) : found->second.get();

    if (walk.Step(a) == LineAction::kClose) {
      ++street;
      toAct = 0;
    } else {
      toAct = 1 - toAct;
    }
    const int bets = walk.bets;
    const bool checked = walk.checked;

    current->player = toAct;
    current->streetOffset = street;
    current->betsOnStreet = bets;
    current->amount = a;
    // The player who made this action is the parent's player to act; a deal
    // point hands that role to the node above it.
    const LineNode* actor = parent;
    if (actor->player < 0 && actor->parent != nullptr) actor = actor->parent;
    int p = actor->player == 1 ? 1 : 0;
    current->playerAmounts[p] = a;
    current->playerAmounts[1 - p] = actor->playerAmounts[1 - p];

    if (!created) continue;
    // Automatic children of a new node: the call or check behind, and after
    // a bet the fold.
    if ((bets > 0 || checked) && current->children.find(a) == current->children.end()) {
      LineNode* call = NewChild(current, a);
      call->amount = a;
      call->playerAmounts[0] = call->playerAmounts[1] = a;
      call->streetOffset = street;
    }
    if (bets > 0 && current->children.find(kFoldKey) == current->children.end()) {
      LineNode* fold = NewChild(current, kFoldKey);
      fold->amount = parent->amount;
      fold->playerAmounts[toAct] = parent->amount;
      fold->playerAmounts[1 - toAct] = a;
      fold->streetOffset = street;
    }
  }
  PrintOk(tokens);
}

void PrintLineTree(const LineNode* node, const std::string& indent, double amount) {
  for (const auto& [key, child] : node->children) {
    if (node->player < 0) {
      OutPrintf("%sdeal\n", indent.c_str());
    } else {
      const char* label = key < amount   ? "fold"
                          : key > amount ? "bet"
                          : node->betsOnStreet == 0 ? "check"
                                                    : "call";
      OutPrintf("%s%d,%d: %s %.1f\n", indent.c_str(), treeStreet + node->streetOffset, node->player,
                label, key);
    }
    PrintLineTree(child.get(), indent + "  ", key);
  }
}

void AddLineCommand(const Tokens& tokens) { EditLine(tokens, false); }

void ForceLineCommand(const Tokens& tokens) { EditLine(tokens, true); }

void RemoveLineCommand(const Tokens& tokens) {
  std::vector<double> amounts = ParseAmounts(tokens);
  LineNode* current = lineTreeRoot.get();
  double previous = 0.0;
  for (size_t i = 0; i < amounts.size(); ++i) {
    double a = amounts[i];
    if (a == 0.0 && previous > 0.0) a = kFoldKey;  // a 0 after a positive amount names the fold
    previous = a;
    auto found = current->children.find(a);
    if (found == current->children.end()) break;
    if (i + 1 == amounts.size()) {
      current->children.erase(found);
      break;
    }
    current = found->second.get();
  }
  PrintOk(tokens);
}

void ClearLinesCommand(const Tokens& tokens) {
  ClearLineTree();
  PrintOk(tokens);
}

void FreeSchematicTreeCommand(const Tokens& tokens) {
  ClearLineTree();
  PrintOk(tokens);
}

void SetEffStackCommand(const Tokens& tokens) { PrintOk(tokens); }

void ShowEffectiveStackCommand(const Tokens& tokens) {
  if (!treePresent) ThrowCommandError("missing/incorrect tree");
  OutPrintf("%d\n", effectiveStack);
}
