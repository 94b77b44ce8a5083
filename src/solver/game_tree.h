// The game tree of a solve: one TreeNode per flattened betting-line record,
// the runout tree of the board with its per-runout hand lists, each player's
// range as per-hand weights of the root runout, the river storage layouts by
// action count, the solver parameters that depend on the root street and the
// compression pair, and the counters and flags of the solve.
//
// There is at most one tree (gameTree). It is created, given new storages and
// destroyed only on the main thread while no solve runs; passes and queries
// that read it hold treeMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "game/cards.h"
#include "game/runout_tree.h"
#include "game/tree_building.h"
#include "solver/tree_mutex.h"
#include "storage/pooled_array.h"

class StorageInterface;
struct RiverLayout;

// Tree flag bits.
constexpr int32_t INCOMPLETE_TREE = 1;
constexpr int32_t ISOMORPHISM_ON = 2;
constexpr int32_t NEW_TREE = 4;

// Turn runouts a turn-root node can have: one mutex or subgame record each.
constexpr int kTurnRunoutSlots = 49;

// The reach record of a turn or river subgame root.
struct SubgameRoot {
  // [0], [1]: accumulated root reach of player 0 and 1; [2], [3]: each
  // player's values from the last evaluation pass; [4], [5]: best responses.
  PooledArray reach[6];
  bool fillReach[2] = {false, false};
  bool frozen = false;
  uint64_t solvedCards = 0;  // bit per re-solved runout index
};

struct TreeNode {
  int32_t type = 0;         // 0 decision, 1 showdown, 2 fold
  int32_t parentIndex = -1;
  int32_t player = 0;       // to act; at a terminal the player of the parent record
  int32_t street = 1;       // 1 flop, 2 turn, 3 river; showdowns 3, folds the parent's
  double amount = 0.0;      // at a terminal the stake it pays
  std::vector<int32_t> children;
  TreeNode* parent = nullptr;
  StorageInterface* primaryStorage = nullptr;  // owned: regrets
  StorageInterface* secondStorage = nullptr;   // owned: average-strategy sums
  float evBoost = 0.0f;      // read by passes; written under treeMutex
  bool storageReady = false;
  bool ownsResources = false;
  int32_t workEstimate[2] = {-1, -1};
  std::unique_ptr<std::mutex[]> turnMutexes;     // kTurnRunoutSlots at a turn-root node
  std::unique_ptr<SubgameRoot[]> subgameRoots;   // 1 at a turn root, kTurnRunoutSlots at a river root
  int32_t subgameRootCount = 0;
};

struct GameTree {
  std::vector<TreeNode> nodes;
  CardMask flopMask = 0;   // the board's own suits
  CardMask boardMask = 0;  // flop plus the turn and river the root street has dealt
  RunoutTree* runoutTree = nullptr;  // owned; canonical suits when ISOMORPHISM_ON
  int32_t turnRunout = -1;
  int32_t riverRunout = -1;
  std::vector<float> rootReach[2];
  std::vector<float> rangeWeights[2];
  std::vector<double> comboRanges[2];
  std::vector<RiverLayout*> riverLayouts;  // owned; index = action count, [0] null
  double maxRangeWeight[2] = {1.0, 1.0};
  int32_t nodeCounts[3] = {0, 0, 0};
  int32_t currentPlayer = 0;
  int32_t mode = 0;
  int32_t phase = 0;
  int32_t averagingMode = 1;
  int64_t storageValueCounts[4] = {0, 0, 0, 0};
  int64_t storageBytes[4] = {0, 0, 0, 0};
  double meanChildCount = 0.0;
  int32_t maxChildCount = 0;
  double maxAmount = 0.0;
  double valueScale = 0.0;
  int32_t formatVersion = 11;
  int32_t riverStorageKinds[2] = {0, 0};
  bool storageAllocated = false;
  bool averageThisIteration = true;
  void* queryFocus = nullptr;
  // Changed by the solver thread (NEW_TREE, once per iteration) while
  // queries read other bits without treeMutex: atomic.
  std::atomic<int32_t> flags{NEW_TREE};
  int32_t iteration = 0;
  // Iterations before the strategies are averaged. A tree starts with 60,
  // built or loaded (a file does not keep the delay); a solve that starts at
  // iteration 0 chooses it (ChooseAveragingDelay), a worker's first passes
  // take their coordinator's, and a solve that goes on keeps it. Written
  // only while no pass runs.
  int32_t averagingDelay = 60;
  // Measured microseconds of each queued subgame of the last CFR pass of
  // each player, by queue position; empty until measured. Only the order in
  // which threads take subgames depends on it.
  std::vector<int32_t> subgameWork[2];
  int32_t firstForgottenStreet = -1;
  int32_t cachedIteration = -1;
  // Built while workers were connected: the workers hold its turn and river
  // strategies and its passes run on them. Cleared when the coordinator
  // takes the tree home (forgetting a street); from then on every pass,
  // query and re-solve of this tree runs here.
  bool onWorkers = false;
  double cachedResults[6] = {0, 0, 0, 0, 0, 0};
  // What a coordinator and its workers compare about this tree beyond its
  // shape (remote/game_fingerprint.h), both starting from nothing with the
  // tree: a running hash of the strategy and lock edits its workers were
  // sent (on a worker: that its holder ran), and the training passes all
  // the workers served (on a worker: that it served). Atomic: a line typed
  // during a solve moves the hash on the console while the solve's thread
  // sends passes.
  std::atomic<uint64_t> workerEdits{0};
  std::atomic<uint32_t> workerPasses{0};

