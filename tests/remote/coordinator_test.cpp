// Coordinator and workers end to end: worker instances of the real binary in
// server mode on loopback ports, a coordinator instance fed on standard
// input, and direct requests to a worker through RemoteClient. Every wait is
// bounded.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "codec/binary_stream.h"
#include "codec/blob_compression.h"
#include "remote/game_fingerprint.h"
#include "remote/remote_client.h"
#include "remote/worker_commands.h"
#include "base/output.h"
#include "game/cards.h"
#include "game/evaluator.h"
#include "game/runout_tree.h"
#include "shell/commands.h"
#include "solver/game_tree.h"
#include "solver/solve_driver.h"
#include "solver/worker_passes.h"
#include "child_status.h"
#include "large_tree_lines.h"
#include "sanitizer_reports.h"
#include "suite_setup.h"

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
// output and error in a file, standard input from a pipe. Its sanitizer
// reports fail the test once it has ended. A process the test does not end
// itself (Kill, the end of scope) must end with status 0: an end nobody
// looked at (an uncaught exception, a crash, a non-zero status) fails the
// test, unless the test marked it expected (ExpectDeath).
class Instance {
 public:
  explicit Instance(std::vector<std::string> args) {
    char pattern[] = "/tmp/quandrel_remote_XXXXXX";
    directory = mkdtemp(pattern);
    Start(std::move(args));
  }
  // Starts the binary (again, once the last run has ended).
  void Start(std::vector<std::string> args) {
    CloseInput();
    exited = false;
    statusSeen = false;
    deathExpected = false;
    // Closed on exec: no other child of the test (a worker started later)
    // holds a copy of this input, so closing it is the end of input.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), "quandrel");
    const ExecList argv(args);
    const ExecList environment(reports.Environment());
    // The output of an earlier run goes now, so that no wait reads it as
    // this run's.
    std::ofstream(directory + "/stdout.txt", std::ios::trunc);
    pid = fork();
    if (pid == 0) {
      if (chdir(directory.c_str()) != 0) _exit(120);
      int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      dup2(pipeFds[0], 0);
      close(pipeFds[1]);
      ExecBinary(argv, environment);
    }
    close(pipeFds[0]);
    input = pipeFds[1];
  }
  ~Instance() {
    CloseInput();
    if (pid > 0 && !HasExited()) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      exited = true;
      statusSeen = true;
    }
    ExpectSeenOrClean("at the end of the test");
    reports.ExpectNone("quandrel in " + directory, Output());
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
  // Waits (at most `boundSeconds`, five minutes unless given, longer in a
  // slowed-down build) until the output holds the text. The bound only ends
  // a hang, never measures: a solve on a loaded machine must never reach it. A process that has ended never writes the
  // text: the wait stops at once, and an end other than status 0 fails the
  // test with that status.
  bool WaitFor(const std::string& text, size_t count = 1, int boundSeconds = 300) {
    for (int i = 0; i < 40 * boundSeconds * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      const bool ended = HasExited();  // before the read: what it wrote is in the file
      std::string out = Output();
      size_t found = 0;
      for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++found;
      if (found >= count) return true;
      if (ended) {
        ExpectSeenOrClean("while the test waited for \"" + text + "\"");
        return false;
      }
      usleep(25000);
    }
    return false;
  }
  // Whether the process has ended (reaped here; its status is checked at
  // the latest at the end of the test).
  bool HasExited() {
    int status;
    if (!exited && pid > 0 && waitpid(pid, &status, WNOHANG) == pid) Reaped(status);
    return exited;
  }
  // The exit status; -2 when a signal ended it, -1 when it does not end
  // within the bound (in seconds, longer in a slowed-down build). The
  // caller looks at the status.
  int WaitForExit(int boundSeconds = 300) {
    for (int i = 0; i < 40 * boundSeconds * QUANDREL_HANG_GUARD_FACTOR; ++i) {
      if (HasExited()) {
        statusSeen = true;
        return WIFEXITED(endStatus) ? WEXITSTATUS(endStatus) : -2;
      }
      usleep(25000);
    }
    return -1;
  }
  // Sends the signal while the process runs; false (nothing sent) once it
  // has ended. Only HasExited reaps the process, so a pid it has not reaped
  // is still this process's (at worst a zombie), never another one's.
  bool Signal(int signal) { return !HasExited() && kill(pid, signal) == 0; }
  // True while the process runs; once it has ended, fails the test with
  // how it ended (its status counts as looked at).
  bool ExpectRunning(const std::string& when) {
    if (!HasExited()) return true;
    statusSeen = true;
    ADD_FAILURE() << "quandrel in " << directory << " ended with " << DescribeWaitStatus(endStatus) << " " << when
                  << ":\n" << Output();
    return false;
  }
  // The wait status of a process that has ended (HasExited); it counts as
  // looked at.
  int TakeEndStatus() {
    statusSeen = true;
    return endStatus;
  }
  // Ends the process on purpose. One that had already ended on its own
  // before (any end but status 0) fails the test.
  void Kill() {
    if (!HasExited()) {
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
      Reaped(status);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) statusSeen = true;
    }
    ExpectSeenOrClean("before the test killed it");
    statusSeen = true;
  }
  // The process may end on its own with any status before the test ends
  // (a test that makes it fail on purpose).
  void ExpectDeath() { deathExpected = true; }

  SanitizerReports reports;
  pid_t pid = -1;
  bool exited = false;
  int input = -1;
  std::string directory;

 private:
  void Reaped(int status) {
    exited = true;
    endStatus = status;
  }
  // Fails the test (once) when the process ended on its own other than with
  // status 0, nobody looked at its status, and no end was expected.
  void ExpectSeenOrClean(const std::string& when) {
    if (!exited || statusSeen || deathExpected || EndedWithStatusZero(endStatus)) return;
    statusSeen = true;
    ADD_FAILURE() << "quandrel in " << directory << " ended with " << DescribeWaitStatus(endStatus) << " " << when
                  << ":\n" << Output();
  }

  int endStatus = 0;
  bool statusSeen = false;     // the test was given the status (WaitForExit) or ended the process itself
  bool deathExpected = false;  // ExpectDeath
};

// A worker in server mode. At the end it is asked to exit, so that it ends
// through its own exit, where a sanitized build checks it for leaks; one
// still serving another client after a while is killed instead. A worker
// that ended on its own before fails the test (see Instance).
struct Worker {
  static std::vector<std::string> Arguments(int port, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"-s", "-p", std::to_string(port), "-v"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  // `extra`: arguments after the server's own.
  explicit Worker(std::vector<std::string> extra = {}, int port = FreeLoopbackPort())
      : extra(std::move(extra)), port(port) {}
  // Whether the worker failed to start because its port was taken: the
  // server's start-up error on that port (bind's EADDRINUSE) and exit status 1.
  static bool PortWasTaken(int status, const std::string& out, int port) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
           out.find("ERROR: can't start server on port " + std::to_string(port) + ": bind: Address already in use\n") !=
               std::string::npos;
  }
  // Waits (bounded) until the worker listens. The free port can be taken
  // (by any outgoing connection) before the worker binds it; the worker then
  // ends at once and starts again on another port. Any other end before it
  // listens fails the test with its status and output.
  bool Ready() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (int i = 0; i < 12000 * QUANDREL_HANG_GUARD_FACTOR; ++i) {
        const bool ended = instance.HasExited();  // before the read: what it wrote is in the file
        if (instance.Output().find("Listening to") != std::string::npos) return true;
        if (ended) break;
        usleep(25000);
      }
      if (!instance.HasExited()) {
        ADD_FAILURE() << "a worker on port " << port << " did not listen within the bound:\n" << instance.Output();
        return false;
      }
      const int status = instance.TakeEndStatus();
      if (!PortWasTaken(status, instance.Output(), port)) {
        ADD_FAILURE() << "a worker on port " << port << " ended before it listened, with "
                      << DescribeWaitStatus(status) << ":\n" << instance.Output();
        return false;
      }
      port = FreeLoopbackPort();
      instance.Start(Arguments(port, extra));
    }
    ADD_FAILURE() << "every free port a worker was given was taken before it could listen";
    return false;
  }
  ~Worker() {
    if (instance.HasExited() || !AskServerToExit(port)) return;
    const int code = instance.WaitForExit(30);
    if (code != 0 && code != -1) ADD_FAILURE() << "a worker's exit ended with " << code << ":\n" << instance.Output();
  }

  std::vector<std::string> extra;
  int port;
  Instance instance{Arguments(port, extra)};
};

// The helpers above: an end of a worker that nobody expected (here the
// abort of an uncaught exception) fails the test with its status, and the
// wait for its output stops there; an end the test made or marked does not.
TEST(TestProcesses, AnUnexpectedEndOfAWorkerFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        Worker worker;
        if (worker.Ready()) worker.instance.Signal(SIGABRT);
        EXPECT_FALSE(worker.instance.WaitFor("never written"));
      },
      "ended with signal 6 (Aborted) while the test waited for \"never written\"");
  EXPECT_NONFATAL_FAILURE(
      {
        Worker worker;
        siginfo_t ended;
        if (worker.Ready() && worker.instance.Signal(SIGABRT))
          waitid(P_PID, static_cast<id_t>(worker.instance.pid), &ended, WEXITED | WNOWAIT);  // not reaped
      },
      "ended with signal 6 (Aborted) at the end of the test");
  Worker killed, expected;
  ASSERT_TRUE(killed.Ready() && expected.Ready());
  killed.instance.Kill();
  expected.instance.ExpectDeath();
  expected.instance.Signal(SIGABRT);
  EXPECT_FALSE(expected.instance.WaitFor("never written"));
}

// A worker is started again only when its port was taken before it could
// listen; any other end before it listens fails the test with its status
// and output.
TEST(TestProcesses, AWorkerStartsAgainOnlyWhenItsPortWasTaken) {
  asio::io_context io;
  const asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  const int taken = holder.local_endpoint().port();
  {
    Worker worker({}, taken);
    EXPECT_TRUE(worker.Ready());
    EXPECT_NE(worker.port, taken);
    EXPECT_NE(worker.instance.Output().find("Listening to 0.0.0.0:" + std::to_string(worker.port) + "\n"),
              std::string::npos);
  }
  EXPECT_NONFATAL_FAILURE(
      {
        Worker worker({"-p", "1"});  // a second port: the command line is refused
        EXPECT_FALSE(worker.Ready());
      },
      "ended before it listened, with exit status 1:\n");
}

// connect_to_workers for the two workers on loopback, weights 1 and `secondWeight`.
std::string ConnectLine(const Worker& first, const Worker& second, int secondWeight) {
  return "connect_to_workers 127.0.0.1:" + std::to_string(first.port) + " 1 127.0.0.1:" + std::to_string(second.port) +
         " " + std::to_string(secondWeight);
}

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

// The lines of up to `count` consecutive lines of at least 1326 numbers
// each, the first after the marker line (with `skipOthers`, the first such
// line after it: a running solve's lines may come in between).
std::vector<std::vector<double>> NumberLinesAfter(const std::string& out, const std::string& marker, size_t count,
                                                  bool skipOthers = false) {
  std::vector<std::vector<double>> lines;
  const size_t at = out.find(marker + "\n");
  if (at == std::string::npos) return lines;
  std::istringstream stream(out.substr(at + marker.size() + 1));
  std::string line;
  while (lines.size() < count && std::getline(stream, line)) {
    std::istringstream numbers(line);
    std::vector<double> values;
    std::string word;
    // "nan" is read as NaN.
    while (numbers >> word) values.push_back(word == "nan" ? NAN : std::strtod(word.c_str(), nullptr));
    if (values.size() < 1326) {
      if (skipOthers && lines.empty()) continue;
      break;
    }
    lines.push_back(values);
  }
  return lines;
}

// The line right after the marker line.
std::string LineAfter(const std::string& out, const std::string& marker) {
  const size_t at = out.find(marker + "\n");
  if (at == std::string::npos) return "";
  const size_t begin = at + marker.size() + 1;
  return out.substr(begin, out.find('\n', begin) - begin);
}

// The value `count` times, each after a blank.
std::string Repeated(const std::string& value, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += " " + value;
  return text;
}

// calc_ev of both players at the path, each after a marker line.
std::vector<std::string> EvQueryLines(const std::string& path) {
  std::vector<std::string> lines;
  for (const char* player : {"OOP", "IP"}) {
    lines.push_back(std::string("echo ev_") + player + "_" + path);
    lines.push_back(std::string("calc_ev ") + player + " " + path);
  }
  return lines;
}

// The EV lists of EvQueryLines (path) of a coordinator and of a local
// instance that ran the same steps on the same spot: the same NaN pattern,
// every combo's EV and each player's range-weighted mean close, the same
// total weight, and the two means sharing the starting pot of 100 (no rake).
void ExpectEvsAgree(const std::string& remoteOut, const std::string& localOut, const std::string& path) {
  double means[2][2] = {};
  for (int player = 0; player < 2; ++player) {
    const std::string marker = std::string("ev_") + (player == 0 ? "OOP_" : "IP_") + path;
    std::vector<std::vector<double>> remote = NumberLinesAfter(remoteOut, marker, 2);
    std::vector<std::vector<double>> local = NumberLinesAfter(localOut, marker, 2);
    ASSERT_EQ(remote.size(), 2u) << marker << "\n" << remoteOut;
    ASSERT_EQ(local.size(), 2u) << marker << "\n" << localOut;
    // The two solves play slightly different strategies, so the weights
    // (reach) agree as a whole, not to the last digit per combo.
    double masses[2] = {};
    for (int k = 0; k < 2; ++k) {
      const std::vector<std::vector<double>>& lists = k == 0 ? local : remote;
      double sum = 0;
      for (size_t c = 0; c < 1326; ++c) {
        if (std::isnan(lists[0][c])) continue;
        sum += lists[0][c] * lists[1][c];
        masses[k] += lists[1][c];
      }
      ASSERT_GT(masses[k], 0) << marker;
      means[k][player] = sum / masses[k];
    }
    EXPECT_NEAR(masses[1], masses[0], 0.02 * masses[0]) << marker;
    double largest = 0;
    for (size_t c = 0; c < 1326; ++c) {
      ASSERT_EQ(std::isnan(remote[0][c]), std::isnan(local[0][c])) << marker << " combo " << c;
      if (!std::isnan(local[0][c])) largest = std::max(largest, std::fabs(remote[0][c] - local[0][c]));
    }
    // Both solves ran the same steps; only the workers' 16-bit reach in the
    // passes sets them apart (well below these bounds).
    EXPECT_LT(largest, 0.1) << marker;
    EXPECT_NEAR(means[1][player], means[0][player], 0.05) << marker;
  }
  EXPECT_NEAR(means[1][0] + means[1][1], 100.0, 0.05) << path;
}

