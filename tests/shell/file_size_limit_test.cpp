// Writes cut off by a file-size limit, end to end: the real binary runs with
// RLIMIT_FSIZE set in its own child process (as `ulimit -f` does). A write
// past the limit must fail inside the program, not end it: the command
// answers one error line, a save keeps the older file and leaves no partial
// one, and the process goes on to exit normally.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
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
  EXPECT_NE(run.output.find("\nERROR: stdoutredi can't write to file\nafter\nstdoutback ok!\nback\n"),
            std::string::npos)
      << run.output;
  // The file holds what fitted, from its start.
  const std::string out = ReadFile(dir.path / "out.txt");
  EXPECT_EQ(out.size(), static_cast<size_t>(kLimitBytes));
  EXPECT_EQ(out.rfind("stdoutredi ok!\n" + text + "\n", 0), 0u);
}

}  // namespace
