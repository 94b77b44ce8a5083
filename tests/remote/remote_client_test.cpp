// Worker connections against small in-process fake workers on loopback.
#include "remote/remote_client.h"

#include <gtest/gtest.h>

#include <functional>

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

}  // namespace
