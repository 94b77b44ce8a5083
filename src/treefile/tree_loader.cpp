// load_tree, in order:
//   - open the file and check its magic and version, so that a missing file
//     or one that is not a tree file leaves the tree in use as it was
//   - free the current tree and line tree
//   - header, board, pot, ranges, each checked before the set-up values
//     change
//   - the line tree
//   - build the game tree as build_tree does, without the compression
//     setting, with the suit isomorphism the file's tree was built with
//   - the settings block into the tree, the rake
//   - the compression level, which recreates the node storages
//   - the body
//   - the tree-info lines, then a decoding of every river block kept in
//     streams (corrupt stream data fails the load)
#include "treefile/tree_loader.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "codec/binary_stream.h"
#include "game/evaluator.h"
#include "game/lines.h"
#include "game/runout_tree.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/subgame_collection.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/river_block_walks.h"
#include "solver/solve_driver.h"
#include "storage/solver_globals.h"
#include "solver/solver_settings.h"
#include "solver/tree_builder.h"
#include "storage/save_codecs.h"
#include "storage/storage_interface.h"
#include "treefile/tree_file_format.h"

namespace {

[[noreturn]] void InvalidFile() { ThrowCommandError("invalid file"); }

bool Finite(double value) { return std::isfinite(value); }

int PopCount(uint64_t mask) { return __builtin_popcountll(mask); }

// Board masks as a tree can be built on: three flop cards, at most one turn
// and one river card (a river only with a turn), no card twice, no card
// below the deck's lowest rank.
bool ValidBoard(const BoardMasks& board, int lowestRank) {
  const uint64_t all = board.flop | board.turn | board.river;
  if (all >> 52) return false;
  if (PopCount(board.flop) != 3 || PopCount(board.turn) > 1 || PopCount(board.river) > 1) return false;
  if (board.river && !board.turn) return false;
  if (PopCount(all) != 3 + PopCount(board.turn) + PopCount(board.river)) return false;
  for (int card = 0; card < 52; ++card)
    if ((all >> card & 1) && card % 13 < lowestRank) return false;
  return true;
}

// Reads one LineNode record's own fields; returns its child count.
int32_t ReadLineRecord(LineNode* node, BinaryReader& reader) {
  node->player = ReadValue<int32_t>(reader);
  node->streetOffset = ReadValue<int32_t>(reader);
  node->betsOnStreet = ReadValue<int32_t>(reader);
  node->schematicIndex = ReadValue<int32_t>(reader);
  node->amount = ReadValue<double>(reader);
  node->playerAmounts[0] = ReadValue<double>(reader);
  node->playerAmounts[1] = ReadValue<double>(reader);
  const int32_t children = ReadValue<int32_t>(reader);
  // Amounts are chip counts, as add_line makes them.
  if (!IsChipCount(node->amount) || !IsChipCount(node->playerAmounts[0]) || !IsChipCount(node->playerAmounts[1]))
    InvalidFile();
  if (children < 0) InvalidFile();
  // The solver indexes by the player of a decision and by its street.
  if (node->streetOffset < 0 || node->streetOffset > 3 || node->betsOnStreet < 0) InvalidFile();
  if (children > 0 && node->player != 0 && node->player != 1) InvalidFile();
  return children;
}

// Sets an array to n elements of the given values (n = 0: released).
template <typename Fill>
void SizeArray(PooledArray& array, int32_t n, Fill fill) {
  array.Release();
  if (n <= 0) return;
  ResizePresent(array, n, false);
  for (int32_t i = 0; i < n; ++i) array.data[i] = fill(i);
}

int32_t ReadCount(BinaryReader& reader, int32_t expectedHands) {
  const int32_t n = ReadValue<int32_t>(reader);
  if (n != 0 && n != expectedHands) InvalidFile();
  return n;
}

template <typename T>
void ReadFloatArray(PooledArray& array, BinaryReader& reader, int32_t expectedHands) {
  const int32_t n = ReadCount(reader, expectedHands);
  std::vector<T> values(static_cast<size_t>(n));
  if (n > 0) reader.Read(values.data(), values.size() * sizeof(T));
  SizeArray(array, n, [&](int32_t i) { return static_cast<float>(values[i]); });
}

// "#progress %d" after each node of pass 1 when notifications are on, and a
// final 100 whenever the body is left, also by an error.
class LoadProgress {
 public:
  ~LoadProgress() { Finish(); }
  void Node(size_t index, size_t count) {
    if (!uiNotifications.load(std::memory_order_relaxed) || count == 0) return;
    double p = double(index + 1) * 100.0 / double(count);
    if (p < 0.0) p = 0.0;
    if (p > 100.0) p = 100.0;
    const int value = static_cast<int>(p);
    if (value > last_) {
      LockedPrintf("#progress %d\n", value);
      last_ = value;
    }
  }
  // FinishProgress.
  void Finish() {
    if (uiNotifications.load(std::memory_order_relaxed) && last_ < 100) {
      LockedPrintf("#progress 100\n");
      last_ = 100;
    }
  }

