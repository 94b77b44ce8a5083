#include "shell/tree_file_commands.h"

#include "game/lines.h"
#include "query/worker_share.h"
#include "remote/command_server.h"
#include "remote/tree_upload.h"
#include "shell/loops.h"
#include "solver/compression_levels.h"
#include "solver/game_tree.h"
#include "solver/tree_builder.h"
#include "treefile/metadata_view.h"
#include "treefile/tree_loader.h"
#include "treefile/tree_writer.h"

namespace {

// A coordinator loads the file itself first, which checks it, then has every
// worker load the same file (it is not forwarded as a line: a worker reads
// only the upload). Both sides plan the work split as the tree is built, so
// the next go continues the loaded solve.
//
// A failed load anywhere leaves no tree and no betting lines on the
// coordinator, and the workers are asked to drop theirs too, so no process
// keeps half of a distributed tree and lines added next start from nothing
// everywhere (the board, pot and ranges read so far stay, as after a failed
// load on one instance). A file too large to upload, a missing file and one
// that is not a tree file are refused before anything changes or is sent.
void LoadTreeOnCoordinator(const std::string& path) {
  RefuseOversizedUpload(path, serverFrameLimits.maxFile);
  std::unique_ptr<BinaryReader> reader = OpenTreeFile(path);
  try {
    LoadOpenedTreeFile(*reader);
    reader.reset();
    // A tree with forgotten streets is held here, as a coordinator's tree is
    // once a street of it is forgotten: it is re-solved here, and the
    // workers keep no copy.
    if (gameTree->flags & INCOMPLETE_TREE) {
      gameTree->onWorkers = false;
      ClearWorkerTrees();
      return;
    }
    const std::string failure = UploadTreeToWorkers(path);
    if (!failure.empty()) ThrowCommandError("the workers could not load the tree (" + failure + ")");
  } catch (...) {
    FreeTree();
    ClearLineTree();
    ClearWorkerTrees();
    throw;
  }
}

}  // namespace

void LoadTreeCommand(const Tokens& tokens) {
  RequireSolverIdle();
  if (WorkersConnected()) {
    LoadTreeOnCoordinator(tokens[1]);
    PrintOk(tokens);
    return;
  }
  // In server mode the tree comes as an uploaded file.
  const bool server = ServerModeActive();
  const std::string path = server ? UploadFilePath() : tokens[1];
  // An upload that could not be written was removed: name the cause rather
  // than the missing file.
  if (server && UploadError() != 0)
    ThrowCommandError("can't write upload file (errno " + std::to_string(UploadError()) + ")");
  LoadTreeFile(path);
  if (server) RemoveUploadFile();
  PrintOk(tokens);
}

void DumpTreeCommand(const Tokens& tokens) {
  RequireSolverIdle();
  if (tokens.size() < 2) ThrowArgumentError(tokens);
  // A coordinator's turn and river storages were never trained; a file of
  // them would answer every later query at those nodes with untrained values.
  if (TreeOnWorkers(gameTree)) ThrowCommandError("turn and river strategies are held by the workers");
  // A worker's, outside its own turn subgames, neither.
  RefuseOnAWorker();
  DumpTreeFile(tokens[1]);
  PrintOk(tokens);
}

void ShowMetadataCommand(const Tokens& tokens) {
  RequireSolverIdle();
  if (ServerModeActive()) ThrowCommandError("remote server not supported");
  ShowMetadataFile(tokens[1]);
  PrintOk(tokens);
}
