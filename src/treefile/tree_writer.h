// dump_tree: writes the current game tree as a tree file of the current
// version (layout in tree_file_format.h), field by field in the order the
// loader reads it. Quantised fields are rounded to nearest and saturated:
// subgame-root reach x 150 into int16, subgame-root values x 100 into
// zigzag int32, strategies x 1000 into uint16; the fast save form is used.
//
// Spot export (no command writes it; load_tree refuses its tag):
//   4 bytes "QRD:", int32 1, uint8 lowCard, uint8 mustUseHoleCards,
//   9 order bytes, uint64 flop, turn, river masks, 3 x f64 pot,
//   2 x 1326 f64 ranges, the line tree as in the tree file, then the hand
//   tables of the runout tree: uint16 root hand count, 1326 int16 root
//   combo-to-hand map, uint8 turn-runout count, 52 bytes card-to-runout map
//   (low byte of each entry, 255 for none), per turn runout: uint16 hand
//   count, 1326 int16 map, uint8 river-runout count, 52 bytes card map, per
//   river runout: uint16 hand count, 1326 int16 map.
#pragma once

#include <functional>
#include <string>

class BinaryWriter;
struct LineNode;

// Writes the tree to path (through a temporary file in the same directory
// that replaces path only once it is complete). When path is a symbolic
// link, the file it points to is written and the link stays; a FIFO, a
// device or another file that is neither regular nor a folder is refused
// with "<path> is not a regular file" and left as it was. Storages of classes that
// only older file versions hold (a tree loaded from such a file) are written
// in the current classes' form (solver/storage_upgrade.h), so that the file
// loads back. The caller has checked for a
// running solve and the token count. Errors: "missing/incorrect tree",
// "tree does not match the current lines and pot" and the byte-stream texts.
void DumpTreeFile(const std::string& path);

// Runs write(writer) into a temporary file it creates beside the file path
// names (through its symbolic links), never an existing file or a link, and
// renames it onto that file, so that a reader sees the older file or the
// whole new one; dump_tree and the spot export write through it. A regular
// file that is replaced passes on its permission bits (the 0777 ones): the
// temporary file is created with no bit beyond owner read and write nor
// beyond the replaced file's, and gets the replaced file's bits only once
// everything is written and flushed, just before the rename, so that a
// private file's contents are never readable by others on the way. A new
// file gets 0666 less the umask. A path to anything else (a folder, a FIFO, a device) is refused
// with "<path> is not a regular file"; on any failure the temporary file
// goes and the older file stays as it was. Errors are command errors.
void WriteThroughTemporary(const std::string& path, const std::function<void(BinaryWriter&)>& write);

// One LineNode record and its subtree (no recursion).
void SaveLineNode(const LineNode* node, BinaryWriter& writer);

// The spot export above to path; same guards as dump_tree, then
// "dump_strategy not supported when no river strategy" unless river
// strategies are kept.
void WriteSpotExport(const std::string& path);