// Nodes of SpotLines inside the turn subgames: turn decisions, the river
// split after a checked-through turn, and river decisions.
const std::vector<std::string> kSubgamePaths = {"r:0:c:c:Kh",         "r:0:c:c:Kh:c",     "r:0:b50:c:Kh",
                                                "r:0:c:c:Kh:c:c",     "r:0:c:c:Kh:c:c:2c", "r:0:c:c:Kh:c:c:2c:c",
                                                "r:0:b50:c:Kh:b50:c:3s"};
const std::vector<std::string> kFrequencyQueries = {"calc_global_freq r:0:c:c:Kh:c", "calc_line_freq r:0:c:c:Kh:c",
                                                    "calc_line_freq r:0:b50:c:Kh:b50:c:3s"};

// One spot solved twice with the same number of steps: by a local instance
// and by a coordinator with two workers (weights 1 and 3); both answer the
// same queries, which the tests of this suite compare.
class DistributedSolve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suiteSetUp.Run(SolveBoth); }
  void SetUp() override { suiteSetUp.Check(); }
  static void SolveBoth() {
    w0 = new Worker;
    w1 = new Worker;
    ASSERT_TRUE(w0->Ready() && w1->Ready());
    Instance local({});
    Instance coordinator({});
    coordinator.Send(ConnectLine(*w0, *w1, 3));
    coordinator.Send("ping");
    coordinator.Send("disconnect");
    coordinator.Send("spawn a b");
    for (Instance* instance : {&local, &coordinator}) {
      for (const std::string& line : SpotLines()) instance->Send(line);
      instance->Send("go 20 steps block");
      instance->Send("calc_results");
      instance->Send("echo strategy");
      instance->Send("show_strategy r:0:c:c:Kh");
      for (const std::string& path : kSubgamePaths)
        for (const std::string& line : EvQueryLines(path)) instance->Send(line);
      instance->Send("echo pp");
      instance->Send("calc_ev_pp IP r:0:c:c:Kh:c");
      for (size_t k = 0; k < kFrequencyQueries.size(); ++k) {
        instance->Send("echo frequency_" + std::to_string(k));
        instance->Send(kFrequencyQueries[k]);
      }
      instance->Send("echo refused");
      instance->Send("show_stats");
      instance->Send("dump_tree spot.tree");
      instance->CloseInput();
    }
    ASSERT_EQ(local.WaitForExit(), 0);
    ASSERT_EQ(coordinator.WaitForExit(), 0);
    localOut = local.Output();
    remoteOut = coordinator.Output();
  }
  static void TearDownTestSuite() {
    delete w0;
    delete w1;
  }
  static inline SuiteSetUp suiteSetUp;
  static inline Worker* w0 = nullptr;
  static inline Worker* w1 = nullptr;
  static inline std::string localOut, remoteOut;
};

TEST_F(DistributedSolve, AgreesWithALocalSolve) {
  const std::string& out = remoteOut;
  EXPECT_NE(out.find("connect_to_workers ok!\nid   host                 port     time (avg of 10)\n"),
            std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\n0    127\\.0\\.0\\.1            [0-9]+ +[0-9]+\\.[0-9]ms\n1    "
                                                "127\\.0\\.0\\.1            [0-9]+ +[0-9]+\\.[0-9]ms\n\\*    "
                                                "multicast            \\*        [0-9]+\\.[0-9]ms\nEND\nspawn ok!\n")))
      << out;
  EXPECT_NE(w0->instance.Output().find("> init_worker 0 1.000000 3.000000\n"), std::string::npos);
  EXPECT_NE(w1->instance.Output().find("> init_worker 1 1.000000 3.000000\n"), std::string::npos);
  // The workers ran the passes: their progress lines count the iterations.
  EXPECT_TRUE(w1->instance.WaitFor(" iterations | cpu time")) << w1->instance.Output();
  // The turn node's strategy was read from the worker that holds that turn card.
  const bool askedWorker = w0->instance.Output().find("> get_worker_strategy ") != std::string::npos ||
                           w1->instance.Output().find("> get_worker_strategy ") != std::string::npos;
  EXPECT_TRUE(askedWorker);

  std::vector<double> remote = Results(out), reference = Results(localOut);
  for (size_t i = 0; i < remote.size(); ++i) EXPECT_NEAR(remote[i], reference[i], 0.05) << i << "\n" << out;
  std::vector<double> remoteRow = NumberLineAfter(out, "strategy"), localRow = NumberLineAfter(localOut, "strategy");
  ASSERT_EQ(remoteRow.size(), 1326u) << out;
  ASSERT_EQ(localRow.size(), 1326u) << localOut;
  double largest = 0;
  for (size_t i = 0; i < 1326; ++i) largest = std::max(largest, std::fabs(remoteRow[i] - localRow[i]));
  EXPECT_LT(largest, 0.05);
}

// The coordinator's own turn and river storages are never trained: every EV
// inside the turn subgames must come from the workers and match the local
// solve, combo by combo and as the range-weighted mean.
TEST_F(DistributedSolve, EvsInsideTurnSubgamesComeFromTheWorkers) {
  for (const std::string& path : kSubgamePaths) ExpectEvsAgree(remoteOut, localOut, path);
  // The hand-strength listing reads the same values.
  const std::string remoteLine = LineAfter(remoteOut, "pp"), localLine = LineAfter(localOut, "pp");
  ASSERT_EQ(remoteLine.substr(0, remoteLine.find(':')), localLine.substr(0, localLine.find(':')));
  EXPECT_NEAR(std::stod(remoteLine.substr(remoteLine.find(':') + 1)),
              std::stod(localLine.substr(localLine.find(':') + 1)), 1.0);
  // The workers answered; the queries themselves are not forwarded to them.
  const std::string workers = w0->instance.Output() + w1->instance.Output();
  EXPECT_NE(workers.find("> get_worker_ev "), std::string::npos);
  for (const char* query : {"> calc_ev", "> calc_line_freq", "> calc_global_freq"})
    EXPECT_EQ(workers.find(query), std::string::npos) << query;
}

TEST_F(DistributedSolve, LineFrequenciesInsideTurnSubgamesComeFromTheWorkers) {
  for (size_t k = 0; k < kFrequencyQueries.size(); ++k) {
    const std::string& query = kFrequencyQueries[k];
    const std::string marker = "frequency_" + std::to_string(k);
    const std::string remote = LineAfter(remoteOut, marker), local = LineAfter(localOut, marker);
    ASSERT_FALSE(local.empty()) << localOut;
    ASSERT_NE(remote.find_first_of("0123456789"), std::string::npos) << query << ": " << remote;
    const double expected = std::stod(local);
    EXPECT_GT(expected, 0.0) << query;
    EXPECT_NEAR(std::stod(remote), expected, 1e-4 * expected) << query;
  }
}

// A two-tone flop: the turn cards Kh and Ks are one canonical runout, and
// the values the workers send come in its canonical suits.
class DistributedIsomorphicSolve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suiteSetUp.Run(SolveBoth); }
  void SetUp() override { suiteSetUp.Check(); }
  static void SolveBoth() {
    Worker w0, w1;
    ASSERT_TRUE(w0.Ready() && w1.Ready());
    std::string range;
    for (int i = 0; i < 1326; ++i) range += " 1";
    const std::vector<std::string> spot = {"set_threads 2",        "set_board Qc 7c 2d",    "set_pot 0 0 100",
                                           "set_range OOP" + range, "set_range IP" + range, "add_line 0 0 0 0 0 0",
                                           "add_line 0 0 0 0 50 50", "build_tree"};
    Instance local({});
    Instance coordinator({});
    coordinator.Send(ConnectLine(w0, w1, 1));
    for (Instance* instance : {&local, &coordinator}) {
      for (const std::string& line : spot) instance->Send(line);
      instance->Send("go 20 steps block");
      for (const std::string& path : kPaths)
        for (const std::string& line : EvQueryLines(path)) instance->Send(line);
      instance->CloseInput();
    }
    ASSERT_EQ(local.WaitForExit(), 0);
    ASSERT_EQ(coordinator.WaitForExit(), 0);
    localOut = local.Output();
    remoteOut = coordinator.Output();
  }
  static inline SuiteSetUp suiteSetUp;
  static inline const std::vector<std::string> kPaths = {"r:0:c:c:Kh", "r:0:c:c:Ks", "r:0:c:c:Kh:c:c:3s",
                                                         "r:0:c:c:Ks:c:c:3h", "r:0:c:c:Ks:c:c:3d:c"};
  static inline std::string localOut, remoteOut;
};

TEST_F(DistributedIsomorphicSolve, EvsMatchALocalSolveInRealSuits) {
  for (const std::string& path : kPaths) ExpectEvsAgree(remoteOut, localOut, path);
}

// Readers that would walk the coordinator's untrained turn and river
// storages refuse instead.
TEST_F(DistributedSolve, ReadersOfTheWholeTreeRefuseOnACoordinator) {
  EXPECT_NE(remoteOut.find("refused\nERROR: show_stats turn and river strategies are held by the workers\n"
                           "ERROR: dump_tree turn and river strategies are held by the workers\n"),
            std::string::npos)
      << remoteOut;
  EXPECT_NE(localOut.find("dump_tree ok!"), std::string::npos);
}

// The results block after the marker line.
std::vector<double> ResultsAfter(const std::string& out, const std::string& marker) {
  const size_t at = out.find(marker + "\n");
  if (at == std::string::npos) return Results("");
  return Results(out.substr(at, out.find("END\n", at) - at));
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A tree saved by one instance after a short solve of SpotLines, loaded by
// one instance (in the set-up) and by a coordinator with two workers, each
// then solving on for the same steps. The files of the suite: the
// saved tree, the same tree with its rivers forgotten, its first megabyte,
// and a sparse file one byte over what a worker accepts as an upload.
class CoordinatorLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suiteSetUp.Run(SaveAndLoad); }
  void SetUp() override { suiteSetUp.Check(); }
  static void TearDownTestSuite() {
    if (!directory.empty()) std::system(("rm -rf " + directory).c_str());
  }
  // The files, and the load and further solve on one instance.
  static void SaveAndLoad() {
    char pattern[] = "/tmp/quandrel_load_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    spotFile = directory + "/spot.tree";
    {
      Instance saver({});
      for (const std::string& line : SpotLines()) saver.Send(line);
      saver.Send("go 10 steps block");
      saver.Send("dump_tree " + spotFile);
      saver.Send("forget rivers");
      saver.Send("dump_tree " + directory + "/forgotten.tree");
      saver.CloseInput();
      ASSERT_EQ(saver.WaitForExit(), 0);
      ASSERT_EQ(CountOf(saver.Output(), "dump_tree ok!\n"), 2u) << saver.Output();
    }
    const std::string content = ReadFile(spotFile);
    ASSERT_GT(content.size(), 2000000u);
    std::ofstream(directory + "/truncated.tree", std::ios::binary) << content.substr(0, 1000000);
    const int big = open((directory + "/big.tree").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(big, 0);
    ASSERT_EQ(ftruncate(big, (off_t(256) << 30) + 1), 0) << "a sparse file of 256 GiB + 1 byte";
    close(big);

    Instance local({});
    for (const std::string& line : LoadAndSolveLines(spotFile)) local.Send(line);
    local.CloseInput();
    ASSERT_EQ(local.WaitForExit(), 0);
    localOut = local.Output();
  }
  // Loads the file, then solves on; the results of each after a marker line.
  static std::vector<std::string> LoadAndSolveLines(const std::string& file) {
    return {"set_threads 2", "load_tree " + file, "echo loaded", "calc_results", "go 20 steps block",
            "echo solved", "calc_results"};
  }
  static inline SuiteSetUp suiteSetUp;
  static inline std::string directory, spotFile, localOut;
};

TEST_F(CoordinatorLoad, TheWorkersLoadTheFileAndTheSolveGoesOn) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance coordinator({});
  coordinator.Send(ConnectLine(w0, w1, 3));
  for (const std::string& line : LoadAndSolveLines(spotFile)) coordinator.Send(line);
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  const std::string remoteOut = coordinator.Output();
  const std::string workerOut = w0.instance.Output() + w1.instance.Output();
  EXPECT_NE(remoteOut.find("load_tree ok!\nloaded\n"), std::string::npos) << remoteOut;
  // Each worker got the file as its upload, never the line itself.
  EXPECT_EQ(CountOf(workerOut, "> load_tree upload\n"), 2u) << workerOut;
  EXPECT_EQ(CountOf(workerOut, "> load_tree"), 2u) << workerOut;
  EXPECT_EQ(CountOf(workerOut, "\nload_tree ok!\n"), 2u) << workerOut;
  // As loaded, the results are the file's to the printed precision (the
  // workers' 16-bit reach may move the last digit); after more steps they
  // stay close to the same steps on one instance.
  for (const char* marker : {"loaded", "solved"}) {
    const std::vector<double> remote = ResultsAfter(remoteOut, marker), local = ResultsAfter(localOut, marker);
    for (size_t i = 0; i < remote.size(); ++i)
      EXPECT_NEAR(remote[i], local[i], std::string(marker) == "loaded" ? 0.002 : 0.01)
          << marker << " " << i << "\n" << remoteOut << "\n" << localOut;
  }
  const std::vector<double> solved = ResultsAfter(remoteOut, "solved");
  EXPECT_NEAR(solved[0] + solved[1], 100.0, 0.01);
}

