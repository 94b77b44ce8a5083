#include "shell/tree_commands.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "game/node_path.h"
#include "game/tree_building.h"
#include "game/tree_state.h"
#include "remote/game_fingerprint.h"
#include "shell/commands.h"
#include "shell/machine_info.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/tree_builder.h"

namespace {

// Free RAM plus buffers and page cache, in bytes.
int64_t FreeMemoryBytes() {
  struct sysinfo info {};
  int64_t freeRam = 0;
  if (sysinfo(&info) == 0) freeRam = int64_t(info.freeram) * int64_t(info.mem_unit == 0 ? 1 : info.mem_unit);
  ReadMeminfo();
  return freeRam + int64_t(buffersKb + cachedKb) * 1024;
}

}  // namespace

void ApplyCompressionSetting() {
  RequireSolverIdle();
  // An explicit compression setting.
  if (compressionSetting >= 0) {
    ApplyCompressionLevel(compressionSetting);
    return;
  }
  // Auto: the level that suits the uncompressed size and the free memory.
  const int32_t uncompressed[2] = {0, 0};
  ApplyCompression(uncompressed);
  const int64_t size = EstimatedStorageBytes();
  if (verbosity >= 1) OutPrintf("[uncompressed storage %lld MB]\n", (long long)(size / 1048576));
  ApplyCompressionLevel(ChooseAutoCompression(size, FreeMemoryBytes(), FlopSuitCount(treeBoard.flop)));
}

void BuildTreeCommand(const Tokens& tokens) {
  RequireRanges();
  RequireBoard();
  CheckBoardLowCard();
  if (lineTreeRoot->children.empty()) ThrowCommandError("lines not set");
  RequireSolverIdle();
  // The info lines and the header flag are cleared when the
  // new tree is committed, so a failed build keeps them.
  BuildTreeRequest request;
  request.board = &setupBoard;
  request.ranges = setupRanges;
  request.clearInfoLines = true;
  request.applyCompression = ApplyCompressionSetting;
  BuildTree(request);
  if (verbosity >= 1)
    OutPrintf("[compression set %d (%s) actual %d (%s)]\n", compressionSetting, CompressionName(compressionSetting),
              actualCompression, CompressionName(actualCompression));
  PrintOk(tokens);
}

void FreeTreeCommand(const Tokens& tokens) {
  RequireSolverIdle();
  FreeTree();
  PrintOk(tokens);
}

void CutLineCommand(const Tokens& tokens) {
  RequireTree();
  RequireSolverIdle();
  NodePath path = ParseNodePath(tokens[1]);
  if (path.node == nullptr || path.node->parent == nullptr) ThrowCommandError("can't cut root");
  // The subtree is detached and put back when the rebuild fails, so a
  // refused cut leaves the lines and the tree as they were.
  LineNode* parent = path.node->parent;
  auto found = std::find_if(parent->children.begin(), parent->children.end(),
                            [&](const auto& entry) { return entry.second.get() == path.node; });
  const double key = found->first;
  std::unique_ptr<LineNode> detached = std::move(found->second);
  parent->children.erase(found);
  // From the built tree's own board and ranges.
  bool committed = false;
  try {
    BuildTreeRequest request;
    request.committed = &committed;
    request.board = &treeBoard;
    request.ranges = treeRanges;
    request.applyCompression = ApplyCompressionSetting;
    BuildTree(request);
  } catch (...) {
    if (committed) throw;  // the tree was rebuilt without the line: the cut stands
    parent->children[key] = std::move(detached);
    throw;
  }
  PrintOk(tokens);
}

void ResetTreeInfoCommand(const Tokens& tokens) {
  treeInfoLines.clear();
  PrintOk(tokens);
}

void AddInfoLineCommand(const Tokens& tokens) {
  treeInfoLines.push_back(tokens[1]);
  PrintOk(tokens);
}

void ShowTreeInfoCommand(const Tokens& tokens) {
  hashLinesOnce = true;
  for (const std::string& line : treeInfoLines) OutText(line + "\n");
  if (endString.empty()) OutPrintf("END\n");
}

void EstimateSchematicTreeCommand(const Tokens& tokens) {
  if (gameTree == nullptr) {
    OutPrintf("estimated tree size: n/a\n");
    return;
  }
  const int64_t size = EstimatedStorageBytes();
  double ratio = 1.0;
  if (actualCompression >= 0 && actualCompression <= 5)
    ratio = autoCompressionRatios[FlopSuitCount(treeBoard.flop) - 1][actualCompression];
  OutPrintf("estimated tree size: %lld MB\n", (long long)(double(size) * ratio / 1024 / 1024));
}

void SetCompressionCommand(const Tokens& tokens) {
  // The level, by name or number.
  int32_t level = -2;
  for (int i = 0; i < 7; ++i)
    if (tokens[1] == compressionNames[i]) level = i - 1;
  if (level == -2) level = std::clamp(ParseInt(tokens[1]), -1, 5);
  // A worker's settings sync stores the level for the next build: the tree
  // it holds is its coordinator's, whose solve goes on.
  const bool applies = treePresent && !SettingsSyncOpen();
  // A new level makes fresh storages for the streets the tree still holds and
  // starts their solve again, while the forgotten streets keep the reach of
  // the old solve at their roots and re-solve from it: the results would mix
  // two games. Refused until solve_all_splits has brought every street back
  // or a new tree is built; the setting and the tree stay as they were.
  if (applies && gameTree != nullptr && gameTree->firstForgottenStreet >= 0)
    ThrowCommandError("tree has forgotten streets (solve_all_splits or build_tree first)");
  compressionSetting = level;
  // A refusal keeps the new setting for the next build.
  if (applies) ApplyCompressionSetting();
  PrintOk(tokens);
}

void GetActualCompressionCommand(const Tokens& tokens) { OutPrintf("compression %d\n", actualCompression); }
