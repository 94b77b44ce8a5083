// A coordinator's side of load_tree: the tree file goes to every worker as
// the upload of a load_tree request (a File frame whose text is the command
// line), so each worker rebuilds the same tree and plans the same work split
// as the coordinator.
//
// The workers get the file one after the other, each load awaited before the
// next upload starts: workers on one machine may share a working directory,
// and with it the one upload file, which a worker removes only once its load
// is done.
#pragma once

#include <cstdint>
#include <string>

// Command error when the file at path is larger than a worker accepts in one
// File frame (limit, the content cap of a server). Nothing is sent; a path
// that cannot be inspected passes, so its load reports the cause.
void RefuseOversizedUpload(const std::string& path, uint64_t limit);

// Sends the file to each connected worker in list order with a load_tree
// request and checks the reply. Empty when every worker loaded it; otherwise
// the first failure as "worker <index>: <cause>" (the worker's error text
// without its "ERROR: load_tree" prefix, or the lost connection), and the
// workers after it get nothing.
std::string UploadTreeToWorkers(const std::string& path);

// Asks every worker still reachable to free its tree and clear its betting
// lines, so no worker keeps a tree or lines the coordinator no longer has.
// Replies and lost workers are ignored.
void ClearWorkerTrees();
