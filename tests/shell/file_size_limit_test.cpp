// Writes cut off by a file-size limit or a full device, end to end: the real
// binary runs with RLIMIT_FSIZE set in its own child process (as `ulimit -f`
// does), or with standard output on /dev/full. A write past the limit must
// fail inside the program, not end it: the command answers one error line, a
// save keeps the older file and leaves no partial one, and the process goes
// on. Standard output itself that takes no more output is reported on
// standard error and ends the process with status 1: at its end, or at once
// under -t.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "limited_run.h"

namespace fs = std::filesystem;

namespace {

// `ulimit -f 8`: 8 KiB.
constexpr long kLimitBytes = 8 * 1024;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the binary in dir on the script lines, with the file-size limit in
// bytes (0: none).
LimitedRun RunProgram(const fs::path& dir, const std::vector<std::string>& lines, long limitBytes) {
  std::string script;
  for (const std::string& line : lines) script += line + "\n";
  return RunLimited(dir, script, RLIMIT_FSIZE, limitBytes > 0 ? static_cast<rlim_t>(limitBytes) : RLIM_INFINITY);
}

std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A river spot with full ranges: its tree file is some 40 KB, far beyond the limit.
std::vector<std::string> RiverSpot() {
  std::string range;
  for (int i = 0; i < 1326; ++i) range += " 1";
  return {"set_board Qs 7h 2d 5c 9h", "set_pot 0 0 100", "set_range OOP" + range, "set_range IP" + range,
          "add_line 0 0",             "add_line 50 50",  "build_tree"};
}

const std::string kWriteFailed = "can't write to file (errno " + std::to_string(EFBIG) + ")";

TEST(FileSizeLimit, CutSaveKeepsTheOlderFileAndTheProcessGoesOn) {
  ScratchDir dir;
  std::vector<std::string> save = RiverSpot();
  save.push_back("dump_tree spot.tree");

  // The older file, written without a limit; the save below writes the same
  // tree, so it needs as many bytes: several times the limit.
  const LimitedRun first = RunProgram(dir.path, save, 0);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_NE(first.output.find("dump_tree ok!\n"), std::string::npos) << first.output;
  const std::string older = ReadFile(dir.path / "spot.tree");
  ASSERT_GT(older.size(), static_cast<size_t>(4 * kLimitBytes));

  std::vector<std::string> limited = save;
  limited.push_back("echo alive");
  const LimitedRun cut = RunProgram(dir.path, limited, kLimitBytes);
  EXPECT_EQ(cut.signal, 0) << cut.output;
  EXPECT_EQ(cut.exitCode, 0) << cut.output;
  EXPECT_NE(cut.output.find("build_tree ok!\nERROR: dump_tree " + kWriteFailed + "\nalive\n"), std::string::npos)
      << cut.output;
  // The older file as it was, and nothing beside it.
  EXPECT_EQ(Entries(dir.path), std::set<std::string>{"spot.tree"});
  EXPECT_TRUE(ReadFile(dir.path / "spot.tree") == older);

  const LimitedRun load = RunProgram(dir.path, {"load_tree spot.tree", "is_tree_present"}, 0);
  EXPECT_EQ(load.exitCode, 0) << load.output;
  EXPECT_NE(load.output.find("load_tree ok!\ntrue\n"), std::string::npos) << load.output;
}

// Redirected output that outgrows the limit: the error line and everything
// after it appear on the standard output the process started with.
TEST(FileSizeLimit, RedirectedOutputCutShortEndsTheRedirection) {
  ScratchDir dir;
  const std::string text = "abcdefghijklmnop";  // 17 bytes a line with its newline
  const int lines = 2000;
  ASSERT_GT(lines * 17, 4 * kLimitBytes);
  const LimitedRun run = RunProgram(dir.path,
                             {"stdoutredi out.txt", "repeat " + std::to_string(lines) + " " + text, "echo after",
                              "stdoutback", "echo back"},
                             kLimitBytes);
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("\nERROR: stdoutredi " + kWriteFailed + "\nafter\nstdoutback ok!\nback\n"),
            std::string::npos)
      << run.output;
  // The file holds what fitted, from its start.
  const std::string out = ReadFile(dir.path / "out.txt");
  EXPECT_EQ(out.size(), static_cast<size_t>(kLimitBytes));
  EXPECT_EQ(out.rfind("stdoutredi ok!\n" + text + "\n", 0), 0u);
}

// Standard output that cannot be written: the answers are gone, so the
// process says so on standard error (once) and ends with 1; under -t it ends
// at the first failed write, before the script's next command.
struct UnwritableCase {
  const char* name;
  const char* standardOutput;  // beside the program's files, or a device
  long limitBytes;             // file-size limit, 0: none
  bool terminateOnError;
  int code;  // errno of the failed write
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class UnwritableStandardOutput : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableStandardOutput, IsReportedOnStandardErrorWithStatusOne) {
  const UnwritableCase& c = GetParam();
  ScratchDir dir;
  LimitedRunOptions options;
  options.standardOutput = c.standardOutput;
  if (c.terminateOnError) options.arguments.push_back("-t");
  // Twice the limit of answers, then a command that leaves a file behind: it
  // runs only when the process went on.
  const LimitedRun run = RunLimited(dir.path, "repeat 1000 abcdefghijklmnop\nstdoutredi later.txt\necho went_on\n",
                                    RLIMIT_FSIZE, c.limitBytes > 0 ? static_cast<rlim_t>(c.limitBytes) : RLIM_INFINITY,
                                    options);
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.exitCode, 1) << run.output;
  // The captured output is standard error alone: the program's one line,
  // among whatever the runtimes of a sanitized build write there.
  EXPECT_EQ(ProgramLines(run.output), "ERROR: can't write to standard output (errno " + std::to_string(c.code) + ")\n")
      << run.output;
  if (c.terminateOnError)
    EXPECT_FALSE(fs::exists(dir.path / "later.txt"));
  else
    EXPECT_EQ(ReadFile(dir.path / "later.txt"), "stdoutredi ok!\nwent_on\n");
}