 private:
  int last_ = -1;
};

std::unique_ptr<SaveDecompressor> MakeSaveDecompressor(BinaryReader& reader) {
  bool fast = false;
  if (reader.version >= 6) fast = ReadValue<uint8_t>(reader) != 0;
  if (fast) return std::make_unique<FastSaveDecompressor>(reader);
  return std::make_unique<SlowSaveDecompressor>(reader);
}

// The first stage of LoadTreeBody. A tree whose storages cannot all be had is not
// read into: the load fails as go does.
void AllocateForLoad(GameTree* tree) {
  if (tree->storageAllocated) return;
  bool ok = false;
  try {
    ok = AllocateTreeStorages(tree);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) ThrowCommandError("out of memory");
}

struct SelectedRecord {
  SubgameRoot* record;
  int32_t hands;
};

}  // namespace

int32_t SubgameRootHands(const GameTree* tree, const TreeNode& node, int32_t k) {
  const RunoutTree& runouts = *tree->runoutTree;
  if (node.street == 2) return static_cast<int32_t>(runouts.hands.size());
  if (k >= 0 && k < static_cast<int32_t>(runouts.records.size()))
    return static_cast<int32_t>(runouts.records[k].hands.size());
  return 0;
}

void LoadLineNode(LineNode* node, BinaryReader& reader) {
  struct Open {
    LineNode* node;
    int32_t childrenLeft;
  };
  std::vector<Open> stack;
  stack.push_back({node, ReadLineRecord(node, reader)});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.childrenLeft == 0) {
      stack.pop_back();
      continue;
    }
    --top.childrenLeft;
    LineNode* parent = top.node;
    const double key = ReadValue<double>(reader);
    if (key != kFoldKey && !IsChipCount(key)) InvalidFile();
    // The child's depth is the number of its open ancestors; the line
    // commands never make a tree deeper than the limit.
    if (static_cast<int32_t>(stack.size()) > kMaxLineDepth) InvalidFile();
    auto child = std::make_unique<LineNode>();
    LineNode* raw = child.get();
    raw->parent = parent;
    // A repeated key replaces the earlier sibling (already read in full).
    parent->children.insert_or_assign(key, std::move(child));
    const int32_t children = ReadLineRecord(raw, reader);
    stack.push_back({raw, children});
  }
}

void ReadSubgameRootRecord(SubgameRoot& record, BinaryReader& reader, int32_t expectedHands) {
  const int32_t v = reader.version;
  if (v <= 1) {
    for (PooledArray& array : record.reach) ReadFloatArray<double>(array, reader, expectedHands);
    record.fillReach[0] = record.fillReach[1] = false;
  } else if (v <= 3) {
    for (PooledArray& array : record.reach) ReadFloatArray<float>(array, reader, expectedHands);
    record.fillReach[0] = record.fillReach[1] = false;
  } else {
    record.fillReach[0] = ReadValue<uint8_t>(reader) != 0;
    record.fillReach[1] = ReadValue<uint8_t>(reader) != 0;
    for (int p = 0; p < 2; ++p) {
      if (record.fillReach[p]) {
        record.reach[p].Release();
        continue;
      }
      const int32_t n = ReadCount(reader, expectedHands);
      std::vector<int16_t> values(static_cast<size_t>(n));
      if (n > 0) reader.Read(values.data(), values.size() * sizeof(int16_t));
      SizeArray(record.reach[p], n,
                [&](int32_t i) { return static_cast<float>(double(values[i]) * 0.006666666666666667); });
    }
  }
  record.frozen = ReadValue<uint8_t>(reader) != 0;
  record.solvedCards = ReadValue<uint64_t>(reader);
}

