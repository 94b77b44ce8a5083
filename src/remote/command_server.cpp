#include "remote/command_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/output.h"

std::vector<uint8_t> requestBlob;
std::vector<uint8_t> replyBlob;

// The server created by StartServer; null in console mode.
static std::atomic<CommandServer*> activeServer{nullptr};

CommandServer::CommandServer(int port, const std::string& uploadPath)
    : acceptor(ioService), uploadPath(uploadPath), port(static_cast<uint16_t>(port)) {
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), this->port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(128);
  this->port = acceptor.local_endpoint().port();  // the port given, or the one chosen for port 0
  LockedPrintf("Listening to %s:%d\n", acceptor.local_endpoint().address().to_string().c_str(), this->port);
}

void CommandServer::DropClientLocked() {
  if (!client) return;
  asio::error_code ignored;
  client->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  client->close(ignored);
  client.reset();
}

PeerMessage CommandServer::Receive() {
  try {
    // Accept when no client is connected; senders see the new client
    // only once it is installed under the mutex.
    if (!client) {
      auto accepted = std::make_unique<asio::ip::tcp::socket>(ioService);
      acceptor.accept(*accepted);
      asio::ip::tcp::endpoint peer = accepted->remote_endpoint();
      LockedPrintf("%s:%d connected\n", peer.address().to_string().c_str(), peer.port());
      std::lock_guard<std::mutex> lock(sendMutex);
      client = std::move(accepted);
      ++clientNumber;
    }
    // Every frame is a request, whatever its type.
    uint8_t type = 0;
    std::string text;
    std::vector<uint8_t> payload;
    if (ReceiveFrame(*client, type, text, uploadPath, payload, serverFrameLimits, &uploadError))
      return PeerMessage(std::move(text), std::move(payload));
  } catch (const std::exception&) {
    // Any failure of the connection counts as the client leaving.
  }
  LockedPrintf("client disconnected\n");
  std::lock_guard<std::mutex> lock(sendMutex);
  DropClientLocked();
  return PeerMessage();
}

void CommandServer::SendFrame(uint8_t type, const std::string& text, const std::vector<uint8_t>* payload) {
  std::lock_guard<std::mutex> lock(sendMutex);
  if (!client || !client->is_open()) return;
  try {
    bool ok = true;
    if (!pendingDownload.empty()) {
      ok = SendFileFrame(*client, pendingDownload, text);
      if (deleteAfterDownload) remove(pendingDownload.c_str());
      pendingDownload.clear();
    } else if (!payload) {
      SendTextFrame(*client, type, text);
    } else {
      SendBlobFrame(*client, *payload, text);
    }
    // A File frame cut short leaves the peer out of step: give the connection up.
    if (!ok) throw std::runtime_error("file download failed");
  } catch (const std::exception& error) {
    fprintf(stderr, "%s\n", error.what());
    fflush(stderr);
    // The reading thread may be blocked on this socket: shut it down so that
    // read fails and the reader drops the client itself.
    asio::error_code ignored;
    client->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
}

void CommandServer::SetPendingDownload(const std::string& path, bool deleteAfter) {
  std::lock_guard<std::mutex> lock(sendMutex);
  pendingDownload = path;
  deleteAfterDownload = deleteAfter;
}

CommandServer* StartServer(int port, const std::string& uploadPath) {
  CommandServer* server = new CommandServer(port, uploadPath);
  activeServer.store(server);
  return server;
}

PeerMessage ServerReceive(CommandServer* server) { return server->Receive(); }

void SendReply(CommandServer* server, const std::string& text, const std::vector<uint8_t>* payload) {
  server->SendFrame(frameReply, text, payload);
}

void SendAsyncMessage(CommandServer* server, const std::string& text) {
  server->SendFrame(frameMessage, text, nullptr);
}

void SetPendingDownload(CommandServer* server, const std::string& path, bool deleteAfterDownload) {
  server->SetPendingDownload(path, deleteAfterDownload);
}

void PushSolverMessage(const std::string& text) {
  if (CommandServer* server = activeServer.load()) SendAsyncMessage(server, text);
}

bool ServerModeActive() { return activeServer.load() != nullptr; }

uint64_t ServedClientNumber() {
  CommandServer* server = activeServer.load();
  return server ? server->ClientNumber() : 0;
}

std::string UploadFilePath() {
  CommandServer* server = activeServer.load();
  return server ? server->UploadPath() : std::string();
}

int UploadError() {
  CommandServer* server = activeServer.load();
  return server ? server->UploadError() : 0;
}

void RemoveUploadFile() {
  CommandServer* server = activeServer.load();
  if (server) unlink(server->UploadPath().c_str());
}

std::string EscapeControlCharacters(const std::string& text, const char* keep) {
  std::string result = text;
  for (char& c : result) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte == 0x7f) && !(byte != 0 && strchr(keep, c))) c = '?';
  }
  return result;
}
