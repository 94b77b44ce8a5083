// Collection walks over the subgame roots of one street, and the capture of
// their reach when that street is forgotten.
//
// A collection walk starts at the tree root with both players' root reach
// (collection layout: a context's `reach` is player 1's, its `otherReach`
// player 0's) and follows every line down to the first decision node of the
// chosen street, multiplying each player's reach by the evaluation strategy
// of his own nodes. Chance steps only re-index hands through the first suit
// map of the dealt runout; no chance factor enters the collected reach. Each
// collected context stands at a subgame root before the card of its street is
// dealt: turn subgames with turn -1 (the flop hand order), river subgames
// with their turn runout and river -1 (the turn runout's hand order), which
// is the hand order of the subgame root's SubgameRoot record.
#pragma once

#include <cstdint>
#include <vector>

#include "solver/cfr_traversal.h"

struct GameTree;
struct SubgameRoot;

// The root context of a collection walk: the root node, the tree's fixed
// turn and river runouts, copies of both root reaches.
void StartCollectionContext(GameTree* tree, TraversalContext& c);
// Appends one owned context per subgame root of `street` at or below c.node.
void CollectSubgames(TraversalContext& c, int32_t street, std::vector<TraversalContext*>& list);
// Releases every collected context and empties the list.
void ReleaseCollectedSubgames(std::vector<TraversalContext*>& list);
// The SubgameRoot record a collected subgame of `street` stands for: record
// number turn of a river root, the only record of a turn root; null when the
// node has none.
SubgameRoot* CollectedRecord(const TraversalContext& c, int32_t street);

// Forgets `street` and every later street of the tree: brings the cached
// results up to date, deletes the storages of those streets, stores each
// subgame root's current reach (normalised to a sum of 200) into its record
// and freezes it, and marks the tree incomplete with firstForgottenStreet =
// street. The caller has checked that the street lies after the root street
// and that the storages of the earlier streets are there (the results refresh
// allocates them; false when it cannot, and nothing is changed then).
bool WalkRunoutsFromRoot(GameTree* tree, int32_t street);

// Refills the reach arrays of the records of `street` whose fillReach flag is
// set from the current strategies (after a tree file is read or written); not
// normalised, `frozen` kept. Nothing for a street below 2.
void FillSubgameRootReach(GameTree* tree, int32_t street);
