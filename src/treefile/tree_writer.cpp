// dump_tree, in order:
//   - a tree must exist, built from the line tree and pot in use (the file
//     stores the lines and pot, and the loader rebuilds the nodes from them);
//     storages not allocated yet are allocated (zeroed); storages of a
//     class that only older versions hold are written through converted
//     copies in the current form (solver/storage_upgrade.h)
//   - find the file path names (through its symbolic links); refuse one
//     that exists and is not a regular file (a folder, a FIFO, a device)
//   - create a new temporary file beside it; one that replaces a file is
//     created with no bit beyond owner read and write nor beyond that
//     file's (a new file gets the usual bits)
//   - header, board, pot, ranges, lines, settings, compression level, body,
//     tree-info lines
//   - flush, give it the permission bits of the file it replaces, close,
//     then rename onto that file; on any failure the temporary goes and an
//     older file stays as it was
#include "treefile/tree_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "codec/binary_stream.h"
#include "game/evaluator.h"
#include "game/lines.h"
#include "game/node_path.h"
#include "game/runout_tree.h"
#include "game/spot.h"
#include "game/tree_building.h"
#include "game/tree_state.h"
#include "base/output.h"
#include "base/settings.h"
#include "solver/cfr_traversal.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/solver_settings.h"
#include "solver/storage_upgrade.h"
#include "storage/save_codecs.h"
#include "storage/storage_interface.h"
#include "treefile/tree_file_format.h"

