// Server mode end to end: the real binary on a loopback port, driven by a
// small frame client over plain sockets with receive timeouts, so that no
// step can wait for ever.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_status.h"
#include "remote/command_server.h"
#include "sanitizer_reports.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Header(uint8_t type, uint64_t length) {
  std::string bytes(9, '\0');
  bytes[0] = static_cast<char>(type);
  memcpy(&bytes[1], &length, 8);
  return bytes;
}

std::string Count(uint32_t n) { return std::string(reinterpret_cast<char*>(&n), 4); }

int FreeLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

struct Frame {
  int type = -1;
  std::string body, text;
};

// Client side of the frame protocol on a blocking socket with a 60 s timeout.
class FrameClient {
 public:
  bool Connect(int port) {
    for (int attempt = 0; attempt < 100 * QUANDREL_HANG_GUARD_FACTOR; ++attempt) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      timeval timeout{60 * QUANDREL_HANG_GUARD_FACTOR, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
      close(fd);
      fd = -1;
      usleep(50000);
    }
    return false;
  }
  ~FrameClient() { Close(); }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  void Send(const std::string& bytes) { ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  void SendCommand(const std::string& text) { Send(Header(0, text.size()) + text); }
  // False at end of stream or timeout.
  bool ReadExact(std::string& out, size_t n) {
    out.assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t got = recv(fd, &out[done], n - done, 0);
      if (got <= 0) return false;
      done += got;
    }
    return true;
  }
  bool Read(Frame& frame) {
    std::string header, count;
    if (!ReadExact(header, 9)) return false;
    uint64_t length;
    memcpy(&length, &header[1], 8);
    frame.type = static_cast<uint8_t>(header[0]);
    if (!ReadExact(frame.body, length)) return false;
    frame.text.clear();
    if (frame.type == 3 || frame.type == 4) {
      if (!ReadExact(count, 4)) return false;
      uint32_t n;
      memcpy(&n, count.data(), 4);
      if (!ReadExact(frame.text, n)) return false;
    }
    return true;
  }
  // True when the server closed the connection.
  bool SeesEnd() {
    char byte;
    return recv(fd, &byte, 1, 0) == 0;
  }

 private:
  int fd = -1;
};

// The binary in its own temporary working directory, standard output in a
// file. Its sanitizer reports fail the test once it has ended, and so does
// an end on its own other than with status 0 that the test did not look at
// through WaitForExit (an uncaught exception, a crash).
class ServerProcess {
 public:
  // fileSizeLimit: RLIMIT_FSIZE of the process in bytes (as `ulimit -f`), 0: none.
  ServerProcess(int port, bool exitOnDisconnect, long fileSizeLimit = 0) : port(port) {
    char pattern[] = "/tmp/quandrel_server_XXXXXX";
    directory = mkdtemp(pattern);
    std::vector<std::string> args = {"quandrel", "-s", "-p", std::to_string(port)};
    if (exitOnDisconnect) args.push_back("-e");
    const ExecList argv(args);
    const ExecList environment(reports.Environment());
    pid = fork();
    if (pid == 0) {
      if (chdir(directory.c_str()) != 0) _exit(120);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      if (fileSizeLimit > 0) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(fileSizeLimit);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
      }
      ExecBinary(argv, environment);
    }
  }
  // A server still running is asked to exit, as a client does, so that it
  // ends through its own exit, where a sanitized build checks it for leaks;
  // one that does not end in time is killed.
  ~ServerProcess() {
    if (pid > 0 && !HasExited()) {
      const int code = AskServerToExit(port) ? WaitForExit(30) : -1;
      if (code != 0 && code != -1) ADD_FAILURE() << "the server's exit ended with " << code << ":\n" << Output();
    }
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      exited = true;
      statusSeen = true;
    }
    ExpectSeenOrClean("at the end of the test");
    reports.ExpectNone("the server in " + directory, Output());
    std::system(("rm -rf " + directory).c_str());
  }
  std::string Output() const { return ReadFile(directory + "/stdout.txt"); }
  // Waits (bounded) until the output holds the text. A server that has
  // ended never writes it: the wait stops at once, and an end other than
  // status 0 fails the test with that status.
  bool WaitForOutput(const std::string& text) {
    for (int i = 0; i < 2400 * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      const bool ended = HasExited();  // before the read: what it wrote is in the file
      if (Output().find(text) != std::string::npos) return true;
      if (ended) {
        ExpectSeenOrClean("while the test waited for \"" + text + "\"");
        return false;
      }
      usleep(25000);
    }
    return false;
  }
  // Exit code, -2 when a signal ended it, or -1 when it does not end within
  // the bound (in seconds, longer in a slowed-down build).
  int WaitForExit(int boundSeconds = 60) {
    for (int i = 0; i < 40 * boundSeconds * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      if (HasExited()) {
        statusSeen = true;
        return WIFEXITED(endStatus) ? WEXITSTATUS(endStatus) : -2;
      }
      usleep(25000);
    }
    return -1;
  }

  int port;
  SanitizerReports reports;
  pid_t pid = -1;
  bool exited = false;
  std::string directory;

 private:
  // Whether the process has ended (reaped here, its status kept).
  bool HasExited() {
    int status;
    if (!exited && pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      endStatus = status;
    }
    return exited;
  }
  // Fails the test (once) when the process ended on its own other than with
  // status 0 and nobody looked at its status.
  void ExpectSeenOrClean(const std::string& when) {
    if (!exited || statusSeen || EndedWithStatusZero(endStatus)) return;
    statusSeen = true;
    ADD_FAILURE() << "the server in " << directory << " ended with " << DescribeWaitStatus(endStatus) << " " << when
                  << ":\n" << Output();
  }

  int endStatus = 0;
  bool statusSeen = false;  // the test was given the status (WaitForExit) or ended the process itself
};

