#include "remote/remote_client.h"

#include <cstdio>

#include "remote/command_server.h"

const FrameLimits workerFrameLimits = {
    uint64_t(64) << 20,   // reply and message texts
    uint64_t(4) << 30,    // Blob payloads (pass results, worker data)
    uint64_t(256) << 30,  // File content, streamed to disk
    uint64_t(64) << 20,   // trailing text of File and Blob frames
};

// One request to all workers at a time: each takes the turn for its whole
// duration. The turn is a flag under requestAllMutex (held only to change
// it), so that a requester with a deadline can give up waiting for it.
static std::mutex requestAllMutex;
static std::condition_variable requestAllFree;
static bool requestAllBusy = false;  // under requestAllMutex

namespace {

struct RequestAllTurn {
  bool taken = false;
  // False when the deadline (if any) passed before the turn came.
  bool Take(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(requestAllMutex);
    const auto free = [] { return !requestAllBusy; };
    if (!deadline) {
      requestAllFree.wait(lock, free);
    } else if (!requestAllFree.wait_until(lock, *deadline, free)) {
      return false;
    }
    requestAllBusy = true;
    taken = true;
    return true;
  }
  ~RequestAllTurn() {
    if (!taken) return;
    {
      std::lock_guard<std::mutex> lock(requestAllMutex);
      requestAllBusy = false;
    }
    requestAllFree.notify_all();
  }
};

}  // namespace

// The reply event: counts the replies stored and the connections closed on
// every connection, so that a request to all can wait for whichever of its
// workers answers next.
static std::mutex replyEventMutex;
static std::condition_variable replyEvent;
static uint64_t replyEvents = 0;  // under replyEventMutex

static uint64_t ReplyEventsSeen() {
  std::lock_guard<std::mutex> lock(replyEventMutex);
  return replyEvents;
}

static void SignalReplyEvent() {
  {
    std::lock_guard<std::mutex> lock(replyEventMutex);
    ++replyEvents;
  }
  replyEvent.notify_all();
}

// Waits until the reply event has moved on from `seen`; false when the
// deadline (if any) passed first.
static bool AwaitReplyEvent(uint64_t seen, const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock<std::mutex> lock(replyEventMutex);
  const auto moved = [seen] { return replyEvents != seen; };
  if (!deadline) {
    replyEvent.wait(lock, moved);
    return true;
  }
  return replyEvent.wait_until(lock, *deadline, moved);
}

RemoteClient::~RemoteClient() {
  if (socket) Disconnect();
  if (receiver.joinable()) receiver.join();
}

bool RemoteClient::Connect(const std::string& host, const std::string& portText, WorkerMessageCallback callback) {
  messageCallback = callback;
  peerAddress.clear();
  if (socket) Disconnect();
  if (receiver.joinable()) receiver.join();
  try {
    asio::ip::tcp::resolver resolver(ioService);
    asio::error_code error;
    auto endpoints = resolver.resolve(host, portText, asio::ip::tcp::resolver::address_configured, error);
    // A machine with nothing but loopback configured reports no family as
    // configured; numeric loopback addresses must still work there.
    if (error || endpoints.empty()) endpoints = resolver.resolve(host, portText, error);
    if (error || endpoints.empty()) return false;
    socket = std::make_unique<asio::ip::tcp::socket>(ioService);
    asio::connect(*socket, endpoints, error);
    if (error) {
      socket.reset();
      return false;
    }
    socket->set_option(asio::ip::tcp::no_delay(true), error);
    const asio::ip::tcp::endpoint peer = socket->remote_endpoint(error);
    peerAddress = error ? std::string() : peer.address().to_string() + ":" + std::to_string(peer.port());
  } catch (const std::exception&) {
    socket.reset();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    busy = false;
    replyArrived = false;
    closed = false;
    repliesToDiscard = 0;
    payloadSlot = nullptr;
    replyFilePath.clear();
  }
  try {
    receiver = std::thread(&RemoteClient::ReceiveLoop, this);
  } catch (const std::exception&) {
    socket.reset();
    return false;
  }
  return true;
}

void RemoteClient::Disconnect() {
  if (!socket) return;
  asio::error_code error;
  // Shutting down makes a read blocked in the receiver thread return.
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, error);
  if (receiver.joinable()) receiver.join();
  socket->close(error);
  if (error) fprintf(stderr, "%s\n", error.message().c_str());
  socket.reset();
}