namespace {

int16_t QuantizeReach(float x) {
  const double v = std::nearbyint(double(x) * 150.0);
  if (!(v == v)) return 0;
  if (v < -32768.0) return -32768;
  if (v > 32767.0) return 32767;
  return static_cast<int16_t>(v);
}

int32_t QuantizeValue(float x) {
  const double v = std::nearbyint(double(x) * 100.0);
  if (!(v == v)) return 0;
  if (v < -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (v > 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

uint16_t QuantizeStrategy(float p) {
  const double v = std::nearbyint(double(p) * 1000.0);
  if (!(v > 0.0)) return 0;
  if (v > 65535.0) return 65535;
  return static_cast<uint16_t>(v);
}

void WriteReachArray(BinaryWriter& writer, const PooledArray& array) {
  WriteValue(writer, array.count);
  std::vector<int16_t> values(static_cast<size_t>(array.count > 0 ? array.count : 0), 0);
  if (array.data)
    for (int32_t i = 0; i < array.count; ++i) values[i] = QuantizeReach(array.data[i]);
  if (!values.empty()) writer.Write(values.data(), values.size() * sizeof(int16_t));
}

// The node's rows as the strategy queries report them: the average strategy
// once the tree is past the averaging delay plus two, else the current one.
void ReadReportedStrategy(GameTree* tree, TreeNode& node, std::vector<PooledArray>& rows, int32_t t) {
  const int32_t n = static_cast<int32_t>(node.children.size());
  if (tree->iteration > tree->averagingDelay + 2 && node.secondStorage) {
    GetAverageStrategy(&node, rows.data(), t, -1);
  } else {
    std::vector<float> defaults(static_cast<size_t>(n), 1.0f / static_cast<float>(n));
    node.primaryStorage->GetStrategy(rows.data(), t, -1, defaults.data());
  }
}

void WriteNodeArrays(GameTree* tree, TreeNode& node, SaveCompressor& compressor, int32_t t) {
  const int32_t n = static_cast<int32_t>(node.children.size());
  if (n < 2) return;
  const int32_t h = node.primaryStorage->GetHandCount(t, -1);
  if (h < 1) return;
  if (h > kMaxHands) ThrowCommandError("invalid node data");
  std::vector<PooledArray> rows(static_cast<size_t>(n));
  ReadReportedStrategy(tree, node, rows, t);
  std::vector<uint16_t> values(static_cast<size_t>(h));
  for (int32_t a = 0; a + 1 < n; ++a) {
    for (int32_t i = 0; i < h; ++i) values[i] = rows[a].data ? QuantizeStrategy(rows[a].data[i]) : 0;
    compressor.WriteUInt16Array(values.data(), nullptr, h);
  }
}

// The line tree must still describe the tree's nodes, and the pot the
// tree's stakes: the loader rebuilds the nodes from both.
void RequireMatchingLines(const GameTree* tree) {
  FlatLineTree flat = FlattenLineTree(lineTreeRoot.get(), treeStreet, potValues[2]);
  bool same = flat.records.size() == tree->nodes.size();
  for (size_t i = 0; same && i < flat.records.size(); ++i) {
    const SchematicNode& record = flat.records[i];
    const TreeNode& node = tree->nodes[i];
    same = record.type == node.type && record.parent == node.parentIndex && record.amount == node.amount;
  }
  if (!same) ThrowCommandError("tree does not match the current lines and pot");
}

void WriteHeader(BinaryWriter& writer, const char magic[4], int32_t version, bool withHeaderFlag) {
  writer.Write(magic, 4);
  WriteValue(writer, version);
  if (withHeaderFlag) WriteValue(writer, static_cast<uint8_t>(headerFlag ? 1 : 0));
  WriteValue(writer, static_cast<uint8_t>(lowCard.load(std::memory_order_relaxed)));
  WriteValue(writer, static_cast<uint8_t>(mustUseHoleCards.load(std::memory_order_relaxed)));
  WriteHandTypeOrder(writer);
  WriteValue(writer, static_cast<uint64_t>(treeBoard.flop));
  WriteValue(writer, static_cast<uint64_t>(treeBoard.turn));
  WriteValue(writer, static_cast<uint64_t>(treeBoard.river));
  const double pot[3] = {potValues[0], potValues[1], potValues[2]};
  writer.Write(pot, sizeof pot);
  for (const ComboVector& range : treeRanges) {
    std::vector<double> values(kComboCount, 0.0);
    for (size_t c = 0; c < values.size() && c < range.size(); ++c) values[c] = range[c];
    writer.Write(values.data(), values.size() * sizeof(double));
  }
  SaveLineNode(lineTreeRoot.get(), writer);
}

// Storages of an older form go through their converted copies (upgraded).
void WriteBody(GameTree* tree, BinaryWriter& writer, const UpgradedStorages& upgraded) {
  const int32_t f = tree->firstForgottenStreet;
  WriteValue(writer, tree->iteration);
  // Pass 1.
  std::vector<const SubgameRoot*> written;
  for (size_t i = 0; i < tree->nodes.size(); ++i) {
    TreeNode& node = tree->nodes[i];
    if (node.subgameRoots && (f < 0 || node.street <= f)) {
      for (int32_t k = 0; k < node.subgameRootCount; ++k) {
        const SubgameRoot& record = node.subgameRoots[k];
        WriteValue(writer, uint8_t{0});
        WriteValue(writer, uint8_t{0});
        WriteReachArray(writer, record.reach[0]);
        WriteReachArray(writer, record.reach[1]);
        WriteValue(writer, static_cast<uint8_t>(record.frozen ? 1 : 0));
        // Storages from the forgotten street on are not in the file, so a subgame
        // re-solved there must be re-solved again after loading: its bit is dropped.
        WriteValue(writer, f >= 0 && node.street >= f ? uint64_t{0} : record.solvedCards);
        written.push_back(&record);
      }
    }
    if (f < 0) {
      if (node.primaryStorage) upgraded.PrimaryOf(i, node.primaryStorage)->Save(writer);
      if (node.secondStorage) upgraded.SecondOf(i, node.secondStorage)->Save(writer);
    }
  }
  // Pass 2.
  for (const SubgameRoot* record : written)
    for (int j = 2; j < 6; ++j) WriteValue(writer, record->reach[j].count);
  // Pass 3.
  if (!headerFlag) {
    WriteValue(writer, uint8_t{1});
    FastSaveCompressor compressor(writer);
    std::vector<int32_t> values(kMaxHands);
    for (const SubgameRoot* record : written) {
      for (int j = 2; j < 6; ++j) {
        const PooledArray& array = record->reach[j];
        if (array.count < 1) continue;
        if (array.count > kMaxHands) ThrowCommandError("invalid subgame data");
        for (int32_t i = 0; i < array.count; ++i) {
          const int32_t z = array.data ? QuantizeValue(array.data[i]) : 0;
          values[i] = static_cast<int32_t>((static_cast<uint32_t>(z) << 1) ^ static_cast<uint32_t>(z >> 31));
        }
        compressor.WriteInt32Array(values.data(), nullptr, array.count);
      }
    }
    compressor.Finish();
  }
  // Pass 4.
  if (f >= 0) {
    WriteValue(writer, uint8_t{1});
    FastSaveCompressor compressor(writer);
    const int32_t turnRunouts = static_cast<int32_t>(tree->runoutTree->records.size());
    for (TreeNode& node : tree->nodes) {
      if (node.street >= f || !node.primaryStorage) continue;
      if (node.street == 1) {
        WriteNodeArrays(tree, node, compressor, -1);
      } else if (node.street == 2) {
        for (int32_t t = 0; t < turnRunouts; ++t) WriteNodeArrays(tree, node, compressor, t);
      }
    }
    compressor.Finish();
  }
}

// The file a dump to `path` writes: the path itself, or, when it is a
// symbolic link, the file at the end of its chain of links (which need not
// exist yet), so that the links stay and the file they name gets the tree.
// A chain too long to be followed fails as opening it would (ELOOP).
std::string ResolveDestination(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat status;
    if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return target;
    if (hops == 40) throw IOException("can't create file (errno " + std::to_string(ELOOP) + ")", ELOOP);
    char text[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), text, sizeof text);
    // Gone or changed since the lstat: the create that follows reports it.
    if (length <= 0) return target;
    if (length == static_cast<ssize_t>(sizeof text))
      throw IOException("can't create file (errno " + std::to_string(ENAMETOOLONG) + ")", ENAMETOOLONG);
    const std::string link(text, static_cast<size_t>(length));
    // A relative link is read from the folder that holds it.
    const size_t slash = target.rfind('/');
    target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
  }
}

// The permission bits of the regular file at target, which the tree file
// that replaces it keeps (a file kept private stays so); -1 when there is
// none. Anything else there (a folder, a FIFO, a device, a socket) is never
// replaced by a tree file.
int ReplacedFilePermissions(const std::string& target, const std::string& path) {
  struct stat status;
  if (lstat(target.c_str(), &status) != 0) return -1;
  if (!S_ISREG(status.st_mode)) ThrowCommandError(path + " is not a regular file");
  return static_cast<int>(status.st_mode & 0777);
}

// A temporary file beside target, new (never an existing file or a link),
// named target.<pid>.<n>.tmp with the first n that is free, created with
// the permission bits given (less the umask).
std::unique_ptr<FileWriter> CreateTemporaryBeside(const std::string& target, std::string& temporary,
                                                  int permissions) {
  static std::atomic<uint32_t> next{0};
  for (int tries = 0;; ++tries) {
    temporary = target + "." + std::to_string(getpid()) + "." + std::to_string(next++) + ".tmp";
    try {
      return std::make_unique<FileWriter>(temporary, CreateMode::New, permissions);
    } catch (const IOException& error) {
      if (error.code != EEXIST || tries == 100) throw;
    }
  }
}

void WriteHandTables(BinaryWriter& writer, const std::vector<CardMask>& hands, const HandMap& map) {
  WriteValue(writer, static_cast<uint16_t>(hands.size()));
  writer.Write(map.data(), kComboCount * sizeof(int16_t));
}

template <typename Table>
void WriteCardMap(BinaryWriter& writer, const Table& table) {
  uint8_t bytes[52];
  for (int c = 0; c < 52; ++c) bytes[c] = table[c] < 0 ? 255 : static_cast<uint8_t>(table[c] & 0xFF);
  writer.Write(bytes, sizeof bytes);
}

}  // namespace

void WriteThroughTemporary(const std::string& path, const std::function<void(BinaryWriter&)>& write) {
  try {
    const std::string target = ResolveDestination(path);
    const int permissions = ReplacedFilePermissions(target, path);
    // A file that replaces another is created with no bit beyond owner read
    // and write nor beyond the replaced file's: a process that opened it
    // while it was more open would keep its descriptor and read the whole
    // tree, so the bits are right at the create itself, not narrowed after.
    // A new file gets the usual bits.
    const int createBits = permissions >= 0 ? (permissions & 0600) : 0666;
    std::string temporary;
    std::unique_ptr<FileWriter> writer = CreateTemporaryBeside(target, temporary, createBits);
    try {
      write(*writer);
      // The replaced file's bits only once every byte is in the file, so
      // that it stays private for the whole write. Only the 0777 bits are
      // passed on, never set-user-ID, set-group-ID or sticky.
      writer->Flush();
      if (permissions >= 0 && fchmod(fileno(writer->file), static_cast<mode_t>(permissions)) != 0) {
        const int code = errno;
        throw IOException("can't create file (errno " + std::to_string(code) + ")", code);
      }
      writer->Close();
      // Something may have taken the name while the tree was written.
      ReplacedFilePermissions(target, path);
    } catch (...) {
      // The writer closes its file when it goes.
      writer.reset();
      std::remove(temporary.c_str());
      throw;
    }
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
      const int code = errno;
      std::remove(temporary.c_str());
      throw IOException("can't create file (errno " + std::to_string(code) + ")");
    }
  } catch (const IOException& error) {
    ThrowCommandError(error.message);
  }
}

