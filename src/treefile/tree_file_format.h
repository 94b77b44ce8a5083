// The tree file: one solved (or partly solved) game tree on disk, read by
// load_tree (tree_loader.h), written by dump_tree (tree_writer.h), its header
// and info lines shown by show_metadata (metadata_view.h).
//
// All numbers little-endian at their natural width, no padding, no checksum,
// no length for the file as a whole; booleans are one byte, non-zero = true.
// v below is the format version; fields marked "vN+" exist from version N on.
// Versions 1..11 are read, 11 is written; a file of any other version is
// refused at its header.
//
//   offset (v8+)  field
//   0      4 bytes  magic "ZK4:"
//   4      int32    format version
//   8      uint8    headerFlag                        v4+ (else false)
//   9      uint8    lowCard (0 = full deck)           v8+ (else 0)
//   10     uint8    mustUseHoleCards 0..2             v8+ (else 0)
//   11     9 bytes  hand-type order                   v8+ (else identity)
//   20     uint64   flop mask, turn mask, river mask (bit = suit*13 + rank)
//   44     3 x f64  pot
//   68     1326 x f64  OOP range (ComboIndex order)
//   10676  1326 x f64  IP range
//   21284  line tree, one record per LineNode in pre-order:
//            int32 player, int32 street offset, int32 bets on street,
//            int32 schematic index, f64 amount, f64 OOP amount,
//            f64 IP amount, int32 child count, then per child in
//            descending key order: f64 key (-1 = fold), the child's record;
//            no node deeper than kMaxLineDepth (lines.h) below the root
//          (the pot, the amounts and the keys but the fold key are whole
//          chip counts, IsChipCount in spot.h; a file with any other is
//          invalid)
//          settings block:
//            int32 tree flags (1 INCOMPLETE_TREE, 2 ISOMORPHISM_ON, 4 NEW_TREE)
//            int32 first forgotten street (-1 none, 2 turn, 3 river)
//            int32 cached-results iteration
//            f64 BR0, EV0, BR1, EV1, mean EV, exploitability
//            f32 rake fraction, f32 rake cap               v11+
//          int32 compression level (0..5)
//          body (f = first forgotten street):
//            int32 iteration count
//            pass 1, per node in index order:
//              when the node has subgame-root records and (f < 0, or the
//              node's street <= f, or v < 3): its records (1 for a turn
//              node, 49 for a river node), each:
//                v1:    6 x {int32 n; n x f64}   reach[0..5]
//                v2-3:  6 x {int32 n; n x f32}   reach[0..5]
//                v4+:   uint8 fill0, uint8 fill1;
//                       unless fill0: int32 n; n x int16 (reach[0] x 150)
//                       unless fill1: int32 n; n x int16 (reach[1] x 150)
//                then uint8 frozen, uint64 solvedCards
//              when f < 0 or v < 4: the primary storage's block, then the
//              second storage's block (each when present; the storage's
//              own Save/Load format)
//            v4+ only:
//            pass 2: per record of pass 1: 4 x int32, the counts of reach[2..5]
//            pass 3 (only when headerFlag is false): save-decompressor block;
//              per record, per reach[2..5]: one int32 row of its count,
//              zigzag of round(x * 100)
//            pass 4 (only when f >= 0): save-decompressor block; per node in
//              index order whose street is below f and which has a primary
//              storage: a flop node one node-strategy block (runout -1), a
//              turn node one per turn runout of the runout tree; a block is,
//              per action but the last, one uint16 row over the runout's
//              hands: the strategy in thousandths (the last action gets
//              1000 - the sum, at least 0)
//          tree-info block                            v7+, last in the file:
//            int32 line count; per line int32 length and the bytes
//
// Save-decompressor block: v6+ a uint8 selector (0 slow form, else fast
// form); v4-5 always the slow form. Fast form: per row of count >= 1 an int16
// length L and L bytes of the 32-value block codec (L <= 8192 for int32 rows,
// 4096 for uint16 rows). Slow form: 24 x {int64 length; bytes}, one
// compressed array stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>


constexpr char kTreeFileMagic[4] = {'Z', 'K', '4', ':'};
constexpr int32_t kTreeFileVersion = 11;
constexpr int32_t kOldestTreeFileVersion = 1;

// Largest hand count of any runout.
constexpr int32_t kMaxHands = 1326;

// The settings block as read from a file.
struct TreeSettingsBlock {
  int32_t flags = 0;
  int32_t firstForgottenStreet = -1;
  int32_t cachedIteration = -1;
  double cachedResults[6] = {0, 0, 0, 0, 0, 0};  // in GameTree order
  float rakeFraction = 0.0f;
  float rakeCap = 0.0f;
};

// "2c Qs": the cards of a mask in ascending card index, blank-separated.
std::string CardMaskToText(uint64_t mask);
