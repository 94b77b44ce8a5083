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

// The direct bases of every class the text defines, by name: the last name
// of each base of the head "class|struct Name ... : public A, B<T> {",
// outside template arguments.
std::map<std::string, std::vector<std::string>> ClassBases(const std::vector<Token>& tokens) {
  static const std::set<std::string> access = {"public", "protected", "private", "virtual"};
  std::map<std::string, std::vector<std::string>> bases;
  size_t headStart = 0;
  for (size_t at = 0; at < tokens.size(); ++at) {
    const std::string& token = tokens[at].text;
    if (token == ";" || token == "}") headStart = at + 1;
    if (token != "{") continue;
    for (size_t k = headStart; k + 1 < at; ++k) {
      if ((tokens[k].text != "class" && tokens[k].text != "struct") ||
          (k > 0 && (tokens[k - 1].text == "enum" || tokens[k - 1].text == "<" || tokens[k - 1].text == ",")) ||
          !(isalpha(static_cast<unsigned char>(tokens[k + 1].text[0])) || tokens[k + 1].text[0] == '_'))
        continue;
      std::vector<std::string>& list = bases[tokens[k + 1].text];
      bool inBases = false;
      int depth = 0;
      std::string last;
      for (size_t b = k + 2; b < at; ++b) {
        const std::string& text = tokens[b].text;
        if (!inBases) {
          inBases = text == ":";
          continue;
        }
        if (text == "<") ++depth;
        if (text == ">") --depth;
        if (depth == 0 && text == ",") {
          if (!last.empty()) list.push_back(last);
          last.clear();
        }
        if (depth == 0 && (isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_') && !access.count(text))
          last = text;
      }
      if (!last.empty()) list.push_back(last);
      break;
    }
    headStart = at + 1;
  }
  return bases;
}

// The fixtures of a text: each class's direct bases, and for each class
// whose SetUpTestSuite runs through a SuiteSetUp, that SuiteSetUp's name.
struct Fixtures {
  std::map<std::string, std::vector<std::string>> bases;
  std::map<std::string, std::string> suiteSetUps;
  void Add(const Fixtures& other) {
    bases.insert(other.bases.begin(), other.bases.end());
    suiteSetUps.insert(other.suiteSetUps.begin(), other.suiteSetUps.end());
  }
};

// The SuiteSetUp that the SetUpTestSuite (defined) runs, "" when none.
std::string RunSetUpName(const Function& function, const std::set<std::string>& suiteSetUps) {
  for (size_t k = 0; k + 3 < function.body.size(); ++k)
    if (suiteSetUps.count(function.body[k]) && TokensAt(function.body, k + 1, {".", "Run", "("}))
      return function.body[k];
  return "";
}

// The names declared as a SuiteSetUp: "SuiteSetUp a, b;" or "SuiteSetUp
// a{};" (also after "static inline").
std::set<std::string> SuiteSetUpNames(const std::vector<std::string>& texts) {
  std::set<std::string> names;
  for (size_t k = 0; k < texts.size(); ++k) {
    if (texts[k] != "SuiteSetUp") continue;
    for (size_t n = k + 1; n < texts.size() && (texts[n - 1] == "SuiteSetUp" || texts[n - 1] == ","); n += 2)
      names.insert(texts[n]);
  }
  return names;
}

Fixtures FixturesOf(const std::string& text) {
  const std::vector<Token> tokens = Tokenize(text);
  std::vector<std::string> texts;
  for (const Token& token : tokens) texts.push_back(token.text);
  const std::set<std::string> names = SuiteSetUpNames(texts);
  Fixtures fixtures;
  fixtures.bases = ClassBases(tokens);
  for (const Function& function : Functions(tokens))
    if (function.name == "SetUpTestSuite" && function.defined && !function.owner.empty())
      fixtures.suiteSetUps[function.owner] = RunSetUpName(function, names);
  return fixtures;
}

// The classes from the fixture's direct bases up to the nearest ancestor
// that defines a SetUpTestSuite (that one last), found depth first; empty
// when no ancestor defines one.
std::vector<std::string> PathToSuiteFixture(const Fixtures& fixtures, const std::string& fixture, int depth = 0) {
  const auto found = fixtures.bases.find(fixture);
  if (found == fixtures.bases.end() || depth > 32) return {};
  for (const std::string& base : found->second) {
    if (fixtures.suiteSetUps.count(base)) return {base};
    std::vector<std::string> path = PathToSuiteFixture(fixtures, base, depth + 1);
    if (!path.empty()) {
      path.insert(path.begin(), base);
      return path;
    }
  }
  return {};
}

// What keeps the text's suite set-ups from failing their tests, one line
// each (empty: nothing). Every definition of SetUpTestSuite must hand its
// body to a SuiteSetUp (X.Run(...), X declared as a SuiteSetUp), and the
// SetUp of the same fixture must call X.Check(); a SetUpTestSuite declared
// in a class is defined in the same text, where it can be checked. A
// fixture derived from one with a suite set-up (its tests run that set-up)
// and with a SetUp of its own must call the SetUp of a class on the way to
// that fixture (Base::SetUp()) or the Check itself. `context` holds the
// fixtures of other texts (a base in a shared header). The old name
// SetUpTestCase, which GoogleTest still calls, and global test
// environments, whose failed set-up skips every test, are not used.
std::vector<std::string> SuiteSetUpProblems(const std::string& text, const Fixtures& context = {}) {
  const std::vector<Token> tokens = Tokenize(text);
  std::vector<std::string> texts, problems;
  for (const Token& token : tokens) texts.push_back(token.text);
  auto where = [](int line) { return "line " + std::to_string(line) + ": "; };
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (texts[k] == "SetUpTestCase") problems.push_back(where(tokens[k].line) + "SetUpTestCase is used");
    if (texts[k] == "AddGlobalTestEnvironment" ||
        (texts[k] == "Environment" && k >= 2 && texts[k - 1] == "::" && texts[k - 2] == "testing"))
      problems.push_back(where(tokens[k].line) + "a global test environment is used");
  }
  const std::set<std::string> suiteSetUps = SuiteSetUpNames(texts);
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
    const std::string name = RunSetUpName(function, suiteSetUps);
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
  // The SetUps of fixtures derived from one with a suite set-up.
  Fixtures fixtures = FixturesOf(text);
  fixtures.Add(context);
  for (const Function& function : functions) {
    if (function.name != "SetUp" || !function.defined || function.owner.empty() ||
        fixtures.suiteSetUps.count(function.owner))
      continue;
    const std::vector<std::string> path = PathToSuiteFixture(fixtures, function.owner);
    if (path.empty()) continue;
    const std::string& name = fixtures.suiteSetUps[path.back()];
    bool checked = false;
    for (size_t k = 0; k < function.body.size() && !checked; ++k) {
      checked = !name.empty() && TokensAt(function.body, k, {name, ".", "Check", "(", ")"});
      for (const std::string& base : path)
        checked = checked || TokensAt(function.body, k, {base, "::", "SetUp", "(", ")"});
    }
    if (!checked)
      problems.push_back(where(function.line) + function.owner + "::SetUp calls neither " + path.front() +
                         "::SetUp() nor " + (name.empty() ? std::string("the") : name) + ".Check() of " +
                         path.back() + "'s suite set-up");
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
  const char* context = "";  // another text (a shared header) with fixtures of its own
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
    {"derived, its SetUp skips the base's", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
};
class G : public F {
  void SetUp() override { Reset(); }
};)cc",
     "G::SetUp calls neither F::SetUp() nor suiteSetUp.Check()"},
    {"derived twice, out of the class, the base in another text", R"cc(struct H : G {
  void SetUp() override;
};
void H::SetUp() { Reset(); })cc",
     "H::SetUp calls neither G::SetUp() nor suiteSetUp.Check() of F",
     R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
};
class G : public F {};)cc"},
    {"derived, calling the base or the check", R"cc(class F : public testing::Test {
  static void SetUpTestSuite() { suiteSetUp.Run(Prepare); }
  void SetUp() override { suiteSetUp.Check(); }
  static inline SuiteSetUp suiteSetUp;
};
class G : public F {};
class H : public G {
  void SetUp() override {
    G::SetUp();
    Reset();
  }
};
template <typename T>
class I : public Other<T>, public F {
  void SetUp() override { suiteSetUp.Check(); }
};
class J : public F {};)cc",
     ""},
    {"derived from a fixture without a suite set-up", R"cc(class F : public testing::Test {
  void SetUp() override { Prepare(); }
};
class G : public F {
  void SetUp() override { Reset(); }
};)cc",
     ""},
};

TEST(TestSuiteSetUps, TheGuardSeesEverySpelling) {
  for (const GuardCase& c : kGuardCases) {
    const std::vector<std::string> problems = SuiteSetUpProblems(c.text, FixturesOf(c.context));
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
  std::map<fs::path, std::string> texts;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(QUANDREL_TEST_DIR))) {
    const fs::path& path = entry.path();
    if (path.extension() != ".cpp" && path.extension() != ".h") continue;
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    texts[path] = buffer.str();
  }
  // A fixture may derive from one in a shared header.
  Fixtures all;
  for (const auto& [path, text] : texts) all.Add(FixturesOf(text));
  int suites = 0;
  for (const auto& [path, text] : texts) {
    for (const std::string& problem : SuiteSetUpProblems(text, all))
      ADD_FAILURE() << path.string() << ": " << problem;
    for (const Function& function : Functions(Tokenize(text)))
      suites += function.name == "SetUpTestSuite" && function.defined;
  }
  EXPECT_GE(suites, 5);
}

}  // namespace
