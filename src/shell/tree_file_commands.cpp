#include "shell/tree_file_commands.h"

#include "query/worker_share.h"
#include "remote/command_server.h"
#include "shell/loops.h"
#include "solver/compression_levels.h"
#include "treefile/metadata_view.h"
#include "treefile/tree_loader.h"
#include "treefile/tree_writer.h"

void LoadTreeCommand(const Tokens& tokens) {
  RequireSolverIdle();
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
  if (WorkersConnected()) ThrowCommandError("turn and river strategies are held by the workers");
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
