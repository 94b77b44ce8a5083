// Coordinator and workers end to end: worker instances of the real binary in
// server mode on loopback ports, a coordinator instance fed on standard
// input, and direct requests to a worker through RemoteClient. Every wait is
// bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "remote/remote_client.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int FreeLoopbackPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The binary with the arguments, in its own temporary directory, standard
// output and error in a file, standard input from a pipe.
class Instance {
 public:
  explicit Instance(std::vector<std::string> args) {
    char pattern[] = "/tmp/quandrel_remote_XXXXXX";
    directory = mkdtemp(pattern);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (chdir(directory.c_str()) != 0) _exit(120);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      dup2(pipeFds[0], 0);
      close(pipeFds[1]);
      std::vector<char*> argv = {const_cast<char*>("quandrel")};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(QUANDREL_BINARY, argv.data());
      _exit(121);
    }
    close(pipeFds[0]);
    input = pipeFds[1];
  }
  ~Instance() {
    CloseInput();
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + directory).c_str());
  }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (input >= 0) close(input);
    input = -1;
  }
  std::string Output() const { return ReadFile(directory + "/stdout.txt"); }
  // Waits (at most about a minute, longer in a slowed-down sanitizer build)
  // until the output holds the text.
  bool WaitFor(const std::string& text, size_t count = 1) const {
    for (int i = 0; i < 2400 * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      std::string out = Output();
      size_t found = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
      if (found >= count) return true;
      usleep(25000);
    }
    return false;
  }
  int WaitForExit() {
    for (int i = 0; i < 2400 * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      usleep(25000);
    }
    return -1;
  }
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    exited = true;
  }

  pid_t pid = -1;
  bool exited = false;
  int input = -1;
  std::string directory;
};

struct Worker {
  int port = FreeLoopbackPort();
  Instance instance{{"-s", "-p", std::to_string(port), "-v"}};
  bool Ready() { return instance.WaitFor("Listening to"); }
};

std::vector<std::string> SpotLines() {
  std::string range;
  for (int i = 0; i < 1326; ++i) range += " 1";
  return {"set_threads 2",        "set_board Qs 7h 2d",     "set_pot 0 0 100",
          "set_range OOP" + range, "set_range IP" + range,    "add_line 0 0 0 0 0 0",
          "add_line 0 0 0 0 0 75 75", "add_line 50 50 50 50 50 50", "build_tree"};
}

// "EV OOP", "EV IP", "OOP's MES", "IP's MES" of the last results block.
std::vector<double> Results(const std::string& out) {
  std::vector<double> values;
  for (const char* label : {"EV OOP: ", "EV IP: ", "OOP's MES: ", "IP's MES: "}) {
    size_t at = out.rfind(label);
    values.push_back(at == std::string::npos ? NAN : std::stod(out.substr(at + strlen(label))));
  }
  return values;
}

// The numbers of the first line of at least 1326 numbers after the marker.
std::vector<double> NumberLineAfter(const std::string& out, const std::string& marker) {
  std::istringstream lines(out.substr(out.find(marker) + marker.size()));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream numbers(line);
    std::vector<double> values;
    double v;
    while (numbers >> v) values.push_back(v);
    if (values.size() >= 1326) return values;
  }
  return {};
}

TEST(Coordinator, DistributedSolveAgreesWithALocalSolve) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  const std::string query = "show_strategy r:0:c:c:Kh";

  Instance local({});
  for (const std::string& line : SpotLines()) local.Send(line);
  local.Send("go 20 steps block");
  local.Send("calc_results");
  local.Send("echo strategy");
  local.Send(query);
  local.CloseInput();
  ASSERT_EQ(local.WaitForExit(), 0);

  Instance coordinator({});
  coordinator.Send("connect_to_workers 127.0.0.1:" + std::to_string(w0.port) + " 1 127.0.0.1:" +
                   std::to_string(w1.port) + " 3");
  coordinator.Send("ping");
  coordinator.Send("disconnect");
  coordinator.Send("spawn a b");
  for (const std::string& line : SpotLines()) coordinator.Send(line);
  coordinator.Send("go 20 steps block");
  coordinator.Send("calc_results");
  coordinator.Send("echo strategy");
  coordinator.Send(query);
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0);

  const std::string out = coordinator.Output();
  EXPECT_NE(out.find("connect_to_workers ok!\nid   host                 port     time (avg of 10)\n"),
            std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n0    127\\.0\\.0\\.1            [0-9]+ +[0-9]+\\.[0-9]ms\n1    "
                                                "127\\.0\\.0\\.1            [0-9]+ +[0-9]+\\.[0-9]ms\n\\*    "
                                                "multicast            \\*        [0-9]+\\.[0-9]ms\nEND\nspawn ok!\n")))
      << out;
  EXPECT_NE(w0.instance.Output().find("> init_worker 0 1.000000 3.000000\n"), std::string::npos);
  EXPECT_NE(w1.instance.Output().find("> init_worker 1 1.000000 3.000000\n"), std::string::npos);
  // The workers ran the passes: their progress lines count the iterations.
  EXPECT_TRUE(w1.instance.WaitFor(" iterations | cpu time")) << w1.instance.Output();
  // The turn node's strategy was read from the worker that holds that turn card.
  const bool askedWorker = w0.instance.Output().find("> get_worker_strategy ") != std::string::npos ||
                           w1.instance.Output().find("> get_worker_strategy ") != std::string::npos;
  EXPECT_TRUE(askedWorker);

  std::vector<double> remote = Results(out), reference = Results(local.Output());
  for (size_t i = 0; i < remote.size(); ++i) EXPECT_NEAR(remote[i], reference[i], 0.05) << i << "\n" << out;
  std::vector<double> remoteRow = NumberLineAfter(out, "strategy"), localRow = NumberLineAfter(local.Output(), "strategy");
  ASSERT_EQ(remoteRow.size(), 1326u) << out;
  ASSERT_EQ(localRow.size(), 1326u) << local.Output();
  double largest = 0;
  for (size_t i = 0; i < 1326; ++i) largest = std::max(largest, std::fabs(remoteRow[i] - localRow[i]));
  EXPECT_LT(largest, 0.05);
}

