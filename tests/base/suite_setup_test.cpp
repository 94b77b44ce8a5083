// A suite's shared set-up that fails must fail the suite's tests, never let
// them count as skipped: SuiteSetUp keeps the failures and Check reports
// them, and every shared set-up in tests/ runs through it.
#include "suite_setup.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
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

// The scanner below reads C++ as tokens, so that no spelling (blanks, line
// breaks, "(void)", a definition outside its class) hides a suite set-up,
// and no comment or string literal counts as the call it mentions.
struct Token {
  std::string text;  // an identifier, a number, "::", or one other character
  int line;
};

// The tokens of the text without comments, string and character literals
// (raw strings too) and preprocessor lines.
std::vector<Token> Tokenize(const std::string& text) {
  std::vector<Token> tokens;
  int line = 1;
  bool lineStart = true;  // only blanks since the last line break
  size_t i = 0;
  auto skipTo = [&](size_t end) {
    for (; i < end && i < text.size(); ++i)
      if (text[i] == '\n') ++line;
  };
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\n') {
      ++line;
      ++i;
      lineStart = true;
      continue;
    }
    if (isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#' && lineStart) {  // to the end of the line, with its continuations
      while (i < text.size() && !(text[i] == '\n' && text[i - 1] != '\\')) skipTo(i + 1);
      continue;
    }
    lineStart = false;
    if (c == '/' && next == '/') {
      i = std::min(text.find('\n', i), text.size());
      continue;
    }
    if (c == '/' && next == '*') {
      const size_t end = text.find("*/", i + 2);
      skipTo(end == std::string::npos ? text.size() : end + 2);
      continue;
    }
    if (c == 'R' && next == '"') {
      const size_t open = text.find('(', i + 2);
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = open == std::string::npos ? std::string::npos : text.find(close, open);
      skipTo(end == std::string::npos ? text.size() : end + close.size());
      tokens.push_back({"\"\"", line});
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != c && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
      skipTo(end + 1);
      tokens.push_back({"\"\"", line});
      continue;
    }
    if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
      tokens.push_back({text.substr(i, end - i), line});
      i = end;
      continue;
    }
    if (c == ':' && next == ':') {
      tokens.push_back({"::", line});
      i += 2;
      continue;
    }
    tokens.push_back({std::string(1, c), line});
    ++i;
  }
  return tokens;
}

// A function of the text: its name, the class it belongs to (the qualifier
// of an out-of-class definition, or the class around it; "" for none), and
// the tokens of its body ("" for a declaration).
struct Function {
  std::string name, owner;
  int line;
  bool defined;
  std::vector<std::string> body;
};

// True when tokens [from, from + pattern.size()) are the pattern's tokens.
bool TokensAt(const std::vector<std::string>& tokens, size_t from, const std::vector<std::string>& pattern) {
  if (from + pattern.size() > tokens.size()) return false;
  for (size_t k = 0; k < pattern.size(); ++k)
    if (tokens[from + k] != pattern[k]) return false;
  return true;
}

// The name's index of a function head in tokens [begin, end): "name ( ... )
// qualifiers", the name maybe qualified; end when the tokens are no such head.
size_t FunctionName(const std::vector<Token>& tokens, size_t begin, size_t end) {
  static const std::set<std::string> qualifiers = {"const", "override", "final", "noexcept", "volatile", "&"};
  size_t close = end;
  while (close > begin && qualifiers.count(tokens[close - 1].text)) --close;
  if (close == begin || tokens[close - 1].text != ")") return end;
  int depth = 0;
  for (size_t open = close; open-- > begin;) {
    if (tokens[open].text == ")") ++depth;
    if (tokens[open].text == "(" && --depth == 0) return open > begin ? open - 1 : end;
  }
  return end;
}

