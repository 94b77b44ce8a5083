// show_metadata: the spot and the metadata lines of a tree file, printed as
// a root-node listing without loading the tree. Reads the header of a
// version-11 file (tree_file_format.h) and the tree-info block, found by
// searching the last 8192 bytes of the file for the first "#Type#" (the
// block's line count and first line length are the 8 bytes before it).
//
// Output:
//   r
//   ROOT
//   <flop cards> [<turn>] [<river>] 
//   <pot0> <pot1> <pot2> 
//   1 children
//   flags: INCOMPLETE_TREE ISOMORPHISM_ON 
//   (empty line)
//   <effective stack from "#EffectiveStacks#<n>", else 0>
//   <IP range, 1326 x %g in display order> 
//   <OOP range the same way> 
//   <each metadata line on its own line>
#pragma once

#include <string>

// Frees the current tree and line tree, then prints the view of the file at
// path. The caller has checked for a running solve and for server mode, and
// prints the ok line after.
void ShowMetadataFile(const std::string& path);
