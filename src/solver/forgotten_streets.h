// Forgetting the turn or river street of a solved tree and solving its
// subgames again.
//
// Forgetting drops the storages of every node on the street and after it;
// each subgame root keeps both players' reach in its SubgameRoot record
// (normalised to a sum of 200, frozen). A forgotten subgame is named by its
// root node (the first decision node after the dealt card), its turn runout
// index and, for a river subgame, its river index; it is re-solved from the
// stored reach one at a time when a query needs it (EnsureSubgameSolved,
// solve_partial, explo_partial), or all of one street at once
// (solve_all_splits). A single re-solve runs CFR iterations on the subgame
// alone until its own exploitability reaches the street's recalc accuracy or
// 1000 iterations have run; bit `turn` (turn subgames) or `river` (river
// subgames) of the record's solvedCards marks it done.
//
// Every function runs on the main thread while no solve runs; the re-solves
// hold treeMutex for their whole work.
#pragma once

#include <cstdint>
#include <vector>

#include "game/cards.h"
#include "storage/pooled_array.h"

struct GameTree;
struct TreeNode;

// Absolute exploitability targets of a re-solve, indexed by the street of the
// subgame root minus 1 (flop, turn, river); 0 by default.
extern double recalcAccuracy[3];

// Forgets the street (2 turn, 3 river) and the later ones. Command errors:
// "missing/incorrect tree", "Can't do that when solver is running",
// "incomplete tree" (a later street of a tree whose earlier street is
// already forgotten), "out of memory" (the results refresh cannot allocate).
// The caller has checked that the street lies after the tree's root street.
void ForgetStreets(int32_t street);
// Gives every forgotten node that is not ready new zeroed storages and clears
// INCOMPLETE_TREE; firstForgottenStreet keeps its value. Command error
// "out of memory" when a storage cannot be allocated (the nodes done so far
// keep theirs). Nothing when nothing is forgotten.
void RebuildForgottenStreets();
void SetRecalcAccuracy(double flop, double turn, double river);
// Rebuilds the forgotten storages, then re-solves every subgame of the street
// from its stored reach; ends on-demand re-solving.
void SolveAllSplits(int32_t street);
void SolveSubgames(GameTree* tree, int32_t street);
// The forced re-solve of the subgame that holds the node for the given real
// turn and river cards (-1 when absent); the subgame's last measured
// exploitability, 0 when nothing is forgotten there.
double SolveSubgameAtNode(int32_t nodeIndex, int32_t turnCard, int32_t riverCard);
// Before a query reads a node: when the node lies on a forgotten street,
// recreates the storages of the subgame that holds it (for these runout
// indexes) and solves it, unless it is solved already (force: always, from
// zeroed storages). 0 when nothing is to be solved. Does nothing while a
// solve runs. Command error "out of memory" when the subgame's storages
// cannot be allocated. Takes treeMutex for the re-solve (a query that holds
// it already takes it again).
double EnsureSubgameSolved(GameTree* tree, TreeNode* node, int32_t turn, int32_t river, bool force);
// Re-solves one subgame whose storages exist; see the header comment.
double SolveSubgame(GameTree* tree, TreeNode* root, int32_t turn, int32_t river, bool force);
// Sum over hands of bestResponse x ownReach, divided by the mass of hand
// pairs that can meet (own reach x compatible opponent reach); 0 when no
// pair can meet. All arrays in the order of `hands`.
double SubgameBestResponseGain(const PooledArray& bestResponse, const PooledArray& ownReach,
                               const PooledArray& opponentReach, const std::vector<CardMask>& hands);

// Opens (open) or closes and writes back the river blocks of turn runout
// `turn` in both storages of every river decision node at or below riverRoot,
// forced, around a river re-solve. The block walks live with the queries;
// they install this hook at start-up. Null: nothing to do.
extern void (*riverBlockSwitchHook)(bool open, GameTree* tree, TreeNode* riverRoot, int32_t turn);
