// A coordinator's connection to one worker (an instance in server mode):
// the socket, a receiver thread that reads every frame the worker sends, and
// the requests: one request to one worker, or the same request to all.
//
// A request is a command line, with or without a binary payload (Command or
// Blob frame); its result is the worker's reply text and payload. Replies
// pair with requests by order, so each connection carries at most one
// outstanding request: a requester takes the connection (the busy flag)
// before writing and gives it back after taking its reply. Frames that are
// not replies (Message frames pushed during a solve) go to the message
// callback and do not end the wait.
//
// A request to all workers gives each connection back as soon as that
// worker's reply has come, so one worker that does not answer holds up only
// its own connection: a request to another worker goes out at once.
//
// Lock order: the turn of a request to all (requestAllMutex), then the
// connections in list order. The receiver thread holds only its own
// connection's mutex, and only to store a reply; it calls the message
// callback without it, and tells the waiters of a request to all (the reply
// event, under its own mutex) after it.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/frames.h"

// A request could not be completed because the connection to the worker is
// lost: the request could not be written, or the connection closed while it
// waited. Deliberately not a std::runtime_error; it carries no text of its own.
class disconnected_exception : public std::exception {
 public:
  const char* what() const noexcept override { return "worker disconnected"; }
};

using WorkerMessageCallback = void (*)(const char* text);

// What a coordinator accepts from a worker. Replies are command output or
// pass results; a worker that announces more is dropped as lost.
extern const FrameLimits workerFrameLimits;

class RemoteClient {
 public:
  RemoteClient() = default;
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Resolves host and port (address-configured families only), tries the
  // endpoints in order and starts the receiver thread. False, silently, when
  // nothing can be reached.
  bool Connect(const std::string& host, const std::string& portText, WorkerMessageCallback callback);
  // Shuts the socket down and closes it, waits for the receiver thread and
  // deletes the socket. A failure to close is written to standard error.
  void Disconnect();
  bool HasSocket() const { return socket != nullptr; }
  // The worker's address and port as connected ("127.0.0.1:5251"), taken
  // when the connection was made: two connections with the same text reach
  // the same worker process. Empty before a successful Connect.
  const std::string& PeerAddress() const { return peerAddress; }

 private:
  friend PeerMessage RequestOne(RemoteClient* client, const std::string& text, const std::string& replyFilePath,
                                const std::vector<uint8_t>* payload);
  friend std::vector<PeerMessage> RequestAll(const std::vector<RemoteClient*>& clients, const std::string& text,
                                             const std::vector<uint8_t>* payload);
  friend std::string SendFileToWorker(RemoteClient* client, const std::string& text, const std::string& filePath);
  friend bool RequestWorkerBefore(RemoteClient* client, const std::string& text,
                                  std::chrono::steady_clock::time_point deadline, PeerMessage& result,
                                  const std::vector<uint8_t>* payload);
  friend bool RequestAllBefore(const std::vector<RemoteClient*>& clients, const std::string& text,
                               const std::vector<uint8_t>* payload,
                               const std::chrono::steady_clock::time_point* deadline,
                               std::vector<PeerMessage>& results);

  void ReceiveLoop();
  // Gives back the first `taken` connections of a request to all that are
  // not `done` (given back already); a request among the first `written`
  // whose reply has not come yet leaves that reply to be dropped by the
  // receiver thread.
  static void ReleaseAll(const std::vector<RemoteClient*>& clients, size_t taken, size_t written,
                         const std::vector<char>& done);
  // Waits for the connection to be free and takes it; throws
  // disconnected_exception (and takes nothing) when it is closed. With a
  // deadline it also waits until the replies of abandoned requests have
  // come (so that a worker that does not answer is never sent one request
  // after another), and gives up when the deadline passes first: false,
  // nothing taken.
  bool Acquire(std::unique_lock<std::mutex>& lock,
               const std::chrono::steady_clock::time_point* deadline = nullptr);
  void Release(std::unique_lock<std::mutex>& lock);
  // Waits until the reply has arrived; throws when the connection closed
  // first. With a deadline: false when it passes first (the reply may still
  // come, and is then dropped by the receiver thread).
  bool AwaitReply(std::unique_lock<std::mutex>& lock,
                  const std::chrono::steady_clock::time_point* deadline = nullptr);
  // One request on this connection, the body of RequestOne and
  // RequestWorkerBefore: false when the deadline (if any) passed first.
  bool Request(const std::string& text, const std::string& replyFilePath, const std::vector<uint8_t>* payload,
               const std::chrono::steady_clock::time_point* deadline, PeerMessage& result);
  // Writes a Command frame (no payload) or a Blob frame; false on failure.
  bool WriteRequest(const std::string& text, const std::vector<uint8_t>* payload);