// Every way the load fails on a coordinator answers one error line; what
// failed left no tree anywhere (the next go refuses instead of reaching the
// workers), and a later load that succeeds answers as on one instance. Too
// large a file and a file the coordinator cannot read are refused before any
// worker gets it; a tree with forgotten streets loads on the coordinator
// alone.
TEST_F(CoordinatorLoad, AFailedLoadLeavesAUsableCoordinator) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  // Worker 1 cannot write its upload file: a directory holds the name.
  const std::string blocker = w1.instance.directory + "/quandrel_temp";
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  Instance coordinator({});
  coordinator.Send(ConnectLine(w0, w1, 1));
  coordinator.Send("set_threads 2");
  for (const char* name : {"big", "truncated", "forgotten", "spot"})
    coordinator.Send("load_tree " + directory + "/" + name + ".tree");
  coordinator.Send("go 5 steps block");
  coordinator.Send("echo unblocked");
  ASSERT_TRUE(coordinator.WaitFor("unblocked\n")) << coordinator.Output();
  ASSERT_EQ(rmdir(blocker.c_str()), 0);
  coordinator.Send("load_tree " + spotFile);
  coordinator.Send("echo loaded");
  coordinator.Send("calc_results");
  coordinator.Send("echo worker_killed");
  ASSERT_TRUE(coordinator.WaitFor("worker_killed\n")) << coordinator.Output();
  w0.instance.Kill();
  coordinator.Send("load_tree " + spotFile);
  coordinator.Send("go 5 steps block");
  coordinator.Send("echo alive");
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  const std::string out = coordinator.Output();

  // In this order, each line whole.
  const std::string expected[] = {
      "ERROR: load_tree file too large to send to the workers (274877906945 bytes, at most 274877906944)",
      "ERROR: load_tree can't read from file (unexpected end of file)",
      "load_tree ok!",
      "ERROR: load_tree the workers could not load the tree (worker 1: can't write upload file (errno 21))",
      "ERROR: go missing/incorrect tree",
      "unblocked",
      "load_tree ok!",
      "loaded",
      "worker_killed",
      "ERROR: load_tree the workers could not load the tree (worker 0: worker disconnected)",
      "ERROR: go missing/incorrect tree",
      "alive"};
  size_t at = 0;
  for (const std::string& line : expected) {
    at = out.find("\n" + line + "\n", at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    at += line.size() + 1;
  }
  const std::vector<double> remote = ResultsAfter(out, "loaded"), local = ResultsAfter(localOut, "loaded");
  for (size_t i = 0; i < remote.size(); ++i) EXPECT_NEAR(remote[i], local[i], 0.002) << i << "\n" << out;
  EXPECT_EQ(out.find("unusable"), std::string::npos) << out;
  // Only the spot file reached the workers, twice each (the first time
  // refused by worker 1); the lost worker 0 ended the last load before
  // worker 1 got it. Each failed load after the size check had the workers
  // drop their trees and lines.
  const std::string first = w0.instance.Output(), second = w1.instance.Output();
  EXPECT_EQ(CountOf(first, "> load_tree"), 2u) << first;
  EXPECT_EQ(CountOf(second, "> load_tree upload\n< ERROR: load_tree can't write upload file (errno 21)\n"), 1u)
      << second;
  EXPECT_EQ(CountOf(second, "\nload_tree ok!\n"), 1u) << second;
  EXPECT_EQ(CountOf(second, "> load_tree"), 2u) << second;
  EXPECT_EQ(CountOf(second, "> free_tree\n< free_tree ok!\n> clear_lines\n< clear_lines ok!\n"), 4u) << second;
}

// A missing file, or one that is not a tree file, is refused before the
// coordinator frees its tree or asks anything of the workers: the loaded tree
// answers as before and the solve goes on with the workers, as on one
// instance that loaded only the good file.
TEST_F(CoordinatorLoad, AMissingOrForeignFileKeepsTheTreeInUse) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  const std::string foreign = directory + "/foreign.tree";
  std::ofstream(foreign) << "not a tree file, just text\n";
  Instance coordinator({});
  coordinator.Send(ConnectLine(w0, w1, 3));
  std::vector<std::string> lines = LoadAndSolveLines(spotFile);
  const auto loaded = std::find(lines.begin(), lines.end(), "echo loaded");
  ASSERT_NE(loaded, lines.end());
  lines.insert(loaded, {"load_tree " + directory + "/missing.tree", "load_tree " + foreign});
  for (const std::string& line : lines) coordinator.Send(line);
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  const std::string out = coordinator.Output();
  EXPECT_NE(out.find("\nload_tree ok!\nERROR: load_tree can't open file (errno 2)\nERROR: load_tree invalid file\nloaded\n"),
            std::string::npos)
      << out;
  for (const char* marker : {"loaded", "solved"}) {
    const std::vector<double> remote = ResultsAfter(out, marker), local = ResultsAfter(localOut, marker);
    for (size_t i = 0; i < remote.size(); ++i)
      EXPECT_NEAR(remote[i], local[i], std::string(marker) == "loaded" ? 0.002 : 0.01)
          << marker << " " << i << "\n" << out << "\n" << localOut;
  }
  // The workers saw the good file only, and were never asked to drop it.
  const std::string workerOut = w0.instance.Output() + w1.instance.Output();
  EXPECT_EQ(CountOf(workerOut, "> load_tree"), 2u) << workerOut;
  EXPECT_EQ(CountOf(workerOut, "> free_tree"), 0u) << workerOut;
}

// A coordinator forgets a street of a tree its workers trained by taking the
// tree home (the turn strategies come from the workers), and a tree saved
// with a forgotten street loads on it alone: from the same file the
// re-solves answer exactly as on one instance.
TEST_F(CoordinatorLoad, ForgottenStreetsReSolveOnTheCoordinatorAsOnOneInstance) {
  const std::string forgotten = directory + "/forgotten.tree";
  const std::vector<std::string> lines = {
      "set_threads 2",  "load_tree " + spotFile,
      "forget rivers",  "echo forgot",
      "show_strategy r:0:c:c:Kh:c:c:2c", "show_strategy r:0:c:c:Kh",
      "explo_partial r:0:b50:c:Kh:b50:c:3s", "calc_ev IP r:0:c:c:Kh:c:c:2c:c",
      "forget turns",   "show_strategy r:0:c:c:Kh:c",
      "load_tree " + forgotten, "echo reloaded",
      "calc_results",   "show_strategy r:0:c:c:Kh:c:c:2c",
      "solve_all_splits rivers", "show_strategy r:0:b50:c:Kh:b50:c:3s",
      "rebuild_forgotten_streets", "go 3 steps block",
      "calc_results",   "echo end"};
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance local({"-k"});
  Instance coordinator({"-k"});
  coordinator.Send(ConnectLine(w0, w1, 3));
  for (Instance* instance : {&local, &coordinator}) {
    for (const std::string& line : lines) instance->Send(line);
    instance->CloseInput();
  }
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  ASSERT_EQ(local.WaitForExit(), 0);
  const std::string remoteOut = coordinator.Output(), localOut = local.Output();
  const size_t remoteAt = remoteOut.find("forgot\n"), localAt = localOut.find("forgot\n");
  ASSERT_NE(remoteAt, std::string::npos) << remoteOut;
  ASSERT_NE(localAt, std::string::npos) << localOut;
  EXPECT_EQ(remoteOut.substr(remoteAt), localOut.substr(localAt));
  EXPECT_EQ(remoteOut.find("ERROR"), std::string::npos) << remoteOut;
  // The workers sent their data for the river forget, then freed their
  // trees, and got no pass once the tree was home.
  for (Worker* worker : {&w0, &w1}) {
    const std::string out = worker->instance.Output();
    EXPECT_EQ(CountOf(out, "> get_worker_data\n"), 1u) << out;
    const size_t freed = out.find("> free_tree\n");
    ASSERT_NE(freed, std::string::npos) << out;
    EXPECT_EQ(out.find("> traverse_subgames", freed), std::string::npos) << out;
    worker->instance.ExpectRunning("after the re-solves");
  }
}

// A worker of the test's own on a loopback port: it serves one connection,
// answers every request as done ("<word> ok!") but refuses every pass with
// an error line, whatever the game.
class RefusingWorker {
 public:
  RefusingWorker() : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor.local_endpoint().port();
    thread = std::thread([this] { Serve(); });
  }
  // The connection ends with its coordinator; one never made is made here,
  // so that the wait for it ends.
  ~RefusingWorker() {
    if (!accepted.load()) {
      asio::io_context other;
      asio::ip::tcp::socket unblock(other);
      asio::error_code ignored;
      unblock.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ignored);
      thread.join();
      return;
    }
    thread.join();
  }
  RefusingWorker(const RefusingWorker&) = delete;
  RefusingWorker& operator=(const RefusingWorker&) = delete;

  static inline const std::string refusal = "traverse_subgames this worker refuses every pass";
  int port = 0;

 private:
  void Serve() {
    asio::ip::tcp::socket socket(io);
    asio::error_code error;
    acceptor.accept(socket, error);
    accepted = true;
    if (error) return;
    for (;;) {
      uint8_t type = 0;
      std::string text;
      std::vector<uint8_t> payload;
      try {
        if (!ReceiveFrame(socket, type, text, "", payload)) return;
      } catch (const std::exception&) {
        return;
      }
      const std::string word = text.substr(0, text.find(' '));
      const std::string reply = word == "traverse_subgames" ? "ERROR: " + refusal + "\n" : word + " ok!\n";
      if (SendTextFrame(socket, frameReply, reply)) return;  // the connection failed
    }
  }

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::atomic<bool> accepted{false};
  std::thread thread;
};

