// load_tree: reads a tree file (layout in tree_file_format.h), rebuilds the
// game tree from the spot the file describes and fills the new tree's node
// storages and subgame-root records from the file.
//
// Every count read from the file is checked against the rebuilt tree before
// anything is allocated or indexed (bad data fails with the command error
// "invalid file"); lengths that the tree does not bound are read in pieces,
// so a file that does not hold them fails with the read error. A load that
// fails leaves no tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codec/binary_stream.h"

struct LineNode;
struct GameTree;
struct SubgameRoot;
struct TreeNode;
class SaveDecompressor;

// The whole load of one file: OpenTreeFile, then LoadOpenedTreeFile.
// Byte-stream errors become the command's error text; nothing is printed but
// progress notifications. The caller checks for a running solve first and
// prints the ok line after.
void LoadTreeFile(const std::string& path);
// Opens the file at path and reads its magic and format version (into the
// reader's version), failing with "invalid file" (also for a version below
// the oldest one, which no build wrote), "unsupported data format, update to
// latest version" or the open or read error. Nothing else changes:
// a missing file, or one that is not a tree file, leaves the tree in use.
std::unique_ptr<BinaryReader> OpenTreeFile(const std::string& path);
// The rest of the load from a reader that OpenTreeFile returned: frees the
// current tree and line tree, then reads the file from its header flag on.
void LoadOpenedTreeFile(BinaryReader& reader);

// One LineNode record into node and its subtree below it (no recursion).
void LoadLineNode(LineNode* node, BinaryReader& reader);
// One subgame-root record in the form of the reader's version; every array
// count must be 0 or expectedHands.
void ReadSubgameRootRecord(SubgameRoot& record, BinaryReader& reader, int32_t expectedHands);
// One node-strategy block (thousandths) for runout t into the node's storages.
void ReadNodeArrays(TreeNode& node, SaveDecompressor& decompressor, int32_t t);
// Reads the body (passes 1 to 4) into the tree.
void LoadTreeBody(GameTree* tree, BinaryReader& reader, bool headerFlagValue);
// Clears treeInfoLines and reads the tree-info block into them.
void ReadTreeInfo(BinaryReader& reader);

// Hand count of the arrays of subgame-root record k of the node (0 when the
// record has no runout).
int32_t SubgameRootHands(const GameTree* tree, const TreeNode& node, int32_t k);
