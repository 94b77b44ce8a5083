// The recursive step of every walk over the game tree: TraverseNode takes one
// TraversalContext (a node, the dealt turn and river runouts, four per-hand
// arrays) and leaves the traversing player's counterfactual values (and, in
// evaluation walks, best-response values) for that node in it.
//
// The tree's mode says what the walk is: 1 a CFR pass for currentPlayer
// (regrets of the traverser's nodes are updated, the opponent's average
// strategy is accumulated), 0 an evaluation pass (values and best responses
// against the evaluation strategies), 2 an expected-value query walk. Updates
// happen only when the tree's phase is not 0.
//
// Every array of a context is in the hand order of its runout: the runout
// tree's root hands while no turn is dealt, the turn runout's hands while no
// river is dealt, else the river runout's hands. Arrays move between parent
// and child contexts; an absent array (null data) is the zero vector.
#pragma once

#include <cstdint>

#include "storage/pooled_array.h"

struct GameTree;
struct TreeNode;

struct TraversalContext {
  GameTree* tree = nullptr;
  TreeNode* node = nullptr;
  int32_t turn = -1;   // turn runout index, -1 when not dealt
  int32_t river = -1;  // river runout index within the turn runout, -1 when not dealt
  PooledArray reach;         // the opponent's reach (collection walks: player 1)
  PooledArray value;         // out: the traverser's values
  PooledArray otherReach;    // the traverser's own reach, query walks only (collection: player 0)
  PooledArray bestResponse;  // out in mode 0
  // Set only on subgames queued by a chance node: the arrays shared by all
  // subgames of that chance node.
  PooledArray* sourceReach = nullptr;
  PooledArray* targetValue = nullptr;
  PooledArray* sourceOtherReach = nullptr;
  PooledArray* targetBestResponse = nullptr;
  // The first queued context of a chance node owns the shared arrays until
  // the phase-2 merge deletes them.
  bool ownsSharedArrays = false;
};

void TraverseNode(TraversalContext& c);
void OwnDecisionNode(TraversalContext& c);
void OpponentDecisionNode(TraversalContext& c);
// Evaluation walks: takes child j's best response into the traverser's
// node's best response: the maximum over the actions; the strategy-weighted
// sum (row = the action's strategy) at a locked node; at a combo-locked node
// (mask) the weighted sum on the locked hands and the maximum on the others.
// The first child's array is moved in where the rule keeps it as it is.
void CombineOwnBestResponse(PooledArray& bestResponse, PooledArray& child, const PooledArray& row, int32_t j,
                            bool locked, const uint8_t* mask);
// Releases bestResponse, otherReach, value and reach (and shared arrays still owned).
void DestroyTraversalContext(TraversalContext& c);

// Current CFR strategy (regret matching, 0.9 default row) into rows[0..n).
// With a reach, asks the storage for reach-weighted rows and returns its
// answer (0 = the caller must fall back); without one returns 1.
int32_t RegretMatchingStrategy(TreeNode* node, PooledArray* rows, int32_t turn, int32_t river,
                               const PooledArray* reach);
// The strategy evaluation and query walks play at the node.
void EvaluationStrategy(const GameTree* tree, TreeNode* node, PooledArray* rows, int32_t turn,
                        int32_t river);
// The node's average strategy; hands without strategy sums play the current one.
void GetAverageStrategy(TreeNode* node, PooledArray* rows, int32_t turn, int32_t river);
// min(max(t - delay, 0)^exponent, cap).
double AveragingWeight(int32_t iteration, int32_t delay);
// The CFR default row: max(1/n, 0.9) for the first action, the rest shared.
void CfrDefaultRow(int32_t n, float* row);

// Stake of a terminal for the traverser: a showdown pays its amount; a fold
// costs it when the traverser folded, else wins it.
double TerminalStake(const GameTree* tree, const TreeNode& node);
// Rake fraction of a terminal with that stake under the current rake settings.
float RakeFor(double stake);
// Expected-value boost of a child's values (CFR passes only): a fold child's
// values x (1 - b); a showdown or next-street child's positive values x (1 + b)
// and negative ones / (1 + b); a same-street decision child's positive values
// x (1 + b).
void ApplyEvBoost(const TreeNode& parent, const TreeNode& child, PooledArray& value);

// Called after every node visited in mode 2 with a query focus in phases 1
// and 2 (the expected-value query's collection step); null until the query
// side installs it.
extern void (*collectNodeEvHook)(TraversalContext& c);