// A worker that cannot serve a pass answers an error line, which the
// coordinator prints: a blocking go ends with it instead of its ok line, a
// threaded solve stops with it, and calc_results answers it; every process
// goes on. The other worker served the first pass of the refused iteration,
// which the coordinator never completed: it is a pass ahead of the
// coordinator's game and contributes no number until the tree is built
// again.
TEST(Coordinator, AWorkersRefusalOfAPassIsPrinted) {
  Worker w0;
  RefusingWorker w1;
  ASSERT_TRUE(w0.Ready());
  Instance coordinator({"-k"});
  coordinator.Send("connect_to_workers 127.0.0.1:" + std::to_string(w0.port) + " 1 127.0.0.1:" +
                   std::to_string(w1.port) + " 1");
  coordinator.Send("set_threads 2");
  coordinator.Send("load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt");
  coordinator.Send("go 3 steps block");
  coordinator.Send("calc_results");
  coordinator.Send("build_tree");
  coordinator.Send("calc_results");
  coordinator.Send("go");
  ASSERT_TRUE(coordinator.WaitFor("SOLVER: stopped", 2)) << coordinator.Output();
  coordinator.Send("ping");
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  const std::string out = coordinator.Output();
  const std::string refusal = "worker 1 answered: " + RefusingWorker::refusal;
  EXPECT_NE(out.find("SOLVER: stopped (error: " + refusal + ")\nERROR: go " + refusal +
                     "\nERROR: calc_results worker 0 holds another game (iterations)\n"
                     "ERROR: calc_results " + refusal + "\nSOLVER: started\nSOLVER: stopped (error: " + refusal +
                     ")\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("go ok!"), std::string::npos) << out;
  EXPECT_NE(out.find("*    multicast            *        "), std::string::npos) << out;
  w0.instance.ExpectRunning("after the refused passes");
}

TEST(Coordinator, AWorkerLostMidSolveEndsTheSolveInOrder) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance coordinator({});
  coordinator.Send(ConnectLine(w0, w1, 1));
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
  // Forwarded lines run locally, then report the lost worker.
  EXPECT_NE(out.find("set_pot ok!\nERROR: lost worker: worker disconnected\n"), std::string::npos) << out;
  EXPECT_NE(out.find("alive\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("time (avg of"), std::string::npos) << out;
}

// A worker serving one coordinator accepts the connection of a second but
// reads nothing of it: the second's connect_to_workers gives up with an
// error line, keeps its own working worker list and closes the connection
// it opened, so it is served once the first coordinator has gone.
TEST(Coordinator, AWorkerServingAnotherCoordinatorDoesNotAnswer) {
  Worker busy, free;
  ASSERT_TRUE(busy.Ready() && free.Ready());
  const std::string busyAddress = "127.0.0.1:" + std::to_string(busy.port);
  Instance first({});
  first.Send("connect_to_workers " + busyAddress + " 1");
  ASSERT_TRUE(first.WaitFor("connect_to_workers ok!\n")) << first.Output();
  Instance second({});
  second.Send("connect_to_workers 127.0.0.1:" + std::to_string(free.port) + " 1");
  ASSERT_TRUE(second.WaitFor("connect_to_workers ok!\n")) << second.Output();
  second.Send("connect_to_workers " + busyAddress + " 1");
  second.Send("ping");
  second.Send("echo after_ping");
  // Half a minute (more in a slowed-down build) is well past the command's
  // own bound and far short of for ever.
  ASSERT_TRUE(second.WaitFor("after_ping\n", 1, 30)) << second.Output();
  std::string out = second.Output();
  EXPECT_NE(out.find("connect_to_workers ok!\nERROR: connect_to_workers " + busyAddress + " does not answer\n"),
            std::string::npos) << out;
  // The lists hold the free worker, still connected.
  EXPECT_TRUE(std::regex_search(out, std::regex("\n0    127\\.0\\.0\\.1 +" + std::to_string(free.port) +
                                                " +[0-9.]+ms\n\\*    multicast +\\* +[0-9.]+ms\nEND\n")))
      << out;
  EXPECT_EQ(out.find("\n1    127"), std::string::npos) << out;
  // The first coordinator's worker is undisturbed.
  first.Send("ping");
  ASSERT_TRUE(first.WaitFor("*    multicast")) << first.Output();
  // Once the first coordinator has gone, the worker serves the second.
  first.Send("exit");
  ASSERT_EQ(first.WaitForExit(), 0) << first.Output();
  second.Send("connect_to_workers " + busyAddress + " 1");
  second.Send("echo reconnected");
  ASSERT_TRUE(second.WaitFor("reconnected\n")) << second.Output();
  out = second.Output();
  EXPECT_NE(out.find("connect_to_workers ok!\nreconnected\n"), std::string::npos) << out;
  second.CloseInput();
  EXPECT_EQ(second.WaitForExit(), 0) << second.Output();
}

// One worker stopped (SIGSTOP) in the middle of a solve: the solve cannot
// go on, but stop and the lines that do not need the worker answer at once;
// they reach the workers, in order, once it runs again, and the solve then
// ends with its stop line. ping answers within its bound (a few seconds a
// row): the other worker with its time, the stopped one and the multicast
// as not answering.
TEST(Coordinator, AStoppedWorkerHoldsUpOnlyTheSolve) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance coordinator({});
  coordinator.Send(ConnectLine(w0, w1, 1));
  for (const std::string& line : SpotLines()) coordinator.Send(line);
  coordinator.Send("go");
  ASSERT_TRUE(coordinator.WaitFor("SOLVER: started")) << coordinator.Output();
  ASSERT_TRUE(w1.instance.Signal(SIGSTOP));
  // Whatever happens below, the worker runs again before it is asked to exit.
  struct Resume {
    Instance& instance;
    ~Resume() { instance.Signal(SIGCONT); }
  } resume{w1.instance};
  coordinator.Send("stop");
  ASSERT_TRUE(coordinator.WaitFor("stop ok!\n", 1, 30)) << coordinator.Output();
  coordinator.Send("set_info_freq 7");
  coordinator.Send("show_settings");
  coordinator.Send("ping");
  coordinator.Send("echo answered");
  // A minute (more in a slowed-down build) is well past ping's bounds and
  // far short of for ever.
  ASSERT_TRUE(coordinator.WaitFor("answered\n", 1, 60)) << coordinator.Output();
  // Every request of the solve needs the stopped worker: it cannot have
  // ended yet.
  std::string out = coordinator.Output();
  EXPECT_EQ(out.find("SOLVER: stopped"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex("id   host                 port     time \\(avg of 10\\)\n"
                      "0    127\\.0\\.0\\.1            " + std::to_string(w0.port) + " +[0-9]+\\.[0-9]ms\n"
                      "1    127\\.0\\.0\\.1            " + std::to_string(w1.port) + " +does not answer\n"
                      "\\*    multicast            \\*        does not answer\nEND\nanswered\n")))
      << out;
  EXPECT_NE(out.find("stop ok!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set_info_freq ok!\n"), std::string::npos) << out;
  ASSERT_TRUE(w1.instance.Signal(SIGCONT));
  ASSERT_TRUE(coordinator.WaitFor("SOLVER: stopped (requested)\n")) << coordinator.Output();
  coordinator.Send("echo after_solve");
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0) << coordinator.Output();
  out = coordinator.Output();
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("after_solve\n"), std::string::npos) << out;
  // Both workers got the held lines in the order of the console.
  for (Worker* worker : {&w0, &w1}) {
    ASSERT_TRUE(worker->instance.WaitFor("> echo after_solve\n")) << worker->instance.Output();
    const std::string lines = worker->instance.Output();
    const size_t stop = lines.find("> stop\n"), frequency = lines.find("> set_info_freq 7\n"),
                 settings = lines.find("> show_settings\n"), answered = lines.find("> echo answered\n"),
                 after = lines.find("> echo after_solve\n");
    EXPECT_TRUE(stop != std::string::npos && stop < frequency && frequency < settings && settings < answered &&
                answered < after)
        << lines;
  }
}

// Lines typed during a solve run here at once and reach the workers between
// iterations; every pass and query meanwhile checks the game the workers
// were sent. A line that changes the game, typed at any point of a solve
// and followed at once by a query, neither stops the solve nor gives a
// refusal, whichever of the console and the solver thread comes first; the
// solve goes on, as on one instance, and once it has ended the workers hold
// every line and answer the checks. Each round waits for another number of
// progress blocks before the line, so the rounds meet the solve at
// different points.
//
// A query that reads a worker's numbers right after such a line reads the
// game of the line there too: a strategy set during the solve (each round
// another share, at a turn node of either worker or a river node) is what
// show_strategy answers at once, exactly, as on one instance; the solve
// moves it only in a later iteration.
TEST(Coordinator, LinesHeldDuringASolveNeverBreakIt) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance coordinator({"-k"});
  coordinator.Send(ConnectLine(w0, w1, 1));
  coordinator.Send("set_threads 2");
  coordinator.Send("load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt");
  coordinator.Send("set_info_freq 1");
  const std::string progress = "SOLVER:\nrunning time: ";
  const char* const changes[][2] = {{"set_pot 0 0 80", "set_pot 0 0 100"},
                                    {"set_must_use_hole_cards 2", "set_must_use_hole_cards 0"}};
  // Turn nodes of worker 0 (Kd) and worker 1 (Ah), and a river node of
  // worker 1; two actions each.
  const char* const strategyNodes[] = {"r:0:c:c:Kd", "r:0:c:c:Ah", "r:0:c:c:Ah:c:c:3c"};
  const auto share = [](int round) { return 0.05 * (round + 1); };
  constexpr int rounds = 12;
  for (int round = 0; round < rounds; ++round) {
    const std::string& out = coordinator.Output();
    const size_t before = CountOf(out, progress);
    const auto& change = changes[round % 2];
    coordinator.Send("go");
    ASSERT_TRUE(coordinator.WaitFor(progress, before + round % 3, 60)) << round << "\n" << coordinator.Output();
    coordinator.Send(change[0]);
    coordinator.Send("calc_results");
    char values[2][16];
    snprintf(values[0], sizeof values[0], "%.2f", share(round));
    snprintf(values[1], sizeof values[1], "%.2f", 1 - share(round));
    const std::string node = strategyNodes[round % 3];
    coordinator.Send("set_strategy " + node + Repeated(values[0], 1326) + Repeated(values[1], 1326));
    coordinator.Send("echo strategy_" + std::to_string(round));
    coordinator.Send("show_strategy " + node);
    // Two measurements later the solve has passed the line on to the
    // workers and checked their game with it.
    ASSERT_TRUE(coordinator.WaitFor(progress, before + round % 3 + 2, 60)) << round << "\n" << coordinator.Output();
    coordinator.Send("stop");
    ASSERT_TRUE(coordinator.WaitFor("SOLVER: stopped (", round + 1, 60)) << round << "\n" << coordinator.Output();
    coordinator.Send(change[1]);
    coordinator.Send("calc_results");
    coordinator.Send("echo round_" + std::to_string(round));
    ASSERT_TRUE(coordinator.WaitFor("\nround_" + std::to_string(round) + "\n", 1, 60)) << coordinator.Output();
  }
  coordinator.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  const std::string out = coordinator.Output();
  EXPECT_EQ(out.find("holds another game"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  EXPECT_EQ(CountOf(out, "SOLVER: stopped (requested)\n"), static_cast<size_t>(rounds)) << out;
  // Each combo the node is reached with plays the shares set (a combo the
  // board blocks shows 0 for both actions).
  for (int round = 0; round < rounds; ++round) {
    const std::string marker = "strategy_" + std::to_string(round);
    const std::vector<std::vector<double>> rows = NumberLinesAfter(out, marker, 2, true);
    ASSERT_EQ(rows.size(), 2u) << marker << "\n" << out;
    int live = 0;
    for (size_t c = 0; c < 1326; ++c) {
      if (rows[0][c] == 0 && rows[1][c] == 0) continue;
      ++live;
      EXPECT_NEAR(rows[0][c], share(round), 1e-6) << marker << " combo " << c;
      EXPECT_NEAR(rows[1][c], 1 - share(round), 1e-6) << marker << " combo " << c;
    }
    EXPECT_GT(live, 0) << marker;
  }
  // Both workers got every line.
  for (Worker* worker : {&w0, &w1}) {
    ASSERT_TRUE(worker->instance.WaitFor("> echo round_" + std::to_string(rounds - 1) + "\n"));
    const std::string lines = worker->instance.Output();
    for (const auto& change : changes)
      EXPECT_EQ(CountOf(lines, std::string("> ") + change[0] + "\n"), rounds / 2u) << change[0];
  }
}

// A test's own connection straight to a worker, closed on every way out of
// the test (a failed assertion, or the exception of a lost worker).
struct CloseConnection {
  void operator()(RemoteClient* client) const { DestroyRemoteClient(client); }
};
using WorkerConnection = std::unique_ptr<RemoteClient, CloseConnection>;

WorkerConnection ConnectTo(const Worker& worker) {
  return WorkerConnection(ConnectWorker("127.0.0.1", worker.port, [](const char*) {}));
}

// Requests over one connection to a worker, with an optional payload.
auto AskWorker(RemoteClient* client) {
  return [client](const std::string& text, const std::vector<uint8_t>* payload = nullptr) {
    return RequestWorker(client, text, "", payload);
  };
}

TEST(Coordinator, WorkerRefusesMalformedRequests) {
  Worker worker;
  ASSERT_TRUE(worker.Ready());
  const WorkerConnection client = ConnectTo(worker);
  ASSERT_NE(client, nullptr);
  const auto ask = AskWorker(client.get());
  // Not a worker yet: no data, no strategy, and a pass is refused.
  PeerMessage reply = ask("get_worker_data");
  EXPECT_EQ(reply.text, "get_worker_data ok!\n");
  EXPECT_TRUE(reply.payload.empty());
  EXPECT_EQ(ask("get_worker_strategy 0 0 -1 -1").text, "");
  EXPECT_EQ(ask("init_worker 2 1.0 2.0").text, "ERROR: init_worker incorrect or missing argument\n");
  EXPECT_EQ(ask("init_worker 0 1.0 0").text, "ERROR: init_worker incorrect or missing argument\n");
  EXPECT_EQ(ask("init_worker 1 1.0 2.0").text, "init_worker ok!\n");
  EXPECT_EQ(ask("init_worker 0 1").text, "init_worker ok!\n");
  // A worker without a tree holds another game than any token with one, in
  // the same words whatever reads its numbers.
  std::string token = GameFingerprint(true);
  for (size_t at = token.find('*'); at != std::string::npos; at = token.find('*')) token.replace(at, 1, "00000000");
  for (const char* read : {"traverse_subgames 0 1", "get_worker_strategy 0 0 -1 -1", "get_worker_ev 0 0 5 -1",
                           "check_game"}) {
    const std::string word = std::string(read).substr(0, std::string(read).find(' '));
    EXPECT_EQ(ask(std::string(read) + " " + token).text, "ERROR: " + word + " holds another game (no tree)\n");
  }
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
  // Only the end mark: every chance node of the split is left out.
  MemoryWriter endOnly;
  WriteValue(endOnly, int32_t(-1));
  std::vector<uint8_t> endOnlyPayload = CompressBlob(endOnly.TakeBuffer());
  EXPECT_NE(ask("go").text.find("go ok!\n"), std::string::npos);
  reply = ask("traverse_subgames 0 1", &endOnlyPayload);
  EXPECT_EQ(reply.text, "ERROR: traverse_subgames malformed request\n");
  EXPECT_TRUE(reply.payload.empty());
  reply = ask("get_worker_data");
  EXPECT_EQ(reply.text, "get_worker_data ok!\n");
  EXPECT_FALSE(reply.payload.empty());
  // Expected values: only nodes of this worker's turn subgames, with the
  // reaches in the request; the worker's own measurement is never run.
  EXPECT_EQ(ask("get_worker_ev 2 0 -1 -1").text, "ERROR: get_worker_ev incorrect or missing argument\n");
  for (const char* line : {"get_worker_ev 0 0 -1 -1", "get_worker_ev 0 0 5 -1", "get_worker_ev 1 99999 5 -1",
                           "get_worker_ev 0 0 60 -1"}) {
    reply = ask(line);
    EXPECT_EQ(reply.text, "ERROR: get_worker_ev incorrect request\n") << line;
    EXPECT_TRUE(reply.payload.empty());
  }
  EXPECT_EQ(ask("calc_ev OOP r:0:c:c:Kh").text, "ERROR: calc_ev needs strategies this worker does not train\n");
  EXPECT_EQ(ask("get_curr_alg").text, "kel_cfr\n");  // still serving
}

// The payload of a pass over SpotLines' tree as a coordinator writes it: the
// tree built here, one record per chance node in walk order, each with the
// full reach of every flop hand. `here`, when given, runs while that tree
// and the split of one worker of weight 1 are in place.
std::vector<uint8_t> SpotPassRequest(const std::function<void()>& here = nullptr) {
  for (const std::string& line : SpotLines()) {
    if (line.rfind("set_threads", 0) == 0) continue;
    ExecuteCommand(SplitCommandLine(line));
    TakeOutput();
  }
  std::vector<uint8_t> payload;
  if (!gameTree) return payload;
  const std::vector<double> savedWeights = workerWeights;
  workerWeights = {1.0};
  PlanWorkSplits();
  MemoryWriter writer;
  const auto hands = static_cast<int16_t>(gameTree->runoutTree->hands.size());
  for (int32_t node : recordChanceNodes) {
    WriteValue(writer, node);
    WriteValue(writer, hands);
    for (int16_t h = 0; h < hands; ++h) WriteValue(writer, uint16_t(65535));
  }
  WriteValue(writer, int32_t(-1));
  if (here) here();
  workerWeights = savedWeights;
  PlanWorkSplitsFor(nullptr);
  ExecuteCommand(SplitCommandLine("free_tree"));
  TakeOutput();
  return CompressBlob(writer.TakeBuffer());
}

// A worker whose turn or river storages were forgotten answers every pass
// with one error line and no payload, and keeps serving; once the streets
// are rebuilt the same request runs again.
TEST(Coordinator, AWorkerRefusesPassesOverForgottenStreets) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  const std::vector<uint8_t> request = SpotPassRequest();
  ASSERT_FALSE(request.empty());
  Worker worker;
  ASSERT_TRUE(worker.Ready());
  const WorkerConnection client = ConnectTo(worker);
  ASSERT_NE(client, nullptr);
  const auto ask = AskWorker(client.get());
  ASSERT_EQ(ask("init_worker 0 1").text, "init_worker ok!\n");
  const char* const passes[] = {"traverse_subgames 0 1", "traverse_subgames 0 0", "traverse_subgames 1 1",
                                "traverse_subgames 1 0"};
  for (const char* forget : {"forget rivers", "forget turns"}) {
    for (const std::string& line : SpotLines()) ask(line);
    for (const char* pass : passes) {
      const PeerMessage reply = ask(pass, &request);
      EXPECT_EQ(reply.text, "traverse_subgames ok!\n") << forget << ": " << pass;
      EXPECT_FALSE(reply.payload.empty()) << forget << ": " << pass;
    }
    EXPECT_EQ(ask(forget).text, "forget ok!\n");
    for (const char* pass : passes) {
      const PeerMessage reply = ask(pass, &request);
      EXPECT_EQ(reply.text, "ERROR: traverse_subgames subgame storages not in memory (street forgotten)\n")
          << forget << ": " << pass;
      EXPECT_TRUE(reply.payload.empty());
    }
    EXPECT_EQ(ask("get_curr_alg").text, "kel_cfr\n");  // still serving
    EXPECT_EQ(ask("rebuild_forgotten_streets").text, "rebuild_forgotten_streets ok!\n");
    const PeerMessage again = ask(passes[0], &request);
    EXPECT_EQ(again.text, "traverse_subgames ok!\n") << forget;
    EXPECT_FALSE(again.payload.empty());
  }
}

// A worker averages with its coordinator's delay. A tree at iteration 0
// has not used its delay: a token with another one is the same game, and
// the first training passes give the worker the delay their token carries
// (here 360, where the rule would give this small tree 60). Past iteration
// 0 a token with another delay is another game, and a delay the tree cannot
// take is refused as such.
TEST(Coordinator, AWorkerAveragesWithItsCoordinatorsDelay) {
  ASSERT_TRUE(InitEvaluatorTables());
  InitComboTables();
  // The tokens of SpotLines' game on one worker of weight 1, built here
  // from the settings a worker starts with.
  ResetForwardedSettings();
  auto token = [](int32_t iteration, uint32_t passes, int32_t delay) {
    gameTree->iteration = iteration;
    gameTree->workerPasses = passes;
    gameTree->averagingDelay = delay;
    return GameFingerprint();
  };
  std::string firstPass, secondPass, afterIteration, otherDelay, unusableDelay;
  const std::vector<uint8_t> request = SpotPassRequest([&] {
    firstPass = token(0, 0, 360);
    secondPass = token(0, 1, 360);
    afterIteration = token(1, 2, 360);
    otherDelay = token(1, 2, 60);
    unusableDelay = token(0, 0, kMaxAveragingDelay + 1);
  });
  ASSERT_FALSE(request.empty());

  Worker worker;
  ASSERT_TRUE(worker.Ready());
  const WorkerConnection client = ConnectTo(worker);
  ASSERT_NE(client, nullptr);
  const auto ask = AskWorker(client.get());
  ASSERT_EQ(ask("init_worker 0 1").text, "init_worker ok!\n");
  for (const std::string& line : SpotLines()) ask(line);
  EXPECT_EQ(ask("check_game " + firstPass).text, "check_game ok!\n");
  EXPECT_EQ(ask("traverse_subgames 0 1 " + firstPass, &request).text, "traverse_subgames ok!\n");
  EXPECT_EQ(ask("traverse_subgames 0 0 " + secondPass, &request).text, "traverse_subgames ok!\n");
  EXPECT_EQ(ask("check_game " + afterIteration).text, "check_game ok!\n");
  EXPECT_EQ(ask("check_game " + otherDelay).text, "ERROR: check_game holds another game (averaging delay)\n");
  const PeerMessage refused = ask("traverse_subgames 0 1 " + otherDelay, &request);
  EXPECT_EQ(refused.text, "ERROR: traverse_subgames holds another game (averaging delay)\n");
  EXPECT_TRUE(refused.payload.empty());
  EXPECT_NE(ask("build_tree").text.find("build_tree ok!\n"), std::string::npos);
  EXPECT_EQ(ask("traverse_subgames 0 1 " + unusableDelay, &request).text,
            "ERROR: traverse_subgames holds another game (averaging delay)\n");
  EXPECT_EQ(ask("traverse_subgames 0 1 " + firstPass, &request).text, "traverse_subgames ok!\n");
}

// The settings sync that init_worker opens stores a compression level for
// the next build, for the connection that sent init_worker alone: a client
// that comes once that connection is gone, before its sync ended, applies
// its level to the tree as on one instance.
TEST(Coordinator, ASettingsSyncKeepsTheTreeForItsHolderAlone) {
  Worker worker;
  ASSERT_TRUE(worker.Ready());
  {
    const WorkerConnection holder = ConnectTo(worker);
    ASSERT_NE(holder, nullptr);
    const auto ask = AskWorker(holder.get());
    for (const std::string& line : SpotLines()) ASSERT_EQ(ask(line).text.find("ERROR"), std::string::npos) << line;
    ASSERT_EQ(ask("set_compression 0").text, "set_compression ok!\n");
    ASSERT_EQ(ask("init_worker 0 1").text, "init_worker ok!\n");
    // Stored only; the sync stays open, as the connection goes.
    EXPECT_EQ(ask("zk4_set_compression 2").text, "zk4_set_compression ok!\n");
  }
  const WorkerConnection front = ConnectTo(worker);
  ASSERT_NE(front, nullptr);
  const auto ask = AskWorker(front.get());
  EXPECT_EQ(ask("set_compression 3").text, "set_compression ok!\n");
  EXPECT_EQ(ask("get_actual_compression").text, "compression 3\n");
}

// The rows of a show_strategy reply: every line of numbers before END.
std::vector<std::vector<double>> StrategyRows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line) && line != "END") {
    std::istringstream numbers(line);
    std::vector<double> values;
    double v;
    while (numbers >> v) values.push_back(v);
    rows.push_back(values);
  }
  return rows;
}