void RemoteClient::ReceiveLoop() {
  for (;;) {
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex);
      path = replyFilePath;
    }
    uint8_t type = 0;
    std::string text;
    std::vector<uint8_t> payload;
    bool received = false;
    try {
      received = ReceiveFrame(*socket, type, text, path, payload, workerFrameLimits);
    } catch (...) {
      received = false;  // a read error or an unreadable frame: the worker is lost
    }
    if (!received) break;
    if (type == frameReply || type == frameFile || type == frameBlob) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (repliesToDiscard > 0) {
          --repliesToDiscard;  // the reply of an abandoned request
          condition.notify_all();  // a requester with a deadline may wait for none to be left
          continue;
        }
        if (!busy || replyArrived) continue;  // nobody asked for it
        if (type != frameReply) replyFilePath.clear();
        replyText = std::move(text);
        if (type == frameBlob && payloadSlot) {
          *payloadSlot = std::move(payload);
          payloadSlot = nullptr;
        }
        replyArrived = true;
        condition.notify_all();
      }
      SignalReplyEvent();
    } else if (messageCallback) {
      messageCallback(text.c_str());
    }
  }
  // The socket stays open for Disconnect to close; shutting it down here
  // makes every later write fail at once.
  asio::error_code ignored;
  socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    condition.notify_all();
  }
  SignalReplyEvent();
}

bool RemoteClient::Acquire(std::unique_lock<std::mutex>& lock,
                           const std::chrono::steady_clock::time_point* deadline) {
  if (!deadline) {
    condition.wait(lock, [this] { return !busy || closed; });
  } else if (!condition.wait_until(lock, *deadline, [this] { return (!busy && repliesToDiscard == 0) || closed; })) {
    return false;
  }
  if (closed || !socket) throw disconnected_exception();
  busy = true;
  replyArrived = false;
  return true;
}

void RemoteClient::Release(std::unique_lock<std::mutex>& lock) {
  (void)lock;
  payloadSlot = nullptr;
  replyFilePath.clear();
  busy = false;
  condition.notify_all();
}

bool RemoteClient::AwaitReply(std::unique_lock<std::mutex>& lock,
                              const std::chrono::steady_clock::time_point* deadline) {
  const auto ended = [this] { return replyArrived || closed; };
  if (!deadline) {
    condition.wait(lock, ended);
  } else if (!condition.wait_until(lock, *deadline, ended)) {
    // The reply may still come; it must not be taken for the next request's.
    ++repliesToDiscard;
    return false;
  }
  if (!replyArrived) throw disconnected_exception();
  return true;
}