// Every function the text defines, and every one it declares in a class.
// A brace opens a class when its head (the tokens since the last ";", "{"
// or "}") holds "class" or "struct" and a name, outside a template's
// parameters; it opens a function body when its head is a function's.
std::vector<Function> Functions(const std::vector<Token>& tokens) {
  std::vector<Function> functions;
  std::vector<std::string> scopes;  // per open brace: the class's name, "" for any other brace
  size_t headStart = 0;
  for (size_t at = 0; at < tokens.size(); ++at) {
    const std::string& token = tokens[at].text;
    if (token == "}") {
      if (!scopes.empty()) scopes.pop_back();
      headStart = at + 1;
      continue;
    }
    if (token != ";" && token != "{") continue;
    std::string className;
    for (size_t k = headStart; token == "{" && k + 1 < at && className.empty(); ++k)
      if ((tokens[k].text == "class" || tokens[k].text == "struct") &&
          (k == 0 || (tokens[k - 1].text != "enum" && tokens[k - 1].text != "<" && tokens[k - 1].text != ",")) &&
          (isalpha(static_cast<unsigned char>(tokens[k + 1].text[0])) || tokens[k + 1].text[0] == '_'))
        className = tokens[k + 1].text;
    const size_t name = className.empty() ? FunctionName(tokens, headStart, at) : at;
    const bool inClass = !scopes.empty() && !scopes.back().empty();
    if (name != at && (token == "{" || inClass)) {
      Function function{tokens[name].text, "", tokens[name].line, token == "{", {}};
      if (name >= headStart + 2 && tokens[name - 1].text == "::")
        function.owner = tokens[name - 2].text;
      else if (inClass)
        function.owner = scopes.back();
      int braces = 0;
      for (size_t k = at; function.defined && k < tokens.size(); ++k) {
        if (tokens[k].text == "{") ++braces;
        if (tokens[k].text == "}" && --braces == 0) break;
        if (k > at) function.body.push_back(tokens[k].text);
      }
      functions.push_back(function);
    }
    if (token == "{") scopes.push_back(className);
    headStart = at + 1;
  }
  return functions;
}

// What keeps the text's suite set-ups from failing their tests, one line
// each (empty: nothing). Every definition of SetUpTestSuite must hand its
// body to a SuiteSetUp (X.Run(...), X declared as a SuiteSetUp), and the
// SetUp of the same fixture must call X.Check(); a SetUpTestSuite declared
// in a class is defined in the same text, where it can be checked. The old
// name SetUpTestCase, which GoogleTest still calls, and global test
// environments, whose failed set-up skips every test, are not used.
std::vector<std::string> SuiteSetUpProblems(const std::string& text) {
  const std::vector<Token> tokens = Tokenize(text);
  std::vector<std::string> texts, problems;
  for (const Token& token : tokens) texts.push_back(token.text);
  auto where = [](int line) { return "line " + std::to_string(line) + ": "; };
  std::set<std::string> suiteSetUps;  // names declared as a SuiteSetUp
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (texts[k] == "SetUpTestCase") problems.push_back(where(tokens[k].line) + "SetUpTestCase is used");
    if (texts[k] == "AddGlobalTestEnvironment" ||
        (texts[k] == "Environment" && k >= 2 && texts[k - 1] == "::" && texts[k - 2] == "testing"))
      problems.push_back(where(tokens[k].line) + "a global test environment is used");
    if (texts[k] != "SuiteSetUp") continue;
    // "SuiteSetUp a, b;" or "SuiteSetUp a{};" (also after "static inline").
    for (size_t n = k + 1; n < tokens.size() && (texts[n - 1] == "SuiteSetUp" || texts[n - 1] == ","); n += 2)
      suiteSetUps.insert(texts[n]);
  }
  const std::vector<Function> functions = Functions(tokens);
  std::map<std::string, std::vector<const Function*>> setUps;  // by owner
  std::set<std::string> definedSuites;
  for (const Function& function : functions) {
    if (function.name == "SetUp" && function.defined) setUps[function.owner].push_back(&function);
    if (function.name == "SetUpTestSuite" && function.defined) definedSuites.insert(function.owner);
  }
  for (const Function& function : functions) {
    if (function.name != "SetUpTestSuite") continue;
    const std::string fixture = function.owner.empty() ? "(no class)" : function.owner;
    if (!function.defined) {
      if (!definedSuites.count(function.owner))
        problems.push_back(where(function.line) + fixture + "::SetUpTestSuite is defined out of sight");
      continue;
    }
    std::string name;
    for (size_t k = 0; k + 3 < function.body.size() && name.empty(); ++k)
      if (suiteSetUps.count(function.body[k]) && TokensAt(function.body, k + 1, {".", "Run", "("}))
        name = function.body[k];
    if (name.empty()) {
      problems.push_back(where(function.line) + fixture + "::SetUpTestSuite does not run through a SuiteSetUp");
      continue;
    }
    bool checked = false;
    for (const Function* setUp : setUps[function.owner])
      for (size_t k = 0; k < setUp->body.size() && !checked; ++k)
        checked = TokensAt(setUp->body, k, {name, ".", "Check", "(", ")"});
    if (!checked) problems.push_back(where(function.line) + fixture + "::SetUp does not call " + name + ".Check()");
  }
  return problems;
}

