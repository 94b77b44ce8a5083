// Server mode: one TCP client at a time sends command lines as frames and
// gets the collected output of each back as the reply; solver messages are
// pushed to it as Message frames; a File frame's content lands in the upload
// file. The server runs every command a client sends: trusted networks only.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/frames.h"
#include "remote/worker_lists.h"

class CommandServer {
 public:
  // Binds 0.0.0.0:port (address reuse, backlog 128) and prints the
  // "Listening to" line. Raises asio::system_error when that fails.
  CommandServer(int port, const std::string& uploadPath);

  // Blocks until the next request, accepting a client first when none is
  // connected. An empty text means the client has gone (or sent an empty line).
  PeerMessage Receive();
  // One frame to the client under the send mutex: a File frame when a
  // download is pending, a Blob frame when a payload is given, else a text
  // frame of the type. Nothing is sent without a client; write errors are
  // left for the next read to find.
  void SendFrame(uint8_t type, const std::string& text, const std::vector<uint8_t>* payload);
  void SetPendingDownload(const std::string& path, bool deleteAfterDownload);
  const std::string& UploadPath() const { return uploadPath; }
  int UploadError() const { return uploadError; }
  uint16_t Port() const { return port; }
  // Counts the connections accepted so far: the number of the client being
  // served (0 before the first).
  uint64_t ClientNumber() const { return clientNumber; }

 private:
  void DropClientLocked();

  asio::io_context ioService;
  asio::ip::tcp::acceptor acceptor;
  // Replaced and deleted only by the thread that reads (Receive), under the
  // send mutex; senders on other threads only shut it down.
  std::unique_ptr<asio::ip::tcp::socket> client;
  std::mutex sendMutex;
  std::string pendingDownload;
  std::string uploadPath;
  // What the last File frame's upload came to (ReceiveFile's result): 0 when
  // the upload file holds its content. Written and read only by the thread
  // that reads requests and executes them.
  int uploadError = 0;
  bool deleteAfterDownload = false;
  uint16_t port;
  // Written and read only by the thread that reads requests.
  uint64_t clientNumber = 0;
};

// The payloads of the request being executed and of its reply.
extern std::vector<uint8_t> requestBlob;
extern std::vector<uint8_t> replyBlob;

// Creates the one server of the process. Raises asio::system_error (a
// std::system_error) when the port cannot be opened or bound.
CommandServer* StartServer(int port, const std::string& uploadPath);
PeerMessage ServerReceive(CommandServer* server);
void SendReply(CommandServer* server, const std::string& text, const std::vector<uint8_t>* payload);
void SendAsyncMessage(CommandServer* server, const std::string& text);
void SetPendingDownload(CommandServer* server, const std::string& path, bool deleteAfterDownload);

// A solver message to the connected client, if a server runs and a client is
// connected; callable from any thread.
void PushSolverMessage(const std::string& text);

// The number of the connection whose request is being executed (each
// accepted connection has its own, counting from 1); 0 outside server mode.
// Only the thread that reads requests and executes them may ask.
uint64_t ServedClientNumber();

// For load_tree: true in server mode, where trees are read from the upload
// file; its path; and its removal once the tree has been read.
bool ServerModeActive();
std::string UploadFilePath();
void RemoveUploadFile();
// The errno of the last upload that could not be written whole (its partial
// file is gone), 0 when it was written or none came.
int UploadError();

// Replaces control characters (other than those in keep) by '?', for
// echoing peer text on the server's console.
std::string EscapeControlCharacters(const std::string& text, const char* keep = "");