  asio::io_context ioService;
  std::unique_ptr<asio::ip::tcp::socket> socket;
  std::mutex mutex;
  std::condition_variable condition;
  std::thread receiver;
  std::string replyText;
  WorkerMessageCallback messageCallback = nullptr;
  std::string replyFilePath;
  std::vector<uint8_t>* payloadSlot = nullptr;
  std::string peerAddress;
  // Request state, under the mutex.
  bool busy = false;          // a requester holds the connection
  bool replyArrived = false;  // the reply of the outstanding request is stored
  bool closed = false;        // the receiver thread has ended; stays set
  int32_t repliesToDiscard = 0;  // replies of abandoned requests still to come
};

// Connects to host:port; null (and nothing printed) when that fails.
RemoteClient* ConnectWorker(const std::string& host, int port, WorkerMessageCallback callback);
// Disconnects when connected, then deletes the connection.
void DestroyRemoteClient(RemoteClient* client);

PeerMessage RequestOne(RemoteClient* client, const std::string& text, const std::string& replyFilePath,
                       const std::vector<uint8_t>* payload);
std::vector<PeerMessage> RequestAll(const std::vector<RemoteClient*>& clients, const std::string& text,
                                    const std::vector<uint8_t>* payload);

// One request to one worker; with a payload (also an empty one) as a Blob
// frame, otherwise as a Command frame.
PeerMessage RequestWorker(RemoteClient* client, const std::string& text, const std::string& replyFilePath,
                          const std::vector<uint8_t>* payload);
// The same request to every client, all written before the first wait; one
// result per client in list order, returned when every client has replied.
// Raises disconnected_exception when any worker is lost; no reply of the
// request is then left behind for a later request on any connection.
std::vector<PeerMessage> RequestAllWorkers(const std::vector<RemoteClient*>& clients, const std::string& text,
                                           const std::vector<uint8_t>* payload);
// RequestWorker that gives up at the deadline: false when the connection
// was not free, or no reply had come, by then. A worker that accepted the
// connection may still be serving another client, and answers only once
// that client has gone; a connection may be held by another requester
// (a solve's pass) waiting for a worker that does not answer. The reply of
// a request given up on is dropped when it comes. A lost worker raises
// disconnected_exception.
bool RequestWorkerBefore(RemoteClient* client, const std::string& text, std::chrono::steady_clock::time_point deadline,
                         PeerMessage& result, const std::vector<uint8_t>* payload = nullptr);
// RequestAllWorkers that gives up at the deadline: false when another
// request to all, a connection or a reply was still awaited then; every
// connection is given back and the replies still to come are dropped. A
// lost worker raises disconnected_exception.
bool RequestAllWorkersBefore(const std::vector<RemoteClient*>& clients, const std::string& text,
                             const std::vector<uint8_t>* payload, std::chrono::steady_clock::time_point deadline,
                             std::vector<PeerMessage>& results);
// Sends a File frame with the file's content and the text; returns the reply text.
std::string SendFileToWorker(RemoteClient* client, const std::string& text, const std::string& filePath);
// The first error line of a worker's reply after its "ERROR: " mark, made
// safe for the console; empty when the reply holds no error line.
std::string WorkerErrorText(const std::string& reply);