bool RemoteClient::WriteRequest(const std::string& text, const std::vector<uint8_t>* payload) {
  bool ok;
  if (payload) {
    ok = SendBlobFrame(*socket, *payload, text);
  } else {
    ok = !SendTextFrame(*socket, frameCommand, text);
  }
  if (!ok) {
    // A frame cut short leaves the stream out of step: the connection is lost.
    asio::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  return ok;
}

RemoteClient* ConnectWorker(const std::string& host, int port, WorkerMessageCallback callback) {
  auto* client = new RemoteClient;
  char portText[16];
  snprintf(portText, sizeof portText, "%d", port);
  if (!client->Connect(host, portText, callback)) {
    delete client;
    return nullptr;
  }
  return client;
}

void DestroyRemoteClient(RemoteClient* client) {
  if (!client) return;
  if (client->HasSocket()) client->Disconnect();
  delete client;
}

bool RemoteClient::Request(const std::string& text, const std::string& replyFilePath,
                           const std::vector<uint8_t>* payload, const std::chrono::steady_clock::time_point* deadline,
                           PeerMessage& result) {
  std::unique_lock<std::mutex> lock(mutex);
  // Wait for the connection.
  if (!Acquire(lock, deadline)) return false;
  // Where the reply goes.
  this->replyFilePath = replyFilePath;
  payloadSlot = &result.payload;
  // Only the holder of the connection writes to it.
  lock.unlock();
  bool written = WriteRequest(text, payload);
  lock.lock();
  bool answered;
  try {
    if (!written) throw disconnected_exception();
    answered = AwaitReply(lock, deadline);
  } catch (...) {
    Release(lock);
    throw;
  }
  // Take the reply and hand the connection on.
  if (answered) result.text = replyText;
  Release(lock);
  return answered;
}

PeerMessage RequestOne(RemoteClient* client, const std::string& text, const std::string& replyFilePath,
                       const std::vector<uint8_t>* payload) {
  if (!client) throw disconnected_exception();
  PeerMessage result;
  client->Request(text, replyFilePath, payload, nullptr, result);
  return result;
}

bool RequestWorkerBefore(RemoteClient* client, const std::string& text, std::chrono::steady_clock::time_point deadline,
                         PeerMessage& result, const std::vector<uint8_t>* payload) {
  if (!client) throw disconnected_exception();
  return client->Request(text, "", payload, &deadline, result);
}

void RemoteClient::ReleaseAll(const std::vector<RemoteClient*>& clients, size_t taken, size_t written,
                              const std::vector<char>& done) {
  for (size_t i = 0; i < taken; ++i) {
    if (done[i]) continue;
    RemoteClient* client = clients[i];
    std::unique_lock<std::mutex> lock(client->mutex);
    if (i < written && !client->replyArrived && !client->closed) ++client->repliesToDiscard;
    client->Release(lock);
  }
}

bool RequestAllBefore(const std::vector<RemoteClient*>& clients, const std::string& text,
                      const std::vector<uint8_t>* payload, const std::chrono::steady_clock::time_point* deadline,
                      std::vector<PeerMessage>& results) {
  results.assign(clients.size(), PeerMessage());
  if (clients.empty()) return true;
  for (RemoteClient* client : clients)
    if (!client) throw disconnected_exception();
  // One request to all workers at a time.
  RequestAllTurn turn;
  if (!turn.Take(deadline)) return false;
  // done[i]: connection i has been given back (its reply taken).
  std::vector<char> done(clients.size(), 0);
  // Take every connection.
  size_t taken = 0;
  try {
    for (; taken < clients.size(); ++taken) {
      std::unique_lock<std::mutex> lock(clients[taken]->mutex);
      if (!clients[taken]->Acquire(lock, deadline)) {
        RemoteClient::ReleaseAll(clients, taken, 0, done);
        return false;
      }
    }
  } catch (...) {
    RemoteClient::ReleaseAll(clients, taken, 0, done);
    throw;
  }
  // Every request goes out before the first wait.
  size_t written = 0;
  for (; written < clients.size(); ++written) {
    RemoteClient* client = clients[written];
    {
      std::lock_guard<std::mutex> lock(client->mutex);
      client->payloadSlot = &results[written].payload;
    }
    if (!client->WriteRequest(text, payload)) {
      RemoteClient::ReleaseAll(clients, taken, written, done);
      throw disconnected_exception();
    }
  }
  // Take each reply as it comes, in any order, and give that connection back
  // at once. The event count is read before each look at the connections,
  // so a reply that comes during the look ends the next wait.
  size_t left = clients.size();
  while (left > 0) {
    const uint64_t seen = ReplyEventsSeen();
    bool lost = false;
    for (size_t i = 0; i < clients.size() && !lost; ++i) {
      if (done[i]) continue;
      RemoteClient* client = clients[i];
      std::unique_lock<std::mutex> lock(client->mutex);
      if (client->replyArrived) {
        results[i].text = client->replyText;
        client->Release(lock);
        done[i] = 1;
        --left;
      } else if (client->closed) {
        lost = true;
      }
    }
    if (lost) {
      RemoteClient::ReleaseAll(clients, taken, written, done);
      throw disconnected_exception();
    }
    if (left > 0 && !AwaitReplyEvent(seen, deadline)) {
      RemoteClient::ReleaseAll(clients, taken, written, done);
      return false;
    }
  }
  return true;
}

std::vector<PeerMessage> RequestAll(const std::vector<RemoteClient*>& clients, const std::string& text,
                                    const std::vector<uint8_t>* payload) {
  std::vector<PeerMessage> results;
  RequestAllBefore(clients, text, payload, nullptr, results);
  return results;
}

PeerMessage RequestWorker(RemoteClient* client, const std::string& text, const std::string& replyFilePath,
                          const std::vector<uint8_t>* payload) {
  return RequestOne(client, text, replyFilePath, payload);
}

std::vector<PeerMessage> RequestAllWorkers(const std::vector<RemoteClient*>& clients, const std::string& text,
                                           const std::vector<uint8_t>* payload) {
  return RequestAll(clients, text, payload);
}

bool RequestAllWorkersBefore(const std::vector<RemoteClient*>& clients, const std::string& text,
                             const std::vector<uint8_t>* payload, std::chrono::steady_clock::time_point deadline,
                             std::vector<PeerMessage>& results) {
  return RequestAllBefore(clients, text, payload, &deadline, results);
}

std::string SendFileToWorker(RemoteClient* client, const std::string& text, const std::string& filePath) {
  if (!client) throw disconnected_exception();
  std::unique_lock<std::mutex> lock(client->mutex);
  client->Acquire(lock);
  lock.unlock();
  bool written = SendFileFrame(*client->socket, filePath, text);
  if (!written) {
    asio::error_code ignored;
    client->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
  lock.lock();
  try {
    if (!written) throw disconnected_exception();
    client->AwaitReply(lock);
  } catch (...) {
    client->Release(lock);
    throw;
  }
  std::string reply = client->replyText;
  client->Release(lock);
  return reply;
}

std::string WorkerErrorText(const std::string& reply) {
  const std::string mark = "ERROR: ";
  size_t at = reply.rfind(mark, 0) == 0 ? 0 : reply.find("\n" + mark);
  if (at == std::string::npos) return "";
  if (reply[at] == '\n') ++at;
  const size_t begin = at + mark.size();
  return EscapeControlCharacters(reply.substr(begin, reply.find('\n', begin) - begin));
}