TEST(Coordinator, AWorkerLostMidSolveEndsTheSolveInOrder) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance coordinator({});
  coordinator.Send("connect_to_workers 127.0.0.1:" + std::to_string(w0.port) + " 1 127.0.0.1:" +
                   std::to_string(w1.port) + " 1");
  for (const std::string& line : SpotLines()) coordinator.Send(line);
  coordinator.Send("go");
  ASSERT_TRUE(coordinator.WaitFor("SOLVER: started")) << coordinator.Output();
  usleep(200000);
  w1.instance.Kill();
  ASSERT_TRUE(coordinator.WaitFor("SOLVER: stopped (")) << coordinator.Output();
  coordinator.Send("ping");
  coordinator.Send("set_pot 0 0 100");
  coordinator.Send("echo alive");
  coordinator.CloseInput();
  EXPECT_EQ(coordinator.WaitForExit(), 0);
  const std::string out = coordinator.Output();
  EXPECT_NE(out.find("SOLVER: stopped (error: worker disconnected)"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR: ping worker disconnected\n"), std::string::npos) << out;
  // Forwarded lines report the lost worker and still run locally.
  EXPECT_NE(out.find("ERROR: lost worker: worker disconnected\nset_pot ok!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("alive\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("time (avg of"), std::string::npos) << out;
}

TEST(Coordinator, WorkerRefusesMalformedRequests) {
  Worker worker;
  ASSERT_TRUE(worker.Ready());
  RemoteClient* client = ConnectWorker("127.0.0.1", worker.port, [](const char*) {});
  ASSERT_NE(client, nullptr);
  auto ask = [client](const std::string& text, const std::vector<uint8_t>* payload = nullptr) {
    return RequestWorker(client, text, "", payload);
  };
  // Not a worker yet: no data, no strategy, and a pass is refused.
  PeerMessage reply = ask("get_worker_data");
  EXPECT_EQ(reply.text, "get_worker_data ok!\n");
  EXPECT_TRUE(reply.payload.empty());
  EXPECT_EQ(ask("get_worker_strategy 0 0 -1 -1").text, "");
  EXPECT_EQ(ask("init_worker 2 1.0 2.0").text, "ERROR: init_worker incorrect or missing argument\n");
  EXPECT_EQ(ask("init_worker 0 1.0 0").text, "ERROR: init_worker incorrect or missing argument\n");
  EXPECT_EQ(ask("init_worker 1 1.0 2.0").text, "init_worker ok!\n");
  EXPECT_EQ(ask("init_worker 0 1").text, "init_worker ok!\n");
  for (const std::string& line : SpotLines()) ask(line);
  EXPECT_EQ(ask("traverse_subgames 2 0").text, "ERROR: traverse_subgames incorrect or missing argument\n");

  std::vector<uint8_t> garbage = {1, 2, 3, 4};
  MemoryWriter wrongNode;
  WriteValue(wrongNode, int32_t(999999));
  WriteValue(wrongNode, int16_t(-5));
  WriteValue(wrongNode, int32_t(-1));
  std::vector<uint8_t> wrongNodePayload = CompressBlob(wrongNode.TakeBuffer());
  for (const std::vector<uint8_t>* payload : {&garbage, &wrongNodePayload}) {
    reply = ask("traverse_subgames 0 1", payload);
    EXPECT_EQ(reply.text, "ERROR: traverse_subgames malformed request\n");
    EXPECT_TRUE(reply.payload.empty());
  }
  EXPECT_EQ(ask("get_worker_strategy 99999 0 -1 -1").text, "ERROR: get_worker_strategy incorrect request\n");
  // Only the end mark: a valid pass with an empty result.
  MemoryWriter endOnly;
  WriteValue(endOnly, int32_t(-1));
  std::vector<uint8_t> endOnlyPayload = CompressBlob(endOnly.TakeBuffer());
  EXPECT_NE(ask("go").text.find("go ok!\n"), std::string::npos);
  reply = ask("traverse_subgames 0 1", &endOnlyPayload);
  EXPECT_EQ(reply.text, "traverse_subgames ok!\n");
  EXPECT_TRUE(DecompressBlob(reply.payload).empty());
  reply = ask("get_worker_data");
  EXPECT_EQ(reply.text, "get_worker_data ok!\n");
  EXPECT_FALSE(reply.payload.empty());
  EXPECT_EQ(ask("get_curr_alg").text, "kel_cfr\n");  // still serving
  DestroyRemoteClient(client);
}

}  // namespace
