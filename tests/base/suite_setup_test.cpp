// A suite's shared set-up that fails must fail the suite's tests, never let
// them count as skipped: SuiteSetUp keeps the failures and Check reports
// them, and every shared set-up in tests/ runs through it.
#include "suite_setup.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// EXPECT_FATAL_FAILURE takes no local variables: the set-ups are static.
SuiteSetUp failedOnAThread, threw, skipped, sound, neverRan;

TEST(SuiteSetUp, FailuresOfTheSetUpFailEachTest) {
  failedOnAThread.Run([] {
    std::thread worker([] { ADD_FAILURE() << "worker never listened"; });
    worker.join();
  });
  EXPECT_FATAL_FAILURE(failedOnAThread.Check(), "worker never listened");
  // Kept for every test of the suite, not only the first.
  EXPECT_FATAL_FAILURE(failedOnAThread.Check(), "worker never listened");

  threw.Run([] { throw std::runtime_error("no port"); });
  EXPECT_FATAL_FAILURE(threw.Check(), "exception: no port");

  skipped.Run([] { GTEST_SKIP() << "nothing to run"; });
  EXPECT_FATAL_FAILURE(skipped.Check(), "nothing to run");

  EXPECT_FATAL_FAILURE(neverRan.Check(), "did not run");

  sound.Run([] { EXPECT_TRUE(true); });
  EXPECT_NO_FATAL_FAILURE(sound.Check());
}

// Every SetUpTestSuite in tests/ hands its body to a SuiteSetUp, whose Check
// its fixture calls; a global test environment (whose failed set-up would
// skip every test) is not used.
TEST(TestSuiteSetUps, EveryOneRunsThroughSuiteSetUp) {
  const fs::path testDir = fs::path(QUANDREL_TEST_DIR);
  int suites = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(testDir)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    if (path.filename() == "suite_setup.h" || path.filename() == "suite_setup_test.cpp") continue;
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    EXPECT_EQ(text.find("testing::Environment"), std::string::npos) << path;
    EXPECT_EQ(text.find("SetUpTestCase("), std::string::npos) << path;
    for (size_t at = text.find("SetUpTestSuite()"); at != std::string::npos;
         at = text.find("SetUpTestSuite()", at + 1)) {
      ++suites;
      // The body: from the declaration's brace to its closing brace.
      const size_t open = text.find('{', at);
      ASSERT_NE(open, std::string::npos) << path;
      size_t close = open;
      for (int depth = 0; close < text.size(); ++close) {
        if (text[close] == '{') ++depth;
        if (text[close] == '}' && --depth == 0) break;
      }
      const std::string body = text.substr(open, close - open);
      EXPECT_NE(body.find("suiteSetUp.Run("), std::string::npos) << path << ": " << body.substr(0, 200);
    }
    if (text.find("suiteSetUp.Run(") != std::string::npos)
      EXPECT_NE(text.find("suiteSetUp.Check()"), std::string::npos) << path;
  }
  EXPECT_GE(suites, 5);
}

}  // namespace
