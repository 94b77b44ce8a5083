// Handlers of the tree-file commands: load_tree, dump_tree, show_metadata.
// They add what belongs to the command shell and server mode (the running
// solve guard, the upload file of server mode) to the tree-file readers and
// writers of treefile/.
#pragma once

#include "base/output.h"

// load_tree <file>: in server mode the upload file is read whatever the
// argument says, and removed once the tree has been loaded.
void LoadTreeCommand(const Tokens& tokens);
// dump_tree <file> [ignored...]
void DumpTreeCommand(const Tokens& tokens);
// show_metadata <file>: refused in server mode.
void ShowMetadataCommand(const Tokens& tokens);