TEST(ServerMode, ServesOneClientAndEndsWithExitSwitch) {
  ServerProcess server(FreeLoopbackPort(), true);
  ASSERT_TRUE(server.WaitForOutput("Listening to 0.0.0.0:" + std::to_string(server.port) + "\n"))
      << server.Output();
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port));
  Frame frame;

  client.SendCommand("set_value x 1");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 1);
  EXPECT_EQ(frame.body, "set_value ok!\n");

  client.SendCommand("get_value x");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "x 1\n");

  // Only blanks: an empty reply and no echo.
  client.SendCommand("   ");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 1);
  EXPECT_EQ(frame.body, "");

  // A Blob request is a request like any other; the reply has no payload.
  client.Send(Header(4, 3) + "abc" + Count(12) + "get_curr_alg");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 1);
  EXPECT_EQ(frame.body, "kel_cfr\n");

  // A File frame lands in the upload file, private to the owner.
  client.Send(Header(3, 5) + "hello" + Count(8) + "is_ready");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "is_ready ok!\n");
  EXPECT_EQ(ReadFile(server.directory + "/quandrel_temp"), "hello");
  struct stat info;
  ASSERT_EQ(stat((server.directory + "/quandrel_temp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Control characters of a request are not echoed raw.
  client.SendCommand("bogus\x1b[2J");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "ERROR: Command bogus\x1b[2J not recognized\n");

  client.Close();
  EXPECT_EQ(server.WaitForExit(), 0);
  std::string out = server.Output();
  EXPECT_NE(out.find("127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find(" connected\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> set_value x 1\n< set_value ok!\n> get_value x\n< x 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("> bogus?[2J\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find(">    "), std::string::npos) << out;
  EXPECT_NE(out.find("client disconnected\n"), std::string::npos) << out;
}

TEST(ServerMode, OversizedFrameDropsTheClientAndTheNextIsServed) {
  ServerProcess server(FreeLoopbackPort(), false);
  ASSERT_TRUE(server.WaitForOutput("Listening to")) << server.Output();
  {
    FrameClient client;
    ASSERT_TRUE(client.Connect(server.port));
    client.Send(Header(0, uint64_t(1) << 62));
    EXPECT_TRUE(client.SeesEnd());
  }
  ASSERT_TRUE(server.WaitForOutput("client disconnected\n")) << server.Output();
  {
    FrameClient client;
    ASSERT_TRUE(client.Connect(server.port));
    client.Send(Header(4, 0) + Count(0x80000000u));  // negative text count
    EXPECT_TRUE(client.SeesEnd());
  }
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port));
  Frame frame;
  client.SendCommand("get_curr_alg");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "kel_cfr\n");
  // exit ends the process with its code and sends no reply.
  client.SendCommand("exit 3");
  EXPECT_TRUE(client.SeesEnd());
  EXPECT_EQ(server.WaitForExit(), 3);
}

TEST(ServerMode, PortInUseEndsInOrder) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ServerProcess server(holder.local_endpoint().port(), true);
  EXPECT_NE(server.WaitForExit(), 0);
  EXPECT_EQ(server.Output().find("Listening to"), std::string::npos) << server.Output();
}

