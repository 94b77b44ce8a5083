// Fuzz target: show_metadata and load_tree on the bytes of a tree file.
//
// Input: the whole file. It is written to a scratch file, shown with
// `show_metadata <file>` (its own reader of the header and of the info block
// in the file's tail) and loaded through the dispatcher (`load_tree <file>`),
// so every failure takes the path a user sees: an error line. A file that loads is then queried the way a front end
// does right after loading (node, lines, strategy, range, results), since a
// file can pass the loader's checks and still hold a tree the queries trip
// over; then the tree is freed for the next input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/output.h"
#include "fuzz_support.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "shell/commands.h"
#include "shell/solver_commands.h"
#include "solver/game_tree.h"
#include "solver/library_init.h"
#include "solver/solver_settings.h"

namespace {

std::string treeFile;

void Run(const std::string& line) {
  ExecuteCommand(SplitCommandLine(line));
  EndCommandOutput();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    FuzzStartLibrary();
    SetThreadCount(2);
    treeFile = FuzzScratchFolder("load_tree") + "/input.tree";
    return true;
  }();
  (void)ready;
  FILE* file = fopen(treeFile.c_str(), "wb");
  if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) abort();
  Run("show_metadata " + treeFile);
  Run("load_tree " + treeFile);
  if (gameTree) {
    for (const char* query : {"show_tree_params", "show_node r", "show_children r", "show_all_lines",
                              "show_strategy r", "show_range OOP", "show_range IP", "calc_results",
                              "show_tree_info"})
      Run(query);
  }
  Run("free_tree");
  return 0;
}