void ReadNodeArrays(TreeNode& node, SaveDecompressor& decompressor, int32_t t) {
  StorageInterface* storage = node.primaryStorage;
  if (storage == nullptr) return;
  const int32_t h = storage->GetHandCount(t, -1);
  if (h < 0 || h > kMaxHands) InvalidFile();
  if (h == 0) return;
  const int32_t n = static_cast<int32_t>(node.children.size());
  if (n < 1) return;
  std::vector<PooledArray> rows(static_cast<size_t>(n));
  for (PooledArray& row : rows) ResizePresent(row, h, false);
  PooledArray& last = rows[static_cast<size_t>(n - 1)];
  for (int32_t i = 0; i < h; ++i) last.data[i] = 1000.0f;
  uint16_t values[kMaxHands];
  for (int32_t a = 0; a + 1 < n; ++a) {
    decompressor.ReadUInt16Array(values, nullptr, h);
    for (int32_t i = 0; i < h; ++i) {
      rows[a].data[i] = static_cast<float>(values[i]);
      last.data[i] -= static_cast<float>(values[i]);
    }
  }
  for (int32_t i = 0; i < h; ++i)
    if (last.data[i] < 0.0f) last.data[i] = 0.0f;
  // The rows go into the average storage as well: queries past the
  // averaging delay read that one, and the saved values are what they
  // reported.
  for (int32_t a = 0; a < n; ++a) {
    storage->SetActionRow(t, -1, a, rows[a]);
    if (node.secondStorage) node.secondStorage->SetActionRow(t, -1, a, rows[a]);
  }
}

void LoadTreeBody(GameTree* tree, BinaryReader& reader, bool headerFlagValue) {
  const int32_t v = reader.version;
  LoadProgress progress;
  AllocateForLoad(tree);
  // Pass 1: the iteration count, then per node its subgame-root records and storages.
  const int32_t iteration = ReadValue<int32_t>(reader);
  if (iteration < 0) InvalidFile();
  tree->iteration = iteration;
  iterationCounter = iteration;
  const int32_t f = tree->firstForgottenStreet;
  std::vector<SelectedRecord> selected;
  const size_t nodeCount = tree->nodes.size();
  for (size_t i = 0; i < nodeCount; ++i) {
    TreeNode& node = tree->nodes[i];
    if (node.subgameRoots && (f < 0 || node.street <= f || v < 3)) {
      for (int32_t k = 0; k < node.subgameRootCount; ++k) {
        const int32_t hands = SubgameRootHands(tree, node, k);
        ReadSubgameRootRecord(node.subgameRoots[k], reader, hands);
        // A forgotten street's storages are never in the file: its subgames start
        // unsolved whatever the saved bits say.
        if (f >= 0 && v >= 4 && node.street >= f) node.subgameRoots[k].solvedCards = 0;
        selected.push_back({&node.subgameRoots[k], hands});
      }
    }
    if (f < 0 || v < 4) {
      if (node.primaryStorage) node.primaryStorage->Load(reader);
      if (node.secondStorage) node.secondStorage->Load(reader);
    }
    progress.Node(i, nodeCount);
  }
  // Files before version 4 end here.
  if (v < 4) return;
  // Pass 2.
  for (const SelectedRecord& entry : selected) {
    for (int j = 2; j < 6; ++j) {
      const int32_t n = ReadCount(reader, entry.hands);
      SizeArray(entry.record->reach[j], n, [](int32_t) { return 0.0f; });
    }
  }
  // Pass 3.
  if (!headerFlagValue) {
    std::unique_ptr<SaveDecompressor> decompressor = MakeSaveDecompressor(reader);
    int32_t values[kMaxHands];
    for (const SelectedRecord& entry : selected) {
      for (int j = 2; j < 6; ++j) {
        PooledArray& array = entry.record->reach[j];
        if (array.count < 1) continue;
        decompressor->ReadInt32Array(values, nullptr, array.count);
        for (int32_t i = 0; i < array.count; ++i) {
          const uint32_t u = static_cast<uint32_t>(values[i]);
          const int32_t z = static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
          array.data[i] = static_cast<float>(double(z) * 0.01);
        }
      }
    }
  }
  // A tree without a forgotten street ends here.
  if (f < 0) return;
  // Pass 4.
  {
    std::unique_ptr<SaveDecompressor> decompressor = MakeSaveDecompressor(reader);
    const int32_t turnRunouts = static_cast<int32_t>(tree->runoutTree->records.size());
    for (TreeNode& node : tree->nodes) {
      if (node.street >= f) continue;
      if (node.street == 1) {
        ReadNodeArrays(node, *decompressor, -1);
      } else if (node.street == 2) {
        for (int32_t t = 0; t < turnRunouts; ++t) ReadNodeArrays(node, *decompressor, t);
      }
    }
  }
  FillSubgameRootReach(tree, f);
}