void SaveLineNode(const LineNode* node, BinaryWriter& writer) {
  auto writeRecord = [&writer](const LineNode* n) {
    WriteValue(writer, static_cast<int32_t>(n->player));
    WriteValue(writer, static_cast<int32_t>(n->streetOffset));
    WriteValue(writer, static_cast<int32_t>(n->betsOnStreet));
    WriteValue(writer, static_cast<int32_t>(n->schematicIndex));
    WriteValue(writer, n->amount);
    WriteValue(writer, n->playerAmounts[0]);
    WriteValue(writer, n->playerAmounts[1]);
    WriteValue(writer, static_cast<int32_t>(n->children.size()));
  };
  using Iterator = decltype(node->children.begin());
  struct Open {
    const LineNode* node;
    Iterator next;
  };
  writeRecord(node);
  std::vector<Open> stack;
  stack.push_back({node, node->children.begin()});
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.node->children.end()) {
      stack.pop_back();
      continue;
    }
    const double key = top.next->first;
    const LineNode* child = top.next->second.get();
    ++top.next;
    WriteValue(writer, key);
    writeRecord(child);
    stack.push_back({child, child->children.begin()});
  }
}

void DumpTreeFile(const std::string& path) {
  RequireTree();
  GameTree* tree = gameTree;
  if (tree == nullptr) ThrowCommandError("missing/incorrect tree");
  RequireMatchingLines(tree);
  // The storages' blocks hold their values only once they have memory; a
  // tree not solved yet is saved with its zeroed storages.
  if (!tree->storageAllocated) {
    bool ok = false;
    try {
      ok = AllocateTreeStorages(tree);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (!ok) ThrowCommandError("out of memory");
  }
  // A tree loaded from an older file may keep storage classes that a file of
  // this version does not hold; they are written in the current form, so
  // that the file loads back (the tree itself keeps its storages).
  UpgradedStorages upgraded;
  try {
    upgraded = UpgradeOldStorages(tree);
  } catch (const std::bad_alloc&) {
    ThrowCommandError("out of memory");
  } catch (const IOException& error) {
    ThrowCommandError(error.message);
  }
  WriteThroughTemporary(path, [tree, &upgraded](BinaryWriter& writer) {
    WriteHeader(writer, kTreeFileMagic, kTreeFileVersion, true);
    // Settings block.
    WriteValue(writer, tree->flags.load());
    WriteValue(writer, tree->firstForgottenStreet);
    WriteValue(writer, tree->cachedIteration);
    const double* r = tree->cachedResults;
    const double results[6] = {r[0], r[1], r[2], r[3], r[5], r[4]};
    writer.Write(results, sizeof results);
    WriteValue(writer, rakeFraction.load(std::memory_order_relaxed));
    WriteValue(writer, rakeCap.load(std::memory_order_relaxed));
    WriteValue(writer, static_cast<int32_t>(actualCompression));
    WriteBody(tree, writer, upgraded);
    WriteTreeInfo(writer);
  });
}

void WriteSpotExport(const std::string& path) {
  RequireTree();
  GameTree* tree = gameTree;
  if (tree == nullptr) ThrowCommandError("missing/incorrect tree");
  if (!riverStrategyEnabled.load(std::memory_order_relaxed))
    ThrowCommandError("dump_strategy not supported when no river strategy");
  static const char magic[4] = {'Q', 'R', 'D', ':'};
  WriteThroughTemporary(path, [tree](BinaryWriter& writer) {
    WriteHeader(writer, magic, 1, false);
    const RunoutTree& runouts = *tree->runoutTree;
    WriteHandTables(writer, runouts.hands, runouts.comboToHand);
    WriteValue(writer, static_cast<uint8_t>(runouts.records.size()));
    WriteCardMap(writer, runouts.cardToRecord);
    for (const RunoutRecord& turn : runouts.records) {
      WriteHandTables(writer, turn.hands, turn.comboToHand);
      WriteValue(writer, static_cast<uint8_t>(turn.children.size()));
      WriteCardMap(writer, turn.cardToChild);
      for (const RiverRecord& river : turn.children) WriteHandTables(writer, river.hands, river.comboToHand);
    }
  });
}
