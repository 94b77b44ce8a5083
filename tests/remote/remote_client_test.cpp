// Worker connections against small in-process fake workers on loopback.
#include "remote/remote_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Socket = asio::ip::tcp::socket;

// Accepts one connection on 127.0.0.1 and runs the body on it in a thread.
class FakeWorker {
 public:
  explicit FakeWorker(std::function<void(Socket&)> body)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread = std::thread([this, body] {
      Socket socket(io);
      acceptor.accept(socket);
      body(socket);
    });
  }
  ~FakeWorker() { thread.join(); }
  int Port() { return acceptor.local_endpoint().port(); }

 private:
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

bool NextRequest(Socket& socket, std::string& text, std::vector<uint8_t>* payload = nullptr) {
  uint8_t type;
  std::vector<uint8_t> ignored;
  return ReceiveFrame(socket, type, text, "", payload ? *payload : ignored);
}

std::mutex messagesMutex;
std::vector<std::string> messages;
void RecordMessage(const char* text) {
  std::lock_guard<std::mutex> lock(messagesMutex);
  messages.push_back(text);
}

TEST(RemoteClient, NothingListeningGivesNull) {
  int port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  EXPECT_EQ(ConnectWorker("127.0.0.1", port, RecordMessage), nullptr);
  EXPECT_TRUE(RequestAllWorkers({}, "ping", nullptr).empty());
}

TEST(RemoteClient, MessagesWhileWaitingAndBlobReplies) {
  FakeWorker worker([](Socket& socket) {
    std::string text;
    std::vector<uint8_t> payload;
    ASSERT_TRUE(NextRequest(socket, text));
    EXPECT_EQ(text, "go");
    SendTextFrame(socket, frameMessage, "SOLVER: started\n");
    SendTextFrame(socket, frameReply, "go ok!\n");
    ASSERT_TRUE(NextRequest(socket, text));
    SendBlobFrame(socket, {1, 2, 3}, "get_worker_data ok!\n");
    ASSERT_TRUE(NextRequest(socket, text, &payload));
    EXPECT_EQ(payload, std::vector<uint8_t>({9}));
    SendTextFrame(socket, frameReply, "ping ok!\n");
    NextRequest(socket, text);  // until the coordinator disconnects
  });
  RemoteClient* client = ConnectWorker("127.0.0.1", worker.Port(), RecordMessage);
  ASSERT_NE(client, nullptr);
  messages.clear();
  PeerMessage reply = RequestWorker(client, "go", "", nullptr);
  EXPECT_EQ(reply.text, "go ok!\n");
  EXPECT_TRUE(reply.payload.empty());
  {
    std::lock_guard<std::mutex> lock(messagesMutex);
    EXPECT_EQ(messages, std::vector<std::string>({"SOLVER: started\n"}));
  }
  reply = RequestWorker(client, "get_worker_data", "", nullptr);
  EXPECT_EQ(reply.text, "get_worker_data ok!\n");
  EXPECT_EQ(reply.payload, std::vector<uint8_t>({1, 2, 3}));
  std::vector<uint8_t> payload = {9};
  EXPECT_EQ(RequestWorker(client, "ping", "", &payload).text, "ping ok!\n");
  DestroyRemoteClient(client);
}

TEST(RemoteClient, LostWorkerRaisesAndStaysLost) {
  FakeWorker worker([](Socket& socket) {
    std::string text;
    NextRequest(socket, text);
    socket.close();
  });
  RemoteClient* client = ConnectWorker("127.0.0.1", worker.Port(), RecordMessage);
  ASSERT_NE(client, nullptr);
  EXPECT_THROW(RequestWorker(client, "go", "", nullptr), disconnected_exception);
  EXPECT_THROW(RequestWorker(client, "go", "", nullptr), disconnected_exception);
  EXPECT_THROW(RequestAllWorkers({client}, "go", nullptr), disconnected_exception);
  DestroyRemoteClient(client);
}

// Replies "re:<request>" to every request, after a short pause.
void EchoWorker(Socket& socket) {
  std::string text;
  while (NextRequest(socket, text)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendTextFrame(socket, frameReply, "re:" + text);
  }
}

TEST(RemoteClient, ConcurrentRequestersEachGetTheirOwnReply) {
  FakeWorker worker(EchoWorker);
  RemoteClient* client = ConnectWorker("127.0.0.1", worker.Port(), RecordMessage);
  ASSERT_NE(client, nullptr);
  auto requester = [client](const char* tag) {
    for (int i = 0; i < 5; ++i) {
      std::string text = std::string(tag) + std::to_string(i);
      EXPECT_EQ(RequestWorker(client, text, "", nullptr).text, "re:" + text);
    }
  };
  std::thread a(requester, "a"), b(requester, "b");
  a.join();
  b.join();
  DestroyRemoteClient(client);
}

TEST(RemoteClient, AFailedRequestToAllLeavesNoStaleReply) {
  FakeWorker lost([](Socket& socket) {
    std::string text;
    NextRequest(socket, text);
    socket.close();
  });
  FakeWorker echo(EchoWorker);
  RemoteClient* first = ConnectWorker("127.0.0.1", lost.Port(), RecordMessage);
  RemoteClient* second = ConnectWorker("127.0.0.1", echo.Port(), RecordMessage);
  ASSERT_TRUE(first && second);
  // The lost worker is waited on first; the echo's reply comes after the error.
  EXPECT_THROW(RequestAllWorkers({first, second}, "a", nullptr), disconnected_exception);
  EXPECT_EQ(RequestWorker(second, "b", "", nullptr).text, "re:b");
  std::vector<PeerMessage> replies = RequestAllWorkers({second}, "c", nullptr);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "re:c");
  DestroyRemoteClient(first);
  DestroyRemoteClient(second);
}

