// Ranges and reach. Strategies come from GetNodeStrategy, one read per own
// decision on the path; a range, and show_probs with all its ranges, holds
// treeMutex over all its reads, so beside a running solve they come from one
// iteration.
#include "query/range_queries.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "game/node_path.h"
#include "game/number_list.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "query/node_display.h"
#include "query/strategy_queries.h"
#include "base/script_state.h"
#include "solver/game_tree.h"

namespace {

const ComboVector& TreeRange(int player) {
  const ComboVector& range = treeRanges[player];
  if (range.size() != static_cast<size_t>(kComboCount)) ThrowCommandError("ranges not set");
  return range;
}

// The reach range at an already parsed path (null: the root); values above
// 1 are cut to 1 unless `cut` is false.
ComboVector RangeAtPath(int player, const NodePath* target, bool cut = true) {
  ComboVector range = TreeRange(player);
  if (target) {
    std::lock_guard<TreeMutex> hold(treeMutex);
    // Walk up from the node; only this player's own decisions enter, never
    // the node's own strategy.
    NodePath cur = *target;
    NodePath up = NormalizeNodePath(cur);
    std::vector<double> strategy(kComboCount);
    while (!IsRootRef(up)) {
      if (IsDecisionNode(up) && up.node->player == player) {
        const int j = ChildIndex(up, cur);
        if (j < 0) ThrowIncorrectPath();
        std::fill(strategy.begin(), strategy.end(), 0.0);
        GetNodeStrategy(up.node->schematicIndex, j, up.turn, up.river, strategy.data());
        MultiplyInPlace(range, strategy);
      }
      cur = up;
      up = NormalizeNodePath(up);
    }
  }
  if (cut)
    for (double& v : range)
      if (v > 1.0) v = 1.0;  // NaN compares false and stays
  return range;
}

// The reach of a range over its live combos (not NaN), and over those only
// that are live in `live` too when it is given.
ReachResult ReachOfRange(int player, const ComboVector& range, const ComboVector* live = nullptr) {
  const ComboVector& weights = TreeRange(player);
  ReachResult result;
  double base = 0.0;
  for (int c = 0; c < kComboCount; ++c) {
    if (std::isnan(range[c]) || (live && std::isnan((*live)[c]))) continue;
    result.mass += range[c];
    base += weights[c];
  }
  result.probability = base != 0.0 ? result.mass / base : 0.0;
  return result;
}

}  // namespace

ComboVector RangeAtNode(int player, const std::string& pathText) {
  if (pathText.empty()) return RangeAtPath(player, nullptr);
  NodePath path = ParseQueryPath(pathText);
  return RangeAtPath(player, &path);
}

ReachResult ReachProbability(int player, const std::string& pathText) {
  return ReachOfRange(player, RangeAtNode(player, pathText));
}

void ShowRangeCommand(const Tokens& tokens) {
  RequireTree();
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  const int player = ParsePlayer(tokens[1]);
  // The range, at the root or at the node of the path.
  ComboVector range;
  CardMask board = 0;
  if (tokens.size() > 2) {
    NodePath path = ParseQueryPath(tokens[2]);
    range = RangeAtPath(player, &path);
    board = treeBoard.flop | treeBoard.turn | treeBoard.river;
    if (path.turn != -1) board |= CardBit(path.turn);
    if (path.river != -1) board |= CardBit(path.river);
  } else {
    range = RangeAtPath(player, nullptr);
  }
  std::vector<double> display;
  PermuteToDisplayOrder(display, comboDisplayOrder, range);
  // Only with a path are board-blocked combos cleared.
  if (board)
    for (int p = 0; p < kComboCount; ++p)
      if (displayComboMasks[p] & board) display[p] = 0.0;
  PrintNumberList(display, "%.12g", "0");
}

void ShowRangeGridCommand(const Tokens& tokens) {
  const int player = ParsePlayer(tokens[1]);
  const ComboVector& range = setupRanges[player];
  if (range.size() != static_cast<size_t>(kComboCount)) ThrowCommandError("ranges not set");
  static const char kRowLetters[] = "AKQJT98765432";
  std::string text = "  A  K  Q  J  T  9  8  7  6  5  4  3  2\n";
  for (int r = 0; r < 13; ++r) {
    text += kRowLetters[r];
    text += ' ';
    for (int c = 0; c < 13; ++c) {
      const int k = 168 - r - 13 * c;
      const std::vector<int16_t>& combos = handClassCombos[k];
      double sum = 0.0;
      for (int16_t combo : combos) sum += range[combo];
      const double mean = combos.empty() ? 0.0 : sum / static_cast<double>(combos.size());
      // One fused multiply-add, then truncation toward zero.
      const double scaled = std::fma(mean, 100.0, 0.5);
      const int d = scaled >= 2147483647.0 ? 2147483647 : scaled <= -2147483648.0 ? -2147483647 - 1
                                                                                    : static_cast<int>(scaled);
      if (c > 0) text += ' ';
      if (d >= 100)
        text += "**";
      else if (d <= 0)
        text += "..";
      else
        text += std::to_string(d);
    }
    text += '\n';
  }
  OutText(text);
  if (endString.empty()) OutPrintf("END\n");
}

void ShowProbsCommand(const Tokens& tokens) {
  // Reach probability of both players at the node.
  const std::string& pathText = tokens[1];
  NodePath path = ParseQueryPath(pathText);
  std::lock_guard<TreeMutex> hold(treeMutex);
  double p[2];
  for (int player = 0; player < 2; ++player) p[player] = ReachOfRange(player, RangeAtPath(player, &path)).probability;
  // Frequencies of the acting player's actions: each action's share of the
  // player's reach over the combos live at the node's decision. A card dealt
  // just before the node is not in those combos, though it is in the
  // player's reach at the node (his earlier decisions held it): the node's
  // reach is taken over the combos each action's reach is taken over. The
  // ranges are not cut at 1 here, so that weights above 1 keep their share.
  std::string items;
  if (!path.atSplit && !IsRootRef(path) && !path.node->children.empty()) {
    const int a = path.node->player == 1 ? 1 : 0;
    if (p[a] > 0) {
      const ComboVector atNode = RangeAtPath(a, &path, false);
      const int n = static_cast<int>(path.node->children.size());
      std::vector<std::string> labels(static_cast<size_t>(n));
      std::vector<double> shares(static_cast<size_t>(n));
      bool reached = true;
      for (int j = 0; j < n && reached; ++j) {
        labels[j] = ActionLabel(path, j);
        const NodePath child = ParseQueryPath(pathText + ":" + labels[j]);
        const ComboVector afterAction = RangeAtPath(a, &child, false);
        const double live = ReachOfRange(a, atNode, &afterAction).probability;
        // No live combo reaches the decision: nothing to share out.
        reached = live > 0;
        shares[j] = ReachOfRange(a, afterAction).probability / live;
      }
      for (int j = 0; j < n && reached; ++j) {
        char item[128];
        std::snprintf(item, sizeof item, "%s %.12g", labels[j].c_str(), shares[j]);
        if (!items.empty()) items += ' ';
        items += item;
      }
    }
  }
  char head[96];
  std::snprintf(head, sizeof head, "OOP %.12g IP %.12g ", p[0], p[1]);
  OutText(head + items + "\n");
}