// A front end connected straight to a worker, once its coordinator has gone,
// reads only the turn subgames that worker trains. Each turn card's river
// decision is answered by exactly one of the two workers, with the strategy
// the coordinator read from it; flop nodes, the other worker's turn cards and
// every query that carries a reach from the root or reads the whole tree are
// refused with one error line.
TEST(Coordinator, AWorkerAnswersOnlyAboutTheSubgamesItTrains) {
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  // The turn cards of SpotLines' board, and for each a river decision below
  // it (IP facing a check: check or bet 75).
  std::vector<std::string> turnCards, riverPaths;
  for (const char rank : std::string("23456789TJQKA"))
    for (const char suit : std::string("shdc")) {
      const std::string card = std::string(1, rank) + suit;
      if (card == "Qs" || card == "7h" || card == "2d") continue;
      turnCards.push_back(card);
      riverPaths.push_back("r:0:c:c:" + card + ":c:c:" + (card == "3s" ? "3h" : "3s") + ":c");
    }
  std::string coordinatorOut;
  {
    Instance coordinator({});
    coordinator.Send(ConnectLine(w0, w1, 1));
    for (const std::string& line : SpotLines()) coordinator.Send(line);
    coordinator.Send("go 5 steps block");
    for (const std::string& path : riverPaths) {
      coordinator.Send("echo " + path);
      coordinator.Send("show_strategy " + path);
    }
    coordinator.CloseInput();
    ASSERT_EQ(coordinator.WaitForExit(), 0);
    coordinatorOut = coordinator.Output();
  }

  const std::string refused = " needs strategies this worker does not train\n";
  std::vector<int> answers(riverPaths.size(), 0);
  int answered[2] = {0, 0};
  bool trained = false;
  for (int w = 0; w < 2; ++w) {
    Worker& worker = w == 0 ? w0 : w1;
    const WorkerConnection client = ConnectTo(worker);
    ASSERT_NE(client, nullptr);
    auto ask = [&client](const std::string& text) { return RequestWorker(client.get(), text, "", nullptr).text; };
    // The flop, and what needs a reach from the root or the whole tree.
    const std::string turnNode = "r:0:c:c:" + turnCards[0];
    for (const std::string& line : std::vector<std::string>{
             "show_strategy r:0", "show_strategy r:0:c", "show_strategy_pp r:0", "show_range OOP " + riverPaths[0],
          "show_probs " + turnNode, "calc_eq_node IP " + riverPaths[0], "calc_line_freq " + riverPaths[0],
          "calc_global_freq " + turnNode, "calc_ev OOP " + turnNode, "calc_ev_pp IP " + riverPaths[0],
          "calc_results", "show_stats", "dump_tree spot.tree"})
      EXPECT_EQ(ask(line), "ERROR: " + line.substr(0, line.find(' ')) + refused) << line;
    // What needs no strategy still answers: the range at the root.
    EXPECT_EQ(StrategyRows(ask("show_range IP")).size(), 1u);
    // Each river decision: this worker's own, as the coordinator read it, or
    // refused.
    for (size_t k = 0; k < riverPaths.size(); ++k) {
      const std::string reply = ask("show_strategy " + riverPaths[k]);
      if (reply.rfind("ERROR: ", 0) == 0) {
        EXPECT_EQ(reply, "ERROR: show_strategy" + refused) << riverPaths[k];
        continue;
      }
      ++answers[k];
      ++answered[w];
      const std::vector<std::vector<double>> rows = StrategyRows(reply);
      const std::vector<std::vector<double>> expected = NumberLinesAfter(coordinatorOut, riverPaths[k], 2);
      ASSERT_EQ(rows.size(), 2u) << riverPaths[k] << ": " << reply.substr(0, 200);
      ASSERT_EQ(expected.size(), 2u) << riverPaths[k] << "\n" << coordinatorOut.substr(0, 2000);
      // The coordinator printed the worker's values to six digits.
      double largest = 0;
      for (size_t a = 0; a < 2; ++a) {
        ASSERT_EQ(rows[a].size(), 1326u);
        for (size_t c = 0; c < 1326; ++c) {
          largest = std::max(largest, std::fabs(rows[a][c] - expected[a][c]));
          if (rows[a][c] > 0.01 && rows[a][c] < 0.49) trained = true;
        }
      }
      EXPECT_LT(largest, 1e-5) << riverPaths[k];
    }
  }
  for (size_t k = 0; k < riverPaths.size(); ++k) EXPECT_EQ(answers[k], 1) << riverPaths[k];
  EXPECT_GT(answered[0], 0);
  EXPECT_GT(answered[1], 0);
  // The solve moved the strategies away from the uniform start.
  EXPECT_TRUE(trained);
}

// The float pairs of get_worker_ev: exactly two arrays of the expected
// count, finite values, nothing after them.
TEST(Coordinator, FloatPairsAreReadOnlyWhenTheyFitExactly) {
  PooledArray pair[2];
  for (int k = 0; k < 2; ++k) {
    ResizePresent(pair[k], 3, false);
    for (int h = 0; h < 3; ++h) pair[k].data[h] = static_cast<float>(k * 10 + h) - 0.5f;
  }
  PooledArray back[2];
  ASSERT_TRUE(ReadFloatPair(WriteFloatPair(pair), 3, back));
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(back[k].count, 3);
    for (int h = 0; h < 3; ++h) EXPECT_EQ(back[k].data[h], pair[k].data[h]);
  }
  // An absent array travels as zeros.
  PooledArray absent[2];
  absent[0].count = 2;
  ResizePresent(absent[1], 2, false);
  absent[1].data[0] = absent[1].data[1] = 1.0f;
  ASSERT_TRUE(ReadFloatPair(WriteFloatPair(absent), 2, back));
  EXPECT_EQ(back[0].data[0], 0.0f);
  EXPECT_EQ(back[1].data[1], 1.0f);

  auto stream = [](std::vector<int32_t> counts, std::vector<float> values, bool extra) {
    MemoryWriter writer;
    size_t next = 0;
    for (int32_t count : counts) {
      WriteValue(writer, count);
      for (int32_t h = 0; h < count && next < values.size(); ++h) WriteValue(writer, values[next++]);
    }
    if (extra) WriteValue(writer, int32_t(0));
    return CompressBlob(writer.TakeBuffer());
  };
  PooledArray untouched[2];
  const std::vector<std::vector<uint8_t>> bad = {
      {},                                                  // no payload
      {1, 2, 3},                                           // not a zstd frame
      stream({2, 2}, {1, 2, 3, 4}, false),                 // wrong count
      stream({3}, {1, 2, 3}, false),                       // one array only
      stream({3, 3}, {1, 2, 3, 4, 5, 6}, true),            // bytes after the arrays
      stream({3, 3}, {1, 2, 3, 4, NAN, 6}, false),         // not finite
      stream({3, 3}, {1, 2, 3, 4, 5, INFINITY}, false),    // not finite
      stream({3, -3}, {1, 2, 3}, false),                   // negative count
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(ReadFloatPair(bad[i], 3, untouched)) << i;
    EXPECT_EQ(untouched[0].data, nullptr) << i;
  }
}