// A worker that answers its first request only once the test lets it
// (Answer), then echoes every request as EchoWorker does.
class HeldWorker {
 public:
  HeldWorker()
      : worker([this](Socket& socket) {
          std::string text;
          if (!NextRequest(socket, text)) return;
          {
            std::lock_guard<std::mutex> lock(mutex);
            firstRequest = text;
          }
          released.get_future().wait();
          SendTextFrame(socket, frameReply, "re:" + text);
          EchoWorker(socket);
        }) {}
  // A test that ends early still lets the worker's thread end.
  ~HeldWorker() { Answer(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;
  // Lets the first request be answered (once).
  void Answer() {
    if (!answered) released.set_value();
    answered = true;
  }
  int Port() { return worker.Port(); }
  std::string FirstRequest() {
    std::lock_guard<std::mutex> lock(mutex);
    return firstRequest;
  }

 private:
  std::promise<void> released;
  bool answered = false;
  std::mutex mutex;
  std::string firstRequest;
  FakeWorker worker;  // last: its thread ends before the rest goes
};

// A connection closed on every way out of a test.
struct CloseConnection {
  void operator()(RemoteClient* client) const { DestroyRemoteClient(client); }
};
using Connection = std::unique_ptr<RemoteClient, CloseConnection>;

Connection Connect(int port) { return Connection(ConnectWorker("127.0.0.1", port, RecordMessage)); }

// A request to all gives each connection back once its worker has answered:
// a worker that does not answer holds up no request to another worker.
TEST(RemoteClient, ARequestToAllGivesEachConnectionBackOnceAnswered) {
  HeldWorker held;
  FakeWorker echo(EchoWorker);
  Connection first = Connect(held.Port()), second = Connect(echo.Port());
  ASSERT_TRUE(first && second);
  std::vector<PeerMessage> replies;
  std::thread all([&] { replies = RequestAllWorkers({first.get(), second.get()}, "a", nullptr); });
  // Both connections are taken before the first request is written.
  while (held.FirstRequest().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The answered worker serves another request while the request to all
  // still waits for the held one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  PeerMessage reply;
  EXPECT_TRUE(RequestWorkerBefore(second.get(), "b", deadline, reply));
  EXPECT_EQ(reply.text, "re:b");
  held.Answer();
  all.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text, "re:a");
  EXPECT_EQ(replies[1].text, "re:a");
}

// Requests with a deadline give up when the worker does not answer by then,
// or its connection is not free by then; the reply that comes later is
// dropped, and no second request is written to a worker that has not
// answered the first.
TEST(RemoteClient, RequestsWithADeadlineGiveUpAndLeaveNoStaleReply) {
  HeldWorker held;
  FakeWorker echo(EchoWorker);
  Connection first = Connect(held.Port()), second = Connect(echo.Port());
  ASSERT_TRUE(first && second);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(200); };
  PeerMessage reply;
  EXPECT_FALSE(RequestWorkerBefore(first.get(), "a", soon(), reply));
  EXPECT_EQ(held.FirstRequest(), "a");
  // The held worker has not answered "a": nothing more goes to it.
  EXPECT_FALSE(RequestWorkerBefore(first.get(), "b", soon(), reply));
  std::vector<PeerMessage> replies;
  EXPECT_FALSE(RequestAllWorkersBefore({first.get(), second.get()}, "c", nullptr, soon(), replies));
  // The other worker was sent nothing and still serves.
  EXPECT_EQ(RequestWorker(second.get(), "d", "", nullptr).text, "re:d");
  // Once the worker answers, its late reply is dropped and each request
  // gets its own.
  held.Answer();
  EXPECT_EQ(RequestWorker(first.get(), "e", "", nullptr).text, "re:e");
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(RequestAllWorkersBefore({first.get(), second.get()}, "f", nullptr, later, replies));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].text, "re:f");
  EXPECT_EQ(replies[1].text, "re:f");
}

// A request with a deadline on a connection that another requester holds
// (a solve's request to all, waiting for a worker that does not answer)
// gives up without writing anything.
TEST(RemoteClient, ARequestWithADeadlineGivesUpOnAConnectionHeldByAnother) {
  HeldWorker held;
  Connection client = Connect(held.Port());
  ASSERT_TRUE(client);
  std::vector<PeerMessage> replies;
  std::thread all([&] { replies = RequestAllWorkers({client.get()}, "a", nullptr); });
  while (held.FirstRequest().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  PeerMessage reply;
  EXPECT_FALSE(RequestWorkerBefore(client.get(), "b", std::chrono::steady_clock::now() + std::chrono::milliseconds(200),
                                   reply));
  std::vector<PeerMessage> none;
  EXPECT_FALSE(RequestAllWorkersBefore({client.get()}, "c", nullptr,
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(200), none));
  held.Answer();
  all.join();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "re:a");
  // "b" and "c" were never written: the next request is answered in turn.
  EXPECT_EQ(RequestWorker(client.get(), "d", "", nullptr).text, "re:d");
}

}  // namespace