void ReadTreeInfo(BinaryReader& reader) {
  treeInfoLines.clear();
  const int32_t count = ReadValue<int32_t>(reader);
  if (count < 0) InvalidFile();
  // Lines grow only as their bytes arrive, so a length that the file does
  // not hold costs no memory: the read fails at the file's end.
  std::vector<std::string> lines;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t length = ReadValue<int32_t>(reader);
    if (length < 0) InvalidFile();
    std::string line;
    char chunk[4096];
    for (int32_t done = 0; done < length;) {
      const int32_t piece = std::min<int32_t>(length - done, int32_t(sizeof chunk));
      reader.Read(chunk, static_cast<size_t>(piece));
      line.append(chunk, static_cast<size_t>(piece));
      done += piece;
    }
    lines.push_back(std::move(line));
  }
  treeInfoLines = std::move(lines);
}

std::unique_ptr<BinaryReader> OpenTreeFile(const std::string& path) {
  try {
    auto reader = std::make_unique<FileReader>(path);
    // Magic.
    char magic[4];
    reader->Read(magic, 4);
    for (int i = 0; i < 4; ++i)
      if (magic[i] != kTreeFileMagic[i]) InvalidFile();
    // Format version.
    const int32_t version = ReadValue<int32_t>(*reader);
    if (version > kTreeFileVersion) ThrowCommandError("unsupported data format, update to latest version");
    // No build wrote a version below the first; such a file is damaged.
    if (version < kOldestTreeFileVersion) InvalidFile();
    reader->version = version;
    return reader;
  } catch (const IOException& error) {
    ThrowCommandError(error.message);
  }
}

void LoadTreeFile(const std::string& path) {
  std::unique_ptr<BinaryReader> reader = OpenTreeFile(path);
  LoadOpenedTreeFile(*reader);
}