// The runtimes' lines are left out wherever they stand; the program's lines
// stay, also those that only look like them.
TEST(ProgramLines, LeaveOutTheRuntimesLinesOnly) {
  const std::string written =
      "Warning: please export TSAN_OPTIONS='ignore_noninstrumented_modules=1' to avoid false positive reports from "
      "the OpenMP runtime!\n"
      "ERROR: can't write to standard output (errno 28)\n"
      "Archer detected OpenMP application with TSan, supplying OpenMP synchronization semantics\n"
      "OMP: Info #276: omp_set_nested routine deprecated, please use omp_set_max_active_levels instead.\n"
      "==4711==WARNING: ASan is ignoring requested __asan_handle_no_return\n"
      "Warning: the program's own\n"
      "==x== not a process id\n"
      "last line without its break";
  EXPECT_EQ(ProgramLines(written),
            "ERROR: can't write to standard output (errno 28)\nWarning: the program's own\n==x== not a process id\n"
            "last line without its break");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableStandardOutput,
    ::testing::Values(UnwritableCase{"FullDevice", "/dev/full", 0, false, ENOSPC},
                      UnwritableCase{"FullDeviceTerminateOnError", "/dev/full", 0, true, ENOSPC},
                      UnwritableCase{"FileSizeLimit", "out.txt", kLimitBytes, false, EFBIG},
                      UnwritableCase{"FileSizeLimitTerminateOnError", "out.txt", kLimitBytes, true, EFBIG}),
    [](const ::testing::TestParamInfo<UnwritableCase>& info) { return std::string(info.param.name); });

// The numbers of the "#iterations N" lines of the text, in order; a last line
// without its newline (cut by the limit) is left out.
std::vector<int> IterationNumbers(const std::string& text) {
  std::vector<int> numbers;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (text.compare(start, 12, "#iterations ") == 0) numbers.push_back(std::atoi(text.c_str() + start + 12));
  return numbers;
}

// A redirected file filled by the solver thread's messages: the redirection
// ends at that write, so the messages after it, the solver's stop line and
// the next commands' answers all reach the original standard output.
TEST(FileSizeLimit, SolverMessageThatFillsARedirectedFileEndsTheRedirection) {
  ScratchDir dir;
  const long limitBytes = 4 * 1024;  // `ulimit -f 4`
  const int steps = 1999;            // some 30 KB of "#iterations N" lines
  std::ifstream spotFile(std::string(QUANDREL_TEST_DIR) + "/../examples/river_spot.txt");
  std::ostringstream script;
  script << spotFile.rdbuf();
  ASSERT_NE(script.str().find("build_tree"), std::string::npos) << "examples/river_spot.txt not read";
  script << "\nenable_ui_notifications 1\nstdoutredi out.txt\ngo " << steps
         << " steps\nwait_for_solver\ncalc_results\necho after\n";
  const LimitedRun run = RunLimited(dir.path, script.str(), RLIMIT_FSIZE, static_cast<rlim_t>(limitBytes));
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;

  const std::string errorLine = "\nERROR: stdoutredi " + kWriteFailed + "\n";
  const size_t error = run.output.find(errorLine);
  ASSERT_NE(error, std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(errorLine, error + 1), std::string::npos) << run.output;
  const std::string afterError = run.output.substr(error + 1);
  // The solver's periodic reports also hold "EV OOP:" lines, so calc_results'
  // line is the first one after the stop line.
  const size_t stopped = afterError.find("\nSOLVER: stopped (required number of steps done)\n");
  ASSERT_NE(stopped, std::string::npos) << afterError;
  EXPECT_EQ(afterError.find("\nSOLVER: stopped", stopped + 1), std::string::npos) << afterError;
  EXPECT_NE(afterError.find("\nEV OOP: ", stopped), std::string::npos) << afterError;
  EXPECT_EQ(afterError.substr(afterError.size() - 6), "after\n");

  // The file holds what fitted; every message after the one that did not
  // fit reached standard output, in order, up to the last.
  const std::string file = ReadFile(dir.path / "out.txt");
  EXPECT_EQ(file.size(), static_cast<size_t>(limitBytes));
  EXPECT_EQ(file.rfind("stdoutredi ok!\n", 0), 0u);
  const std::vector<int> inFile = IterationNumbers(file), shown = IterationNumbers(afterError);
  ASSERT_FALSE(inFile.empty());
  ASSERT_FALSE(shown.empty()) << afterError;
  for (size_t i = 0; i < inFile.size(); ++i) EXPECT_EQ(inFile[i], static_cast<int>(i) + 1);
  EXPECT_EQ(shown.front(), inFile.back() + 2);  // the cut message is the one lost
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], shown.front() + static_cast<int>(i));
  EXPECT_EQ(shown.back(), steps);
}

}  // namespace