// Every family of forwarded commands after a short solve (or, with
// ownStart, after the row's own lines alone), on a coordinator
// with two workers and on one instance: the workers keep running, and
// calc_results and the strategies and EVs of a flop, a turn and a river
// node agree. The workers' passes carry the reach in 16 bits, so the two
// solves differ by the noise that brings (well inside these bounds); a
// fault is a difference of another size. A family the coordinator refuses
// has its error line there and runs without those lines on the one instance.
//
// Lines may name the workers' addresses as {w0} and {w1}, and a third
// worker's as {spare} (started for the rows that name it, so that the
// coordinator can let both go); a connect_to_workers line runs on the
// coordinator alone, the line {direct} has the test send toWorker1Alone
// straight to worker 1 (which the coordinator must have let go) before the
// coordinator goes on, the line {second} has a second coordinator connect
// to both workers (same order and weights), run secondCoordinator and exit
// (the coordinator must have let both go), and the line {restart} has it
// kill worker 1 and start it again on its port. A row whose
// workers cannot serve the coordinator's game lists the error lines it must
// answer, in order; the one instance then runs none of its lines, and every
// probe the coordinator answers with a number must still agree with it (with
// wholeAgain, every probe must answer: the row's last lines rebuild or
// reload the spot and solve it as far as the one instance did).
struct ForwardedFamily {
  std::string name;
  std::vector<std::string> lines;
  std::string refusal;  // the coordinator's error line for the first line; empty: none
  std::vector<std::string> beforeConnect = {};       // both instances, before the coordinator connects
  std::vector<std::string> earlierCoordinator = {};  // run on the same workers by a coordinator that then exits
  std::vector<std::string> toWorker1Alone = {};
  std::vector<std::string> errors = {};
  bool wholeAgain = false;  // a row with errors whose lines end with the game whole again: every probe answers
  std::vector<std::string> secondCoordinator = {};  // run on both workers at {second}
  bool ownStart = false;  // no spot and first solve before the lines: they set up the game themselves
  std::vector<std::string> bothPrint = {};  // lines the coordinator and the one instance each print
};

void PrintTo(const ForwardedFamily& family, std::ostream* out) { *out << family.name; }

const char kFlopNode[] = "r:0";
const char kTurnNode[] = "r:0:c:c:Ah";
const char kRiverNode[] = "r:0:c:c:Ah:c:c:3c";

// A hand-type order that ranks a pair below high card.
const std::string kPairFirst = " pair highcard twopair trips straight flush fullhouse quads straightflush";
const std::string kStartOrder = " highcard pair twopair trips straight flush fullhouse quads straightflush";

// set_strategy at OOP's first turn decision after the flop is checked
// through, for every turn card of examples/flop_spot.txt: always bet.
std::vector<std::string> TurnStrategyEdits() {
  std::vector<std::string> lines;
  for (const char rank : std::string("23456789TJQKA"))
    for (const char suit : std::string("shdc")) {
      const std::string card = std::string(1, rank) + suit;
      if (card == "Qs" || card == "7h" || card == "2d") continue;
      lines.push_back("set_strategy r:0:c:c:" + card + " 1" + Repeated("1", 1326));
    }
  return lines;
}

std::vector<std::string> Joined(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> lines;
  for (const std::vector<std::string>& part : parts) lines.insert(lines.end(), part.begin(), part.end());
  return lines;
}

std::string ClassRange(const std::string& classes);

// The lines of examples/flop_spot.txt with another board.
std::vector<std::string> FlopSpotOn(const std::string& board) {
  std::vector<std::string> lines;
  std::istringstream file(ReadFile(QUANDREL_TEST_DIR "/../examples/flop_spot.txt"));
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line.rfind("set_board ", 0) == 0 ? "set_board " + board : line);
  }
  return lines;
}

// A row's own start: examples/flop_spot.txt solved past its averaging delay
// of 60 and saved as solved.tree.
std::vector<std::string> SolvedSpotLines() {
  return {"set_threads 2", "load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt", "set_info_freq 100000",
          "go 62 steps block", "dump_tree solved.tree"};
}

// A solve that chooses the averaging delay 360: one iteration of a flop tree
// of over 1000 decision nodes (two pairs a side) with a target of 0.0015 of
// the pot.
std::vector<std::string> FineTargetSolveLines() {
  return Joined({{"set_threads 2", "set_board Qs 7h 2d", "set_pot 0 0 100", "set_range OOP" + ClassRange("AA:1 JJ:1"),
                  "set_range IP" + ClassRange("KK:1 TT:1")},
                 LargeTreeLines(),
                 {"build_tree", "set_accuracy 0.0015 fraction", "go 1 steps block"}});
}

std::vector<ForwardedFamily> ForwardedFamilies() {
  const std::string half = Repeated("0.5", 1326);
  const std::string flopSpot = "load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt";
  std::string deck;
  for (int card = 0; card < 52; ++card) deck += card % 4 == 0 ? " 2" : " 1";
  const std::string splitOutOfDate = "work split out of date (build the tree again)";
  return {
      {"forget_turns", {"forget turns", "calc_results", "rebuild_forgotten_streets", "go 5 steps block"}, ""},
      {"forget_rivers", {"forget rivers", "calc_results", "rebuild_all", "go 5 steps block"}, ""},
      {"forget_rivers_then_turns", {"forget rivers", "forget turns"}, ""},
      {"forget_turns_then_rivers", {"forget turns", "forget rivers"}, ""},
      {"solve_partial", {"forget rivers", std::string("solve_partial ") + kRiverNode,
                         std::string("explo_partial ") + kTurnNode + ":c:c:Kd"}, ""},
      {"partial_on_a_whole_tree", {std::string("solve_partial ") + kTurnNode, std::string("explo_partial ") + kRiverNode},
       ""},
      {"solve_all_splits", {"forget turns", "solve_all_splits turns", "calc_results"}, ""},
      {"solve_all_splits_on_workers", {"solve_all_splits rivers"},
       "ERROR: solve_all_splits turn and river strategies are held by the workers"},
      {"locks", {std::string("lock_node ") + kFlopNode, std::string("lock_node ") + kTurnNode,
                 std::string("lock_node ") + kRiverNode, "go 5 steps block", std::string("unlock_node ") + kTurnNode,
                 "go 5 steps block"}, ""},
      {"edits", {std::string("set_strategy ") + kTurnNode + " 0" + half, std::string("lock_node ") + kTurnNode,
                 std::string("set_strategy ") + kRiverNode + " 0" + half,
                 std::string("combo_lock_node ") + kRiverNode + Repeated("1", 1326),
                 std::string("set_ev_boost ") + kTurnNode + ":b50 0.5", "go 5 steps block"}, ""},
      {"queries", {"calc_results", "get_value solver_ev_oop", "verify_value solver_ev_oop 0 100",
                   std::string("show_probs ") + kFlopNode, std::string("calc_eq_node OOP ") + kFlopNode,
                   std::string("calc_ev_line OOP ") + kFlopNode + ":c", std::string("show_children ") + kFlopNode,
                   std::string("show_node ") + kTurnNode, "show_all_lines", "node_count", "go 5 steps block"},
       ""},
      {"cut_line", {"cut_line r:0:b50", "go 10 steps block"}, ""},
      {"set_compression", {"set_compression medium", "go 10 steps block"}, ""},
      // Refused while a solve runs: the setting waits for the next build
      // and the solve goes on, on the coordinator as on one instance; the
      // next build applies the level everywhere.
      {"set_compression_during_a_solve",
       {"go 70 steps", "set_compression 2", "wait_for_solver", "calc_results", "go 30 steps block"}, "", {}, {}, {},
       {}, false, {}, false, {"ERROR: set_compression Can't do that when solver is running"}},
      {"set_compression_during_a_solve_then_build",
       {"go 70 steps", "zk4_set_compression medium", "wait_for_solver", "build_tree", "get_actual_compression",
        "go 30 steps block"}, "", {}, {}, {}, {}, false, {}, false,
       {"ERROR: zk4_set_compression Can't do that when solver is running", "compression 2"}},
      // A reconnect to the same workers with the same weights keeps their
      // solve, whatever level was given: before the build, after it, or
      // refused by a running solve (then the next build applies it
      // everywhere).
      {"level_before_the_build_then_reconnect",
       {"go 20 steps block", "connect_to_workers {w0} 1 {w1} 1", "calc_results", "go 60 steps block"}, "",
       {"set_compression 3"}},
      {"level_after_the_build_then_reconnect",
       {"set_compression 3", "go 40 steps block", "connect_to_workers {w0} 1 {w1} 1", "calc_results",
        "go 60 steps block"}, ""},
      {"level_refused_during_a_solve_then_reconnect",
       {"go 70 steps", "set_compression 2", "wait_for_solver", "connect_to_workers {w0} 1 {w1} 1", "calc_results",
        "go 30 steps block", "build_tree", "get_actual_compression", "go 10 steps block"}, "", {}, {}, {}, {},
       false, {}, false, {"ERROR: set_compression Can't do that when solver is running", "compression 2"}},
      // Every game setting away from its start value, then a reconnect: the
      // spot of examples/flop_spot.txt on a board that the low card 3
      // allows. The values change the game little, so that the river's
      // current strategies (no river strategy sums) agree as closely as
      // the probes ask.
      {"every_setting_then_reconnect",
       Joined({{"set_threads 2", "set_deck_distribution" + Repeated("1", 51) + " 0.9", "set_isomorphism 0 0",
                "set_must_use_hole_cards 1", "set_low_card 3",
                "set_hand_type_order highcard pair twopair trips straight flush fullhouse straightflush quads",
                "set_precision 1",
                "enable_adaptive_precision 0", "enable_river_strategy 0", "set_compression 3",
                "set_accuracy 0.0001 fraction"},
               FlopSpotOn("Qs 7h 4d"),
               {"set_rake 0.05 3", "set_info_freq 100000", "go 40 steps block",
                "connect_to_workers {w0} 1 {w1} 1", "calc_results", "go 10 steps block"}}),
       "", {}, {}, {}, {}, false, {}, true},
      // With other weights the split is out of date whatever the level.
      {"reconnect_with_other_weights",
       {"connect_to_workers {w0} 1 {w1} 2", "go 5 steps block", "calc_results"}, "", {"set_compression 3"}, {}, {},
       {"ERROR: go " + splitOutOfDate, "ERROR: calc_results " + splitOutOfDate}},
      {"set_rake", {"set_rake 0.05 3", "go 5 steps block"}, ""},
      {"free_and_build", {"free_tree", "build_tree", "go 10 steps block"}, ""},
      {"dump_on_workers", {"dump_tree spot.tree"},
       "ERROR: dump_tree turn and river strategies are held by the workers"},
      {"forget_dump_and_load", {"forget turns", "dump_tree spot.tree", "load_tree spot.tree"}, ""},
      {"second_go", {"go 10 steps block"}, ""},
      // The game settings, given before the workers are connected.
      {"isomorphism_before_connecting", {}, "", {"set_isomorphism 0 0"}},
      {"hole_cards_before_connecting", {}, "", {"set_must_use_hole_cards 1"}},
      {"deck_before_connecting", {}, "", {"set_deck_distribution" + deck}},
      {"engine_settings_before_connecting", {}, "",
       {"set_compression low", "set_precision 1", "enable_adaptive_precision 0", "enable_river_strategy 0",
        "set_accuracy 0.5"}},
      // The workers served a coordinator that changed settings, then exited.
      {"second_coordinator", {}, "", {}, {"set_must_use_hole_cards 1", "set_isomorphism 0 0", "set_low_card 3"}},
      // Line edits while the workers hold no tree, then a build.
      {"cut_after_forget", {"forget rivers", "cut_line r:0:c:c:c:c:b75", "build_tree", "go 5 steps block"}, ""},
      {"edits_after_forget",
       {"forget turns", "add_line 0 0 25 25 0 0", "remove_line 0 0 0 0 75", "force_line 0 50 50 50 50 50 50",
        "build_tree", "go 5 steps block"}, ""},
      {"clear_after_forget",
       {"forget rivers", "clear_lines", "add_line 0 0 0 0 0 0", "add_line 50 50 50 50 50 50", "build_tree",
        "go 5 steps block"}, ""},
      {"load_forgotten_then_build",
       {"forget rivers", "dump_tree forgotten.tree", "load_tree forgotten.tree", "build_tree", "go 5 steps block"},
       ""},
      // A reconnect that changes the split: the coordinator refuses go, the
      // results, forget and every query of a worker's subgame itself,
      // before anything is sent or started.
      {"reconnect_in_the_other_order",
       {"connect_to_workers {w1} 1 {w0} 1", "go 5 steps block", "calc_results",
        std::string("calc_ev_pp OOP ") + kTurnNode, std::string("calc_line_freq ") + kRiverNode, "forget rivers"},
       "", {}, {}, {},
       {"ERROR: go " + splitOutOfDate, "ERROR: calc_results " + splitOutOfDate, "ERROR: calc_ev_pp " + splitOutOfDate,
        "ERROR: calc_line_freq " + splitOutOfDate, "ERROR: forget " + splitOutOfDate}},
      {"reconnect_to_one_worker",
       {"connect_to_workers {w0} 1", "go 5 steps block", "calc_results", std::string("calc_ev_pp OOP ") + kTurnNode,
        std::string("show_strategy ") + kTurnNode, "forget turns"},
       "", {}, {}, {},
       {"ERROR: go " + splitOutOfDate, "ERROR: calc_results " + splitOutOfDate, "ERROR: calc_ev_pp " + splitOutOfDate,
        "ERROR: show_strategy " + splitOutOfDate, "ERROR: forget " + splitOutOfDate}},
      // A worker lost and started again: the connect that replaces its
      // connection reports nothing stale, and the worker holds no tree.
      {"restarted_worker",
       {"{restart}", "connect_to_workers {w0} 1 {w1} 1", "go 5 steps block", "calc_results",
        std::string("show_strategy ") + kTurnNode, std::string("calc_ev OOP ") + kTurnNode},
       "", {}, {}, {},
       {"ERROR: go worker 1 holds another game (no tree)", "ERROR: calc_results worker 1 holds another game (no tree)",
        "ERROR: show_strategy worker 1 holds another game (no tree)",
        "ERROR: calc_ev worker 1 holds another game (no tree)"}},
      // The coordinator's own strategy edits while it held worker 0 alone:
      // worker 1 never got them, though its tree, settings and split are
      // the coordinator's again.
      {"edits_one_worker_missed",
       Joined({{"connect_to_workers {w0} 1"}, TurnStrategyEdits(),
               {"connect_to_workers {w0} 1 {w1} 1", "calc_results", std::string("show_strategy ") + kTurnNode,
                "go 5 steps block", "build_tree", "go 20 steps block"}}),
       "", {}, {}, {},
       {"ERROR: calc_results worker 1 holds another game (edits)",
        "ERROR: show_strategy worker 1 holds another game (edits)", "ERROR: go worker 1 holds another game (edits)"},
       true},
      // A second coordinator held the same workers in between (its own
      // init_worker, the same spot, index and weights): one that solved as
      // far and then set a strategy, and one that solved less far. Neither
      // changed the tree, the settings or the split.
      {"a_second_coordinator_edits_in_between",
       {"connect_to_workers {spare} 1", "{second}", "connect_to_workers {w0} 1 {w1} 1", "calc_results",
        std::string("show_strategy ") + kTurnNode, "go 5 steps block", "build_tree", "go 20 steps block"},
       "", {}, {}, {},
       {"ERROR: calc_results worker 0 holds another game (edits)",
        "ERROR: show_strategy worker 1 holds another game (edits)", "ERROR: go worker 0 holds another game (edits)"},
       true,
       {"set_threads 2", flopSpot, "go 20 steps block", std::string("set_strategy ") + kTurnNode + " 0" + half}},
      {"a_second_coordinator_trains_in_between",
       {"connect_to_workers {spare} 1", "{second}", "connect_to_workers {w0} 1 {w1} 1", "calc_results",
        std::string("show_strategy ") + kTurnNode, "go 5 steps block", "build_tree", "go 20 steps block"},
       "", {}, {}, {},
       {"ERROR: calc_results worker 0 holds another game (iterations, iteration)",
        "ERROR: show_strategy worker 1 holds another game (iterations, iteration)",
        "ERROR: go worker 0 holds another game (iterations, iteration)"},
       true, {"set_threads 2", flopSpot, "go 5 steps block"}},
      // One that only connected leaves the game as it was.
      {"a_second_coordinator_connects_in_between",
       {"connect_to_workers {spare} 1", "{second}", "connect_to_workers {w0} 1 {w1} 1", "go 5 steps block"}, ""},
      // A worker whose game was changed behind the coordinator's back: no
      // number comes from it until the coordinator builds or loads again
      // (here: the spot as saved before it was solved).
      {"a_worker_holds_another_game",
       {"connect_to_workers {w0} 1", "{direct}", "connect_to_workers {w0} 1 {w1} 1", "go 5 steps block",
        "calc_results", "load_tree spot.tree", "go 20 steps block"},
       "", {"load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt", "dump_tree spot.tree"}, {},
       {"set_pot 0 0 200", "build_tree"},
       {"ERROR: go worker 1 holds another game (changed by another client)",
        "ERROR: calc_results worker 1 holds another game (changed by another client)"},
       true},
      // Strategies set by a front end are in no part of the fingerprint.
      {"a_front_end_sets_strategies_on_a_worker",
       {"connect_to_workers {w0} 1", "{direct}", "connect_to_workers {w0} 1 {w1} 1", "calc_results",
        "go 5 steps block", std::string("calc_ev OOP ") + kTurnNode, "build_tree", "go 20 steps block"},
       "", {}, {}, TurnStrategyEdits(),
       {"ERROR: calc_results worker 1 holds another game (changed by another client)",
        "ERROR: go worker 1 holds another game (changed by another client)"},
       true},
      // A front end that only reads leaves the worker to its coordinator.
      {"a_front_end_reads_a_worker",
       {"connect_to_workers {w0} 1", "{direct}", "connect_to_workers {w0} 1 {w1} 1", "go 5 steps block"},
       "", {}, {}, {std::string("show_strategy ") + kRiverNode, "show_range IP", "show_tree_params",
                    std::string("calc_ev OOP ") + kTurnNode, "get_worker_data"}},
      // The hand-type order: given before connecting, left by an earlier
      // coordinator, and read from tree files: one the workers load too, and
      // one with forgotten streets that loads on the coordinator alone and
      // is then built again.
      {"hand_order_before_connecting", {}, "", {"set_hand_type_order" + kPairFirst}},
      {"hand_order_of_an_earlier_coordinator", {}, "", {}, {"set_hand_type_order" + kPairFirst}},
      {"hand_order_of_loaded_trees",
       {"load_tree ordered.tree", "go 5 steps block", "set_hand_type_order" + kStartOrder, "load_tree forgotten.tree",
        "build_tree", "go 5 steps block"},
       "",
       {"set_hand_type_order" + kPairFirst, "load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt",
        "go 5 steps block", "dump_tree ordered.tree", "forget rivers", "dump_tree forgotten.tree",
        "set_hand_type_order" + kStartOrder}},
      // A loaded solve goes on with the averaging delay a process that
      // starts with the load uses, on the coordinator and on every worker:
      // not the one an earlier solve left (the workers' last coordinator's,
      // or this instance's own), which would start averaging elsewhere.
      {"averaging_delay_of_an_earlier_coordinator",
       {"set_threads 2", "load_tree solved.tree", "set_info_freq 100000", "go 4 steps block"}, "",
       SolvedSpotLines(), FineTargetSolveLines(), {}, {}, false, {}, true},
      {"averaging_delay_of_an_earlier_solve",
       {"set_threads 2", "load_tree solved.tree", "set_info_freq 100000", "go 4 steps block"}, "",
       Joined({SolvedSpotLines(), FineTargetSolveLines()}), {}, {}, {}, false, {}, true},
  };
}

