/*
 * Holds the built tree's board, ranges and info lines, checks a spot before a build, and turns the
 * betting-line tree into flat SchematicNode records. FlattenLineTree walks the line nodes with an
 * explicit stack and writes the records in pre-order. HasLinePastRiver and DeepestLine then read
 * those records. CommitSchematicIndexes writes each record's index back into its line node only
 * once the build is kept. CheckRangeSymmetry compares the weights inside each hand class, and
 * WriteTreeInfo serializes the info lines.
 */
#include "game/tree_building.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "codec/binary_stream.h"

BoardMasks treeBoard;
ComboVector treeRanges[2];
bool headerFlag = false;
std::vector<std::string> treeInfoLines;

// A flop-only board gives 1, flop plus turn gives 2, and all five cards give 3.
int BoardStreet(const BoardMasks& board) { return 1 + (board.turn != 0) + (board.river != 0); }

int SingleCard(CardMask mask) { return mask == 0 ? -1 : LowestCard(mask); }

void RequireRanges() {
  if (setupRanges[0].empty() || setupRanges[1].empty()) ThrowCommandError("ranges not set");
}

void RequireBoard() {
  if (CardCount(setupBoard.flop) != 3) ThrowCommandError("board not set");
}

double MaxLineAmount(const LineNode* node, double amount) {
  double best = amount;
  // The explicit stack keeps a long line from deepening the call stack; visiting order does not
  // matter for a maximum.
  std::vector<const LineNode*> pending{node};
  while (!pending.empty()) {
    const LineNode* current = pending.back();
    pending.pop_back();
    for (const auto& [key, child] : current->children) {
      if (key > best) best = key;
      pending.push_back(child.get());
    }
  }
  return best;
}

FlatLineTree FlattenLineTree(LineNode* root, int firstStreet, double startingPot) {
  FlatLineTree flat;
  // Pre-order with an explicit stack: (node, parent record, key). Children are
  // pushed in ascending key order so that they are popped in descending order.
  struct Pending {
    LineNode* node;
    int parent;
    double key;
  };
  std::vector<Pending> pending{{root, -1, 0.0}};
  std::vector<Pending> children;
  while (!pending.empty()) {
    Pending item = pending.back();
    pending.pop_back();
    int index = int(flat.records.size());
    LineNode* node = item.node;
    if (node->children.empty()) {
      // A leaf reached by a key of 0 or more is a showdown (type 1) and a negative key is a fold
      // (type 2). With a starting pot of 100 and a node amount of 30, the record's amount is 80.
      flat.records.push_back({item.key >= 0 ? 1 : 2, item.parent, -1, -1, 0.5 * startingPot + node->amount});
    } else {
      // The decision's street is the tree's first street plus the node's offset, so a line can
      // exceed 3 here; HasLinePastRiver reports that case.
      flat.records.push_back({0, item.parent, node->player, firstStreet + node->streetOffset, 0.0});
    }
    flat.lineNodes.push_back(node);
    // The one children vector is reused for every node and cleared before that node's children are
    // gathered.
    children.clear();
    for (auto& [key, child] : node->children) children.push_back({child.get(), index, key});
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
  return flat;
}

void CommitSchematicIndexes(const FlatLineTree& flat) {
  for (size_t i = 0; i < flat.lineNodes.size(); ++i) flat.lineNodes[i]->schematicIndex = int(i);
}

bool HasLinePastRiver(const FlatLineTree& flat) {
  for (const SchematicNode& record : flat.records)
    if (record.type == 0 && record.street > 3) return true;
  return false;
}

int DeepestLine(const FlatLineTree& flat) {
  // Pre-order: every parent's depth is known before its children's.
  std::vector<int> depth(flat.records.size(), 0);
  int deepest = 0;
  for (size_t i = 0; i < flat.records.size(); ++i) {
    const int parent = flat.records[i].parent;
    if (parent < 0) continue;
    // In pre-order a parent always comes before its child, so depth[parent] is final here; a root,
    // child, grandchild chain gives 2.
    depth[i] = depth[size_t(parent)] + 1;
    if (depth[i] > deepest) deepest = depth[i];
  }
  return deepest;
}

std::string ComboCardsText(ComboIndex combo) {
  return CardText(comboCards[combo].lo) + " " + CardText(comboCards[combo].hi);
}

void CheckRangeSymmetry(const ComboVector ranges[2], CardMask flop) {
  static const char* const kPlayerNames[2] = {"OOP", "IP"};
  const double kTolerance = 2.220446049250313e-16;
  for (int p = 0; p < 2; ++p) {
    const ComboVector& range = ranges[p];
    for (int h = 0; h < kHandClassCount; ++h) {
      int reference = -1;
      double referenceWeight = -9999.0;
      for (int16_t combo : handClassCombos[h]) {
        // Combos that share a card with the flop cannot be dealt, so their weight is not compared.
        if (comboMasks[combo] & flop) continue;
        double weight = range[combo];
        if (reference < 0) {
          if (weight >= 0) {
            reference = combo;
            referenceWeight = weight;
          }
          continue;
        }
        // The tolerance is one double epsilon, so only rounding-level differences pass; weights of
        // 0.5 and 0.5000001 fail.
        if (std::fabs(weight - referenceWeight) > kTolerance) {
          char message[256];
          std::snprintf(message, sizeof message,
                        "inconsistent range: %s P(%s) == %.2g, P(%s) == %.2g, use 'set_isomorphism 0 0' if intended",
                        kPlayerNames[p], ComboCardsText(reference).c_str(), referenceWeight,
                        ComboCardsText(combo).c_str(), weight);
          ThrowCommandError(message);
        }
      }
    }
  }
}

void WriteTreeInfo(BinaryWriter& writer) {
  int32_t count = int32_t(treeInfoLines.size());
  // Counts and lengths go out as raw int32 bytes in the block layout, and no terminator follows a
  // line's text.
  writer.Write(&count, sizeof count);
  for (const std::string& line : treeInfoLines) {
    int32_t length = int32_t(line.size());
    writer.Write(&length, sizeof length);
    writer.Write(line.data(), line.size());
  }
}
