// The shared set-up of a test suite, run so that its failure fails every test
// of the suite.
//
// GoogleTest reports the tests of a suite whose SetUpTestSuite failed as
// skipped, and a summary counts a skip as no failure: a set-up that hangs or
// breaks would pass. A suite therefore runs its shared set-up through
// SuiteSetUp::Run, which keeps the failures of the set-up (failed assertions
// on any thread, a skip, an exception) instead of reporting them, and its
// fixture's SetUp calls SuiteSetUp::Check, which fails each test with them.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

class SuiteSetUp {
 public:
  template <typename Body>
  void Run(Body body) {
    ran = true;
    failures.clear();
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      try {
        body();
      } catch (const std::exception& error) {
        failures.push_back(std::string("exception: ") + error.what());
      } catch (...) {
        failures.push_back("unknown exception");
      }
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& part = results.GetTestPartResult(i);
      if (!part.failed() && !part.skipped()) continue;
      std::string where = part.file_name() ? std::string(part.file_name()) + ":" + std::to_string(part.line_number())
                                           : std::string("(unknown place)");
      failures.push_back(where + (part.skipped() ? ": skipped\n" : ": failure\n") + part.message());
    }
  }

  // In the fixture's SetUp: a fatal failure there keeps the test body from running.
  void Check() const {
    if (!ran) FAIL() << "the suite's shared set-up did not run";
    if (failures.empty()) return;
    std::string text;
    for (const std::string& failure : failures) text += failure + "\n";
    FAIL() << "the suite's shared set-up failed:\n" << text;
  }

 private:
  bool ran = false;
  std::vector<std::string> failures;
};