  GameTree() = default;
  GameTree(const GameTree&) = delete;
  GameTree& operator=(const GameTree&) = delete;
  ~GameTree();  // releases whatever DestroyGameTree has not
};

// Returned by GetStorageEstimate, allocated with malloc (release with free).
struct StorageEstimate {
  int64_t storageValueCounts[4];
  int64_t storageBytes[4];
  double meanChildCount;
  int32_t maxChildCount;
};

extern GameTree* gameTree;
// Held by the solver thread for a whole pass; taken by queries and re-solves.
extern TreeMutex treeMutex;

// Solver parameters that depend on the tree (SetSolverParameters); the
// run-averaging count lives with the solver globals.
extern int32_t iterationCap;
extern double averagingExponent;
extern double averagingCap;

// Replaces gameTree by a new tree built from the records (record i becomes
// node i), with storage parameters for the pair (0, 0) and no storages.
void CreateGameTree(int32_t averagingMode, const SchematicNode* records, int32_t count, int flop0, int flop1,
                    int flop2, int turnCard, int riverCard, const double* range0, const double* range1,
                    bool isomorphism);
void BuildTreeNodes(GameTree* tree, const SchematicNode* records, int32_t count);
void SetupTreeStorage(GameTree* tree, CardMask flop, int turnCard, int riverCard, const double* range0,
                      const double* range1, bool isomorphism);
// Writes the source range (1326 values, ComboIndex order) rewritten into the
// board's canonical suits into destination.
void BoardSuitIsomorphism(CardMask flop, CardMask turn, CardMask river, double* destination, const double* source);
void SetSolverParameters(GameTree* tree, const int32_t pair[2]);
// Stores the pair and its parameters, recreates every node's storages for it,
// recomputes the estimate and resets the solve. A tree must exist. All or
// nothing: when the storages cannot be made (memory short, a refused mode)
// the tree keeps its parameters, storages and solve, and the error is thrown.
void ApplyCompression(const int32_t pair[2]);
void EstimateStorage(GameTree* tree);
// Whether every decision node at or below the node has its storages in
// memory (false below a forgotten street until it is rebuilt).
bool SubtreeStoragesReady(const GameTree* tree, int32_t node);
// Whether the tree's turn and river subgames live on connected workers
// (passes run there, queries of those nodes ask them).
bool TreeOnWorkers(const GameTree* tree);
// Destroys the tree (if any), sets gameTree to null and frees the scratch pools.
void FreeGameTree();
void DestroyGameTree(GameTree* tree);
// "INCOMPLETE_TREE ISOMORPHISM_ON NEW_TREE" for the set bits; empty without a tree.
std::string TreeFlagsText();
// A malloc'd copy of the tree's estimate; null without a tree or memory.
StorageEstimate* GetStorageEstimate();
// Sum of the scaled storage totals of streets 1 to 3 (bytes); 0 without a tree.
int64_t EstimatedStorageBytes();

// The street of the tree's root node.
inline int32_t RootStreet(const GameTree* tree) { return tree->nodes.empty() ? 1 : tree->nodes[0].street; }
// The hand list of the root runout (the runout tree itself, or the fixed turn
// or river runout).
const std::vector<CardMask>& RootHands(const GameTree* tree);

// Tree walks of the work-split planning.
int32_t CountTerminalNodes(const GameTree* tree, int32_t node);