// Fixtures in small texts: the spellings the scanner must see through, and
// what it must refuse. `want` is a part of the one problem expected, or ""
// for none.
struct GuardCase {
  const char* name;
  const char* text;
  const char* want;
};

const GuardCase kGuardCases[] = {
    {"sound", R"cc(class F : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suiteSetUp.Run([] { Prepare(); }); }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
};)cc",
     ""},
    {"another name, more in SetUp", R"cc(struct F : testing::Test {
  static inline SuiteSetUp shared;
  static void SetUpTestSuite() {
    shared.Run(Prepare);
  }
  void SetUp() override {
    shared.Check();
    Reset();
  }
};)cc",
     ""},
    {"defined out of the class", R"cc(class F : public testing::Test {
  static void SetUpTestSuite();
  void SetUp() override;
  static SuiteSetUp suiteSetUp;
};
SuiteSetUp F::suiteSetUp;
void F::SetUpTestSuite() { suiteSetUp.Run(Prepare); }
void F::SetUp() { suiteSetUp.Check(); })cc",
     ""},
    {"(void)", R"cc(class F : public testing::Test {
  static void SetUpTestSuite(void) { Prepare(); }
};)cc",
     "F::SetUpTestSuite does not run through a SuiteSetUp"},
    {"blanks and line breaks", R"cc(class F : public testing::Test {
  static  void
  SetUpTestSuite ( )
  {
    Prepare();
  }
};)cc",
     "F::SetUpTestSuite does not run through a SuiteSetUp"},
    {"out of the class, not run", R"cc(class F : public testing::Test {
  static void SetUpTestSuite();
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
};
void F::SetUpTestSuite() { Prepare(); })cc",
     "F::SetUpTestSuite does not run through a SuiteSetUp"},
    {"declared, defined in another file", R"cc(class F : public testing::Test {
  static void SetUpTestSuite();
};)cc",
     "F::SetUpTestSuite is defined out of sight"},
    {"never checked", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  static inline SuiteSetUp suiteSetUp;
};)cc",
     "F::SetUp does not call suiteSetUp.Check()"},
    {"checked by another fixture only", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  void SetUp() override { Reset(); }
  static inline SuiteSetUp suiteSetUp;
};
class G : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
};)cc",
     "F::SetUp does not call suiteSetUp.Check()"},
    {"checked in a comment and a string", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  void SetUp() override {
    // suiteSetUp.Check();
    Log("suiteSetUp.Check()");
  }
  static inline SuiteSetUp suiteSetUp;
};)cc",
     "F::SetUp does not call suiteSetUp.Check()"},
    {"another set-up checked", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { first.Run(Prepare); }
  void SetUp() override { second.Check(); }
  static inline SuiteSetUp first, second;
};)cc",
     "F::SetUp does not call first.Check()"},
    {"run by something else", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { pool.Run(Prepare); }
  void SetUp() override { pool.Check(); }
  static inline ThreadPool pool;
};)cc",
     "F::SetUpTestSuite does not run through a SuiteSetUp"},
    {"the old name", R"cc(class F : public testing::Test {
  static void SetUpTestCase() { Prepare(); }
};)cc",
     "SetUpTestCase is used"},
    {"a global environment", R"cc(class Env : public ::testing::Environment {
  void SetUp() override { Prepare(); }
};)cc",
     "a global test environment is used"},
};

TEST(TestSuiteSetUps, TheGuardSeesEverySpelling) {
  for (const GuardCase& c : kGuardCases) {
    const std::vector<std::string> problems = SuiteSetUpProblems(c.text);
    std::string shown;
    for (const std::string& problem : problems) shown += problem + "\n";
    if (*c.want == '\0') {
      EXPECT_TRUE(problems.empty()) << c.name << ":\n" << shown;
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.name << ":\n" << shown;
      EXPECT_NE(problems[0].find(c.want), std::string::npos) << c.name << ": " << problems[0];
    }
  }
}

// Every suite set-up in tests/ runs through a SuiteSetUp whose Check its
// fixture calls; the texts above are string literals, which the scanner
// does not read, so this file is scanned too.
TEST(TestSuiteSetUps, EveryOneRunsThroughSuiteSetUp) {
  int suites = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(QUANDREL_TEST_DIR))) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    for (const std::string& problem : SuiteSetUpProblems(text)) ADD_FAILURE() << path.string() << ": " << problem;
    for (const Function& function : Functions(Tokenize(text)))
      suites += function.name == "SetUpTestSuite" && function.defined;
  }
  EXPECT_GE(suites, 5);
}

}  // namespace
