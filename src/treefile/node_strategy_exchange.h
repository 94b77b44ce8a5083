// The node part of a worker's data: the storages of the turn decision nodes
// below a node, written by the worker and read back by its coordinator.
//
// Stream layout: the concatenation, in pre-order (children in the order of
// the node's children list), of each turn (street 2) decision node's blocks:
// the primary storage's ExportValues block, then the second storage's when
// the node has one. A block is raw float rows without a header; a turn
// storage writes only the units of the turn runouts assigned to the worker.
// No count, tag or separator: writer and reader agree through the tree's
// shape and the work-split tables. Every other node (other streets,
// terminals, nodes without storages) contributes nothing.
#pragma once

#include <cstdint>

class BinaryReader;
class BinaryWriter;
struct GameTree;

// Exports the subtree of node nodeIndex for this instance's workerIndex.
void ExportNodeStrategies(GameTree* tree, int32_t nodeIndex, BinaryWriter& writer);
// Imports the data of worker `worker` in the same order.
void ImportNodeStrategies(GameTree* tree, int32_t nodeIndex, BinaryReader& reader, int32_t worker);