// The answers of the probe lines (between the lines "probes" and "end"),
// one block per probe (each after a line "probe"), each line split into words.
std::vector<std::vector<std::vector<std::string>>> ProbeAnswers(const std::string& out) {
  std::vector<std::vector<std::vector<std::string>>> blocks;
  const size_t at = out.find("probes\n");
  if (at == std::string::npos) return blocks;
  std::istringstream stream(out.substr(at + 7));
  std::string line;
  while (std::getline(stream, line) && line != "end") {
    if (line == "probe") {
      blocks.emplace_back();
      continue;
    }
    if (blocks.empty() || line == "END") continue;
    std::istringstream words(line);
    std::vector<std::string> split;
    std::string word;
    while (words >> word) split.push_back(word);
    blocks.back().push_back(split);
  }
  return blocks;
}

std::vector<std::string> ErrorLinesBefore(const std::string& out, const std::string& marker) {
  std::istringstream stream(out.substr(0, out.find(marker)));
  std::vector<std::string> errors;
  std::string line;
  while (std::getline(stream, line))
    if (line.compare(0, 6, "ERROR:") == 0) errors.push_back(line);
  return errors;
}

std::string WithWorkers(std::string line, const Worker& w0, const Worker& w1, const Worker* spare = nullptr) {
  for (const auto& [name, worker] :
       {std::pair<std::string, const Worker*>{"{w0}", &w0}, {"{w1}", &w1}, {"{spare}", spare}}) {
    if (!worker) continue;
    for (size_t at = line.find(name); at != std::string::npos; at = line.find(name))
      line.replace(at, name.size(), "127.0.0.1:" + std::to_string(worker->port));
  }
  return line;
}

class ForwardedCommands : public ::testing::TestWithParam<ForwardedFamily> {};

