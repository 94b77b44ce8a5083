#include "remote/tree_upload.h"

#include <sys/stat.h>

#include <exception>

#include "base/output.h"
#include "remote/game_fingerprint.h"
#include "remote/remote_client.h"
#include "remote/worker_lists.h"

namespace {

// The worker names the upload file itself; the argument is only echoed.
const char* const loadRequest = "load_tree upload";

// The cause in a worker's reply to the command, or empty when it holds no
// error line.
std::string ReplyFailure(const std::string& reply, const std::string& command) {
  std::string line = WorkerErrorText(reply);
  if (line.rfind(command + " ", 0) == 0) line.erase(0, command.size() + 1);
  return line;
}

}  // namespace

void RefuseOversizedUpload(const std::string& path, uint64_t limit) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > limit)
    ThrowCommandError("file too large to send to the workers (" + std::to_string(size) + " bytes, at most " +
                      std::to_string(limit) + ")");
}

std::string UploadTreeToWorkers(const std::string& path) {
  for (size_t i = 0; i < workerClients.size(); ++i) {
    std::string failure;
    try {
      failure = ReplyFailure(SendFileToWorker(workerClients[i], loadRequest, path), "load_tree");
      // The loaded tree must be this instance's game on that worker too.
      if (failure.empty())
        failure = ReplyFailure(RequestWorker(workerClients[i], "check_game " + GameFingerprint(), "", nullptr).text,
                               "check_game");
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!failure.empty()) return "worker " + std::to_string(i) + ": " + failure;
  }
  return "";
}

void ClearWorkerTrees() {
  for (RemoteClient* client : workerClients) {
    for (const char* line : {"free_tree", "clear_lines"}) {
      try {
        RequestWorker(client, line, "", nullptr);
      } catch (const std::exception&) {
        break;  // lost: the next request to it reports that
      }
    }
  }
}