// Replies with payloads, pushed messages and a pending download, in process.
TEST(ServerMode, SendFrameKinds) {
  CommandServer server(0, "/nonexistent/quandrel_temp");
  FrameClient client;
  std::thread receiver([&] {
    PeerMessage request = server.Receive();
    EXPECT_EQ(request.text, "traverse_subgames 0 1");
    EXPECT_EQ(request.payload, std::vector<uint8_t>({9, 8}));
  });
  ASSERT_TRUE(client.Connect(server.Port()));
  client.Send(Header(4, 2) + "\x09\x08" + Count(21) + "traverse_subgames 0 1");
  receiver.join();

  Frame frame;
  SendAsyncMessage(&server, "SOLVER: started");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 2);
  EXPECT_EQ(frame.body, "SOLVER: started");

  std::vector<uint8_t> blob = {1, 2, 3};
  SendReply(&server, "traverse_subgames ok!\n", &blob);
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 4);
  EXPECT_EQ(frame.body, "\x01\x02\x03");
  EXPECT_EQ(frame.text, "traverse_subgames ok!\n");

  char pattern[] = "/tmp/quandrel_download_XXXXXX";
  int fd = mkstemp(pattern);
  ASSERT_EQ(write(fd, "tree", 4), 4);
  close(fd);
  SetPendingDownload(&server, pattern, true);
  SendReply(&server, "done\n", nullptr);
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 3);
  EXPECT_EQ(frame.body, "tree");
  EXPECT_EQ(frame.text, "done\n");
  EXPECT_NE(access(pattern, F_OK), 0);

  SendReply(&server, "plain\n", nullptr);  // the download is consumed
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.type, 1);
  EXPECT_EQ(frame.body, "plain\n");

  // The client leaves: the server reads the end and drops it.
  client.Close();
  PeerMessage gone = server.Receive();
  EXPECT_TRUE(gone.text.empty());
  SendAsyncMessage(&server, "dropped without a client");
}

// An uploaded tree file: the File frame lands in "quandrel_temp", load_tree
// reads that file whatever its argument and removes it after a successful
// load; a failed load keeps the upload, and an upload that is not a tree file,
// or none at all, leaves the tree in use.
TEST(ServerMode, UploadedTreeFileLoadsAndIsRemoved) {
  ServerProcess server(FreeLoopbackPort(), true);
  ASSERT_TRUE(server.WaitForOutput("Listening to")) << server.Output();
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port));
  Frame frame;
  std::string ones;
  for (int i = 0; i < 1326; ++i) ones += " 1";
  for (const std::string& line : {std::string("set_board Kh Qd 7c 4s 2h"), std::string("set_pot 0 0 100"),
                                  "set_range OOP" + ones, "set_range IP" + ones, std::string("add_line 0 0"),
                                  std::string("build_tree"), std::string("dump_tree a.qt")}) {
    client.SendCommand(line);
    ASSERT_TRUE(client.Read(frame)) << line.substr(0, 40);
    ASSERT_EQ(frame.body.rfind("ERROR", 0), std::string::npos) << frame.body;
  }
  const std::string tree = ReadFile(server.directory + "/a.qt");
  ASSERT_GT(tree.size(), 21284u);
  const std::string upload = server.directory + "/quandrel_temp";

  client.Send(Header(3, 7) + "garbage" + Count(11) + "load_tree x");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "ERROR: load_tree invalid file\n");
  EXPECT_EQ(ReadFile(upload), "garbage");
  client.SendCommand("is_tree_present");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "true\n");

  client.Send(Header(3, tree.size()) + tree + Count(14) + "load_tree a.qt");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "load_tree ok!\n");
  EXPECT_NE(access(upload.c_str(), F_OK), 0);
  client.SendCommand("is_tree_present");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "true\n");
  // Nothing uploaded: the argument still names no file that is read.
  client.SendCommand("load_tree a.qt");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "ERROR: load_tree can't open file (errno 2)\n");
  client.SendCommand("is_tree_present");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "true\n");

  client.Close();
  EXPECT_EQ(server.WaitForExit(), 0);
}

// An upload cut off by the file-size limit leaves no partial file, and
// load_tree names the failed write; the server goes on, and the next upload
// that fits is read.
TEST(ServerMode, UploadCutByTheFileSizeLimitIsRemoved) {
  const long limit = 8 * 1024;
  ServerProcess server(FreeLoopbackPort(), true, limit);
  ASSERT_TRUE(server.WaitForOutput("Listening to")) << server.Output();
  FrameClient client;
  ASSERT_TRUE(client.Connect(server.port));
  Frame frame;
  const std::string upload = server.directory + "/quandrel_temp";
  const std::string big(8 * limit, 'x');
  client.Send(Header(3, big.size()) + big + Count(11) + "load_tree x");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "ERROR: load_tree can't write upload file (errno " + std::to_string(EFBIG) + ")\n");
  EXPECT_NE(access(upload.c_str(), F_OK), 0);

  client.Send(Header(3, 7) + "garbage" + Count(11) + "load_tree x");
  ASSERT_TRUE(client.Read(frame));
  EXPECT_EQ(frame.body, "ERROR: load_tree invalid file\n");
  EXPECT_EQ(ReadFile(upload), "garbage");

  client.Close();
  EXPECT_EQ(server.WaitForExit(), 0);
}

}  // namespace