TEST_P(ForwardedCommands, LeaveEveryProcessRunningAndAgreeWithOneInstance) {
  const ForwardedFamily& family = GetParam();
  const bool refusedGame = !family.errors.empty();
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  std::optional<Worker> spare;
  for (const std::string& line : family.lines)
    if (line.find("{spare}") != std::string::npos && !spare) spare.emplace();
  if (spare) ASSERT_TRUE(spare->Ready());
  if (!family.earlierCoordinator.empty()) {
    Instance earlier({"-k"});
    earlier.Send(ConnectLine(w0, w1, 1));
    for (const std::string& line : family.earlierCoordinator) earlier.Send(line);
    earlier.CloseInput();
    ASSERT_EQ(earlier.WaitForExit(), 0) << earlier.Output();
    ASSERT_EQ(earlier.Output().find("ERROR"), std::string::npos) << earlier.Output();
  }
  Instance local({"-k"});
  Instance coordinator({"-k"});
  for (Instance* instance : {&local, &coordinator})
    for (const std::string& line : family.beforeConnect) instance->Send(line);
  coordinator.Send(ConnectLine(w0, w1, 1));
  for (Instance* instance : {&local, &coordinator}) {
    if (!family.ownStart) {
      instance->Send("set_threads 2");
      instance->Send("load_script " QUANDREL_TEST_DIR "/../examples/flop_spot.txt");
      instance->Send("set_info_freq 100000");
      instance->Send("go 20 steps block");
    }
    for (size_t i = 0; i < family.lines.size(); ++i) {
      const std::string line = WithWorkers(family.lines[i], w0, w1, spare ? &*spare : nullptr);
      if (instance == &local && (refusedGame || (i == 0 && !family.refusal.empty()) ||
                                 line.rfind("connect_to_workers", 0) == 0 || line == "{direct}" ||
                                 line == "{restart}" || line == "{second}"))
        continue;
      if (line == "{second}") {
        // Once the coordinator has let both workers go.
        instance->Send("echo second");
        ASSERT_TRUE(instance->WaitFor("\nsecond\n")) << instance->Output();
        Instance second({"-k"});
        second.Send(ConnectLine(w0, w1, 1));
        for (const std::string& each : family.secondCoordinator) second.Send(each);
        second.CloseInput();
        ASSERT_EQ(second.WaitForExit(), 0) << second.Output();
        ASSERT_EQ(second.Output().find("ERROR"), std::string::npos) << second.Output();
        continue;
      }
      if (line == "{restart}") {
        // Once the coordinator is idle; a connection to the lost worker is
        // left in its lists.
        instance->Send("echo restart");
        ASSERT_TRUE(instance->WaitFor("\nrestart\n")) << instance->Output();
        w1.instance.Kill();
        w1.instance.Start(Worker::Arguments(w1.port, w1.extra));
        ASSERT_TRUE(w1.Ready());
        continue;
      }
      if (line != "{direct}") {
        instance->Send(line);
        continue;
      }
      // Worker 1 is free once the coordinator has let it go.
      instance->Send("echo direct");
      ASSERT_TRUE(instance->WaitFor("\ndirect\n")) << instance->Output();
      const WorkerConnection client = ConnectTo(w1);
      ASSERT_NE(client, nullptr);
      for (const std::string& direct : family.toWorker1Alone) {
        const std::string reply = RequestWorker(client.get(), direct, "", nullptr).text;
        // The edits behind the coordinator's back took.
        if (refusedGame) EXPECT_EQ(reply.find("ERROR"), std::string::npos) << direct << ": " << reply;
      }
    }
    instance->Send("echo probes");
    const std::vector<std::string> probes = {"calc_results",
                                             std::string("show_strategy ") + kFlopNode,
                                             std::string("show_strategy ") + kTurnNode,
                                             std::string("show_strategy ") + kRiverNode,
                                             std::string("calc_ev OOP ") + kTurnNode,
                                             std::string("calc_ev IP ") + kRiverNode};
    for (const std::string& probe : probes) {
      instance->Send("echo probe");
      instance->Send(probe);
    }
    instance->Send("echo end");
  }
  // Both workers still answer.
  coordinator.Send("ping");
  coordinator.CloseInput();
  local.CloseInput();
  ASSERT_EQ(coordinator.WaitForExit(), 0) << coordinator.Output();
  ASSERT_EQ(local.WaitForExit(), 0);
  const std::string remoteOut = coordinator.Output(), localOut = local.Output();
  for (Worker* worker : {&w0, &w1}) worker->instance.ExpectRunning("while the coordinator used it");
  EXPECT_NE(remoteOut.find("*    multicast            *        "), std::string::npos) << remoteOut;
  EXPECT_EQ(remoteOut.find("does not answer"), std::string::npos) << remoteOut;
  // No worker is lost while the coordinator uses it.
  EXPECT_EQ(remoteOut.find("lost worker"), std::string::npos) << remoteOut;
  if (!family.refusal.empty()) {
    EXPECT_NE(remoteOut.find(family.refusal + "\n"), std::string::npos) << remoteOut;
  }
  if (refusedGame) {
    // Each error line, in order, and never an ok line of a refused go.
    size_t at = 0;
    for (const std::string& error : family.errors) {
      at = remoteOut.find("\n" + error + "\n", at);
      ASSERT_NE(at, std::string::npos) << error << "\n" << remoteOut;
    }
    EXPECT_EQ(remoteOut.find("go ok!"), std::string::npos) << remoteOut;
    // A refused go starts nothing: up to its error line the one solve is
    // the row's first (a row that makes the game whole again solves after).
    const size_t refusedGo = remoteOut.find("\nERROR: go ");
    ASSERT_NE(refusedGo, std::string::npos) << remoteOut;
    EXPECT_EQ(CountOf(remoteOut.substr(0, refusedGo), "SOLVER: started"), 1u) << remoteOut;
    if (!family.wholeAgain) EXPECT_EQ(CountOf(remoteOut, "SOLVER: started"), 1u) << remoteOut;
  } else {
    // Before the probes the coordinator has the error lines of the one
    // instance, and the refusal.
    std::vector<std::string> expectedErrors = ErrorLinesBefore(localOut, "probes\n");
    for (const std::string& line : family.bothPrint)
      for (const std::string* out : {&remoteOut, &localOut})
        EXPECT_NE(out->find("\n" + line + "\n"), std::string::npos) << line << "\n" << *out;
    if (!family.refusal.empty()) expectedErrors.insert(expectedErrors.begin(), family.refusal);
    EXPECT_EQ(ErrorLinesBefore(remoteOut, "probes\n"), expectedErrors) << remoteOut;
  }

  const auto remote = ProbeAnswers(remoteOut), reference = ProbeAnswers(localOut);
  ASSERT_EQ(remote.size(), 6u) << remoteOut;
  ASSERT_EQ(reference.size(), 6u) << localOut;
  // Blocks: 0 the results, 1 to 3 the strategies, 4 and 5 the EVs.
  for (size_t block = 0; block < remote.size(); ++block) {
    const std::string where = family.name + " probe " + std::to_string(block);
    // A game the workers cannot serve may refuse a probe, with one error
    // line; otherwise only as the one instance does.
    if (!remote[block].empty() && !remote[block][0].empty() && remote[block][0][0] == "ERROR:" &&
        (refusedGame || remote[block] != reference[block])) {
      EXPECT_TRUE(refusedGame && !family.wholeAgain) << where << "\n" << remoteOut;
      EXPECT_EQ(remote[block].size(), 1u) << where << "\n" << remoteOut;
      continue;
    }
    ASSERT_EQ(remote[block].size(), reference[block].size()) << where << "\n" << remoteOut << "\n----\n" << localOut;
    for (size_t i = 0; i < remote[block].size(); ++i) {
      // calc_ev's second line holds reach weights, which only agree as a
      // whole (the EV test of the distributed solve checks them).
      if (block >= 4 && i == 1) continue;
      ASSERT_EQ(remote[block][i].size(), reference[block][i].size())
          << where << " line " << i << "\n" << remoteOut << "\n----\n" << localOut;
      double sum = 0, largest = 0;
      int count = 0;
      for (size_t k = 0; k < remote[block][i].size(); ++k) {
        const std::string &a = remote[block][i][k], &b = reference[block][i][k];
        char* endA;
        char* endB;
        const double x = std::strtod(a.c_str(), &endA), y = std::strtod(b.c_str(), &endB);
        if (*endA != 0 || *endB != 0 || a.empty()) {
          ASSERT_EQ(a, b) << where << "\n" << remoteOut << "\n----\n" << localOut;
          continue;
        }
        ASSERT_EQ(std::isnan(x), std::isnan(y)) << where << " word " << k;
        if (std::isnan(x) || (x == 0 && y == 0)) continue;
        sum += std::fabs(x - y);
        largest = std::max(largest, std::fabs(x - y));
        ++count;
      }
      // Results to 0.02 chips; strategies and EVs by their mean difference
      // over the live combos and their largest one.
      const double meanBound = block == 0 ? 0.02 : block <= 3 ? 0.01 : 0.5;
      const double largestBound = block == 0 ? 0.02 : block <= 3 ? 0.1 : 2.0;
      EXPECT_LE(count ? sum / count : 0.0, meanBound) << where << "\n" << remoteOut << "\n----\n" << localOut;
      EXPECT_LE(largest, largestBound) << where << "\n" << remoteOut << "\n----\n" << localOut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ForwardedCommands, ::testing::ValuesIn(ForwardedFamilies()),
                         [](const ::testing::TestParamInfo<ForwardedFamily>& info) { return info.param.name; });


// A range in hand classes: "AKs:1 AQo:0.8 77:0.5" gives every combo of each
// class its weight (suited, offsuit or pair; the higher rank first).
std::string ClassRange(const std::string& classes) {
  static const std::string kRanks = "23456789TJQKA";
  std::vector<double> weights(1326, 0.0);
  std::istringstream words(classes);
  std::string word;
  while (words >> word) {
    const size_t colon = word.find(':');
    const int high = static_cast<int>(kRanks.find(word[0])), low = static_cast<int>(kRanks.find(word[1]));
    const char kind = colon == 3 ? word[2] : 'p';
    const double weight = std::stod(word.substr(colon + 1));
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) {
        const int first = 4 * high + a, second = 4 * low + b;
        if (first <= second || (kind == 's') != (a == b)) continue;
        weights[static_cast<size_t>(first * (first - 1) / 2 + second)] = weight;
      }
  }
  std::string text;
  for (double weight : weights) {
    char number[16];
    snprintf(number, sizeof number, " %g", weight);
    text += number;
  }
  return text;
}

// EV OOP, EV IP and the exploitability of the calc_results block after the
// line "step_<n>", for n = 1..steps (NaN where missing).
std::vector<std::array<double, 3>> StepResults(const std::string& out, int steps) {
  std::vector<std::array<double, 3>> results;
  for (int n = 1; n <= steps; ++n) {
    std::array<double, 3> values = {NAN, NAN, NAN};
    const size_t at = out.find("\nstep_" + std::to_string(n) + "\n");
    const size_t end = at == std::string::npos ? at : out.find("\nEND\n", at);
    if (end != std::string::npos) {
      const std::string block = out.substr(at, end - at);
      const char* labels[3] = {"EV OOP: ", "EV IP: ", "Exploitable for: "};
      for (int k = 0; k < 3; ++k) {
        const size_t label = block.find(labels[k]);
        if (label != std::string::npos) values[k] = std::stod(block.substr(label + strlen(labels[k])));
      }
    }
    results.push_back(values);
  }
  return results;
}

// The river storages rescale each entry's regrets by its largest value in
// every iteration whose count is a multiple of 10 (the first, the eleventh,
// the twenty-first, ...), and a rescale changes how much an entry's past
// weighs against its next updates. A worker adapts its share of the entries
// in the same iterations and by the same rule as one instance, so a
// coordinator's solve follows one instance's at every iteration: only the
// workers' 16-bit reach in a pass sets the two apart, by at most a few
// thousandths of a chip on this spot. An adaptation one iteration early or
// late on the workers, or none after the first, moves the exploitability
// here by 0.03 to 0.06 chips right after the check of iteration 10, and
// so does a worker that enters the first iteration with the count of an
// earlier tree.
TEST(Coordinator, AdaptivePrecisionOnWorkersFollowsOneInstanceAtEveryIteration) {
  // A two-tone flop, pot 60, about 100 live combos a side, 8 lines.
  const std::vector<std::string> spot = {
      "set_threads 2", "set_board Ks 9s 4h", "set_pot 0 0 60",
      "set_range OOP" + ClassRange("33:0.5 44:1 55:1 66:1 77:1 88:1 99:0.35 A9s:0.35 AA:0.5 AJs:1 AKo:1 AKs:1 "
                                   "AQo:0.8 AQs:1 JJ:1 KK:0.5 KQs:1 QQ:1 TT:0.8"),
      "set_range IP" + ClassRange("33:1 55:0.5 66:1 77:0.35 88:1 99:0.5 A8s:1 AA:0.8 AJs:1 AKs:1 AQo:1 AQs:1 "
                                  "ATo:0.8 ATs:0.8 JJ:1 KK:1 KTs:0.8 QQ:0.5 TT:0.35"),
      "add_line 0 0 0 0 0 0", "add_line 0 0 0 0 0 45 45", "add_line 0 0 45 45 45 45",
      "add_line 0 0 0 45 45 45 45", "add_line 30 30 30 30 30 30", "add_line 30 30 30 30 90 90",
      "add_line 0 30 30 30 30 30 30", "add_line 30 30 90 90 90 90", "build_tree"};
  // Past the third check (iteration 21) and some beyond.
  const int steps = 24;
  Worker w0, w1, single;
  ASSERT_TRUE(w0.Ready() && w1.Ready() && single.Ready());
  Instance local({"-k"}), twoWorkers({"-k"}), oneWorker({"-k"});
  twoWorkers.Send(ConnectLine(w0, w1, 1));
  oneWorker.Send("connect_to_workers 127.0.0.1:" + std::to_string(single.port) + " 1");
  for (Instance* instance : {&local, &twoWorkers, &oneWorker}) {
    for (const std::string& line : spot) instance->Send(line);
    // An earlier solve leaves its iteration count and entry scales behind;
    // the tree built again starts from none of them, on the workers too.
    instance->Send("go 7 steps block");
    instance->Send("build_tree");
    // One iteration at a time, each followed by its results.
    for (int n = 1; n <= steps; ++n) {
      instance->Send("go 1 steps block");
      instance->Send("echo step_" + std::to_string(n));
      instance->Send("calc_results");
    }
    instance->CloseInput();
  }
  for (Instance* instance : {&local, &twoWorkers, &oneWorker}) ASSERT_EQ(instance->WaitForExit(), 0);
  const std::string localOut = local.Output();
  ASSERT_EQ(localOut.find("ERROR"), std::string::npos) << localOut;
  const std::vector<std::array<double, 3>> reference = StepResults(localOut, steps);
  for (Instance* instance : {&twoWorkers, &oneWorker}) {
    const std::string out = instance->Output();
    const std::string who = instance == &twoWorkers ? "two workers" : "one worker";
    ASSERT_EQ(out.find("ERROR"), std::string::npos) << who << "\n" << out;
    const std::vector<std::array<double, 3>> results = StepResults(out, steps);
    for (int n = 0; n < steps; ++n) {
      for (int k = 0; k < 3; ++k) {
        ASSERT_FALSE(std::isnan(reference[n][k]) || std::isnan(results[n][k])) << who << " step " << n + 1;
        EXPECT_NEAR(results[n][k], reference[n][k], 0.01)
            << who << " step " << n + 1 << (k == 0 ? " EV OOP" : k == 1 ? " EV IP" : " exploitability");
      }
    }
  }
}

// A measurement that reads the workers' numbers right after a line typed
// during a solve answers with the game of the line on both sides, as one
// instance given the same line does, though the line waits for the workers
// until the next iteration. Both players only check on this spot, so no
// strategy moves and the answer does not depend on the iteration the query
// meets: the rake changes every showdown, all of which the workers walk.
// The solve measures nothing itself (it would stop at once: nothing is
// exploitable). Lines typed before the rake wait with it, so that the
// workers take some time to get them all.
TEST(Coordinator, AQueryDuringASolveReadsTheGameOfTheLinesBeforeIt) {
  const std::vector<std::string> spot = {"set_threads 2",
                                         "set_board Qs 7h 2d",
                                         "set_pot 0 0 100",
                                         "set_range OOP" + Repeated("1", 1326),
                                         "set_range IP" + ClassRange("76s:1 32s:1 JTs:1 44:1 AA:1 KK:1 AKo:1"),
                                         "add_line 0 0 0 0 0 0",
                                         "build_tree",
                                         "set_info_freq 100000"};
  const char* const rakes[] = {"set_rake 0.05 3", "set_rake 0 0", "set_rake 0.1 2"};
  constexpr int kinds = 3, rounds = 9;
  Worker w0, w1;
  ASSERT_TRUE(w0.Ready() && w1.Ready());
  Instance local({"-k"}), coordinator({"-k"});
  for (const std::string& line : spot) local.Send(line);
  local.Send("go 3 steps block");
  for (int k = 0; k < kinds; ++k) {
    local.Send(rakes[k]);
    local.Send("echo rake_" + std::to_string(k));
    local.Send("calc_results");
  }
  local.CloseInput();
  coordinator.Send(ConnectLine(w0, w1, 1));
  for (const std::string& line : spot) coordinator.Send(line);
  for (int round = 0; round < rounds; ++round) {
    coordinator.Send("go");
    ASSERT_TRUE(coordinator.WaitFor("SOLVER: started", round + 1, 60)) << round << "\n" << coordinator.Output();
    for (int i = 0; i < 100; ++i) coordinator.Send("set_threads 2");
    coordinator.Send(rakes[round % kinds]);
    coordinator.Send("echo round_" + std::to_string(round));
    coordinator.Send("calc_results");
    coordinator.Send("stop");
    ASSERT_TRUE(coordinator.WaitFor("SOLVER: stopped (", round + 1, 60)) << round << "\n" << coordinator.Output();
  }
  coordinator.CloseInput();
  ASSERT_EQ(local.WaitForExit(), 0);
  ASSERT_EQ(coordinator.WaitForExit(), 0);
  const std::string localOut = local.Output(), out = coordinator.Output();
  ASSERT_EQ(localOut.find("ERROR"), std::string::npos) << localOut;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  // The results block after a marker, a running solve's lines skipped.
  const auto resultsAfter = [](const std::string& text, const std::string& marker) {
    const size_t at = text.find("\n" + marker + "\n");
    const size_t end = at == std::string::npos ? at : text.find("Exploitable for: ", at);
    return end == std::string::npos ? std::string() : text.substr(text.rfind("EV OOP: ", end));
  };
  for (int round = 0; round < rounds; ++round) {
    const std::string marker = "round_" + std::to_string(round);
    const std::vector<double> expected = Results(resultsAfter(localOut, "rake_" + std::to_string(round % kinds)));
    const std::vector<double> answered = Results(resultsAfter(out, marker));
    for (size_t k = 0; k < 4; ++k) {
      ASSERT_FALSE(std::isnan(expected[k]) || std::isnan(answered[k])) << marker << "\n" << out;
      EXPECT_NEAR(answered[k], expected[k], 0.002) << marker << " value " << k << "\n" << out;
    }
  }
}

}  // namespace