void LoadOpenedTreeFile(BinaryReader& reader) {
  // The current tree and lines go now that the file is known to be one.
  FreeTree();
  ClearLineTree();
  // A load that fails once the tree is built leaves no half-read tree.
  struct FreeUnlessDone {
    bool done = false;
    ~FreeUnlessDone() {
      if (!done) FreeTree();
    }
  } guard;
  try {
    const int32_t version = reader.version;
    // Header flag and deck variant, into locals first.
    bool fileHeaderFlag = false;
    if (version >= 4) fileHeaderFlag = ReadValue<uint8_t>(reader) != 0;
    int fileLowCard = 0, fileMustUse = 0;
    if (version >= 8) {
      fileLowCard = ReadValue<uint8_t>(reader);
      fileMustUse = ReadValue<uint8_t>(reader);
      if (fileLowCard > 4 || fileMustUse > 2) InvalidFile();
    }
    // Hand-type order, board, pot and ranges, all checked before anything is stored.
    uint8_t orderBytes[9];
    if (version >= 8) reader.Read(orderBytes, 9);
    BoardMasks board;
    board.flop = ReadValue<uint64_t>(reader);
    board.turn = ReadValue<uint64_t>(reader);
    board.river = ReadValue<uint64_t>(reader);
    double pot[3];
    reader.Read(pot, sizeof pot);
    ComboVector ranges[2];
    for (ComboVector& range : ranges) {
      range.assign(kComboCount, 0.0);
      reader.Read(range.data(), range.size() * sizeof(double));
    }
    if (!ValidBoard(board, fileLowCard)) InvalidFile();
    for (double value : pot)
      if (!IsChipCount(value)) InvalidFile();
    for (const ComboVector& range : ranges)
      for (double weight : range)
        if (!Finite(weight) || weight < 0.0) InvalidFile();
    // A file's ranges keep to the limit the tree builder holds them to.
    for (const ComboVector& range : ranges)
      if (!RangeWeightsWithinLimit(range)) InvalidFile();
    if (version >= 8) {
      if (!SetHandTypeOrder(orderBytes)) InvalidFile();
    } else {
      ReadHandTypeOrder(nullptr);
    }
    lowCard.store(fileLowCard, std::memory_order_relaxed);
    mustUseHoleCards.store(fileMustUse, std::memory_order_relaxed);
    setupBoard = board;
    for (int i = 0; i < 3; ++i) potValues[i] = pot[i];
    ApplyAccuracy();
    setupRanges[0] = std::move(ranges[0]);
    setupRanges[1] = std::move(ranges[1]);

    // Line tree.
    LoadLineNode(lineTreeRoot.get(), reader);

    // The settings block follows the line tree directly; it is read before
    // the tree is built so that the tree gets the suit isomorphism it was
    // saved with.
    TreeSettingsBlock settings;
    settings.flags = ReadValue<int32_t>(reader);
    settings.firstForgottenStreet = ReadValue<int32_t>(reader);
    settings.cachedIteration = ReadValue<int32_t>(reader);
    double results[6];
    reader.Read(results, sizeof results);
    // File order: BR0, EV0, BR1, EV1, mean EV, exploitability.
    settings.cachedResults[0] = results[0];
    settings.cachedResults[1] = results[1];
    settings.cachedResults[2] = results[2];
    settings.cachedResults[3] = results[3];
    settings.cachedResults[5] = results[4];
    settings.cachedResults[4] = results[5];
    if (version >= 11) {
      settings.rakeFraction = ReadValue<float>(reader);
      settings.rakeCap = ReadValue<float>(reader);
      if (!Finite(settings.rakeFraction) || !Finite(settings.rakeCap)) InvalidFile();
    }
    if (settings.flags & ~(INCOMPLETE_TREE | ISOMORPHISM_ON | NEW_TREE)) InvalidFile();
    const int32_t f = settings.firstForgottenStreet;
    if (f != -1 && f != 2 && f != 3) InvalidFile();

    // Rebuild the tree with the suit isomorphism it was saved with.
    const int street = BoardStreet(setupBoard);
    const bool isomorphism = (settings.flags & ISOMORPHISM_ON) != 0;
    bool savedIsomorphism = false;
    if (street < 3) {
      savedIsomorphism = isomorphismFlags[street - 1];
      isomorphismFlags[street - 1] = isomorphism;
    }
    try {
      BuildTreeRequest request;
      request.board = &setupBoard;
      request.ranges = setupRanges;
      request.clearInfoLines = false;
      request.applyCompression = nullptr;
      BuildTree(request);
    } catch (...) {
      if (street < 3) isomorphismFlags[street - 1] = savedIsomorphism;
      throw;
    }
    if (street < 3) isomorphismFlags[street - 1] = savedIsomorphism;
    headerFlag = fileHeaderFlag;
    GameTree* tree = gameTree;
    if (tree == nullptr) InvalidFile();

    // Settings of the built tree.
    tree->formatVersion = version;
    tree->flags = (settings.flags & ~ISOMORPHISM_ON) | (tree->flags & ISOMORPHISM_ON);
    tree->firstForgottenStreet = f;
    tree->cachedIteration = settings.cachedIteration;
    for (int i = 0; i < 6; ++i) tree->cachedResults[i] = settings.cachedResults[i];
    if (version >= 11) SetRake(settings.rakeFraction, settings.rakeCap);

    // Compression level; an unknown level falls back to none.
    int32_t level = ReadValue<int32_t>(reader);
    if (level < 0 || level > 5) level = 0;
    ApplyCompressionLevel(level);

    // Storages and subgame records.
    LoadTreeBody(tree, reader, fileHeaderFlag);

    // Info lines.
    treeInfoLines.clear();
    if (version >= 7) ReadTreeInfo(reader);
    // Every river block kept in streams is decoded once, so that corrupt
    // stream data fails here rather than in a later solve or query.
    CheckRiverStreams(tree);
    // Done: the caller's reader closes the file.
    guard.done = true;
  } catch (const IOException& error) {
    ThrowCommandError(error.message);
  }
}
