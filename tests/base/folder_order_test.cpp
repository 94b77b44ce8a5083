// Checks every #include in src/ against the folder levels listed in
// src/README.md: a file may include its own folder and folders on lower
// levels only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path sourceDir = fs::path(QUANDREL_TEST_DIR) / ".." / "src";

// Level of each folder, read from the numbered list ("3. `game/`: ...";
// a line may name several folders of one level).
std::map<std::string, int> ReadFolderLevels() {
  std::ifstream readme(sourceDir / "README.md");
  std::map<std::string, int> levels;
  std::regex item(R"(^(\d+)\. (.*)$)");
  std::regex folder(R"(`([a-z_]+)/`)");
  std::string line;
  while (std::getline(readme, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, item)) continue;
    int level = std::stoi(m[1]);
    std::string rest = m[2];
    std::string head = rest.substr(0, rest.find(':'));
    for (std::sregex_iterator it(head.begin(), head.end(), folder), end; it != end; ++it)
      levels[(*it)[1]] = level;
  }
  return levels;
}

TEST(FolderOrder, EveryIncludeGoesToItsOwnFolderOrALowerLevel) {
  std::map<std::string, int> levels = ReadFolderLevels();
  ASSERT_GE(levels.size(), 8u);
  std::regex include(R"re(^\s*#include "([a-z_]+)/)re");
  int files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(sourceDir)) {
    std::string ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    std::string own = entry.path().parent_path().filename();
    ASSERT_TRUE(levels.count(own)) << own << " is not listed in src/README.md";
    std::ifstream file(entry.path());
    std::string line;
    int lineNumber = 0;
    while (std::getline(file, line)) {
      ++lineNumber;
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      std::string target = m[1];
      if (target == own) continue;
      ASSERT_TRUE(levels.count(target)) << entry.path() << ":" << lineNumber;
      EXPECT_LT(levels[target], levels[own])
          << entry.path() << ":" << lineNumber << " includes " << target << "/";
    }
    ++files;
  }
  EXPECT_GT(files, 100);
}

}  // namespace
