// Writes cut off by a file-size limit, end to end: the real binary runs with
// RLIMIT_FSIZE set in its own child process (as `ulimit -f` does). A write
// past the limit must fail inside the program, not end it: the command
// answers one error line, a save keeps the older file and leaves no partial
// one, and the process goes on to exit normally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// `ulimit -f 8`: 8 KiB.
constexpr long kLimitBytes = 8 * 1024;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/quandrel_fsize_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

struct ProgramRun {
  std::string output;  // standard output and error, banner included
  int exitCode = -1;   // -1: ended by a signal
  int signal = 0;
};

// Runs the binary in dir on the script, with the file-size limit in bytes
// (0: none) set in the child before exec. Standard output goes to a file
// outside dir, so that only the program's own files are in dir.
ProgramRun RunProgram(const fs::path& dir, const std::vector<std::string>& lines, long limitBytes) {
  const std::string input = dir.string() + ".in", output = dir.string() + ".out";
  {
    std::ofstream in(input, std::ios::binary);
    for (const std::string& line : lines) in << line << "\n";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0) _exit(121);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (limitBytes > 0) {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(limitBytes);
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(122);
    }
    alarm(300 * QUANDREL_HANG_GUARD_FACTOR);  // survives exec: a hang ends as a kill
    execl(QUANDREL_BINARY, "quandrel", static_cast<char*>(nullptr));
    _exit(123);
  }
  ProgramRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.output = ReadFile(output);
  unlink(input.c_str());
  unlink(output.c_str());
  return run;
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
  TempDir dir;
  std::vector<std::string> save = RiverSpot();
  save.push_back("dump_tree spot.tree");

  // The older file, written without a limit; the save below writes the same
  // tree, so it needs as many bytes: several times the limit.
  const ProgramRun first = RunProgram(dir.path, save, 0);
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_NE(first.output.find("dump_tree ok!\n"), std::string::npos) << first.output;
  const std::string older = ReadFile(dir.path / "spot.tree");
  ASSERT_GT(older.size(), static_cast<size_t>(4 * kLimitBytes));

  std::vector<std::string> limited = save;
  limited.push_back("echo alive");
  const ProgramRun cut = RunProgram(dir.path, limited, kLimitBytes);
  EXPECT_EQ(cut.signal, 0) << cut.output;
  EXPECT_EQ(cut.exitCode, 0) << cut.output;
  EXPECT_NE(cut.output.find("build_tree ok!\nERROR: dump_tree " + kWriteFailed + "\nalive\n"), std::string::npos)
      << cut.output;
  // The older file as it was, and nothing beside it.
  EXPECT_EQ(Entries(dir.path), std::set<std::string>{"spot.tree"});
  EXPECT_TRUE(ReadFile(dir.path / "spot.tree") == older);

  const ProgramRun load = RunProgram(dir.path, {"load_tree spot.tree", "is_tree_present"}, 0);
  EXPECT_EQ(load.exitCode, 0) << load.output;
  EXPECT_NE(load.output.find("load_tree ok!\ntrue\n"), std::string::npos) << load.output;
}

// Redirected output that outgrows the limit: the error line and everything
// after it appear on the standard output the process started with.
TEST(FileSizeLimit, RedirectedOutputCutShortEndsTheRedirection) {
  TempDir dir;
  const std::string text = "abcdefghijklmnop";  // 17 bytes a line with its newline
  const int lines = 2000;
  ASSERT_GT(lines * 17, 4 * kLimitBytes);
  const ProgramRun run = RunProgram(dir.path,
                             {"stdoutredi out.txt", "repeat " + std::to_string(lines) + " " + text, "echo after",
                              "stdoutback", "echo back"},
                             kLimitBytes);
  EXPECT_EQ(run.signal, 0) << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("\nERROR: stdoutredi can't write to file\nafter\nstdoutback ok!\nback\n"),
            std::string::npos)
      << run.output;
  // The file holds what fitted, from its start.
  const std::string out = ReadFile(dir.path / "out.txt");
  EXPECT_EQ(out.size(), static_cast<size_t>(kLimitBytes));
  EXPECT_EQ(out.rfind("stdoutredi ok!\n" + text + "\n", 0), 0u);
}

}  // namespace
