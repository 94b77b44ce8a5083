/*
 * Tests the global line tree that add_line, force_line and remove_line edit, and the clear,
 * effective-stack and print commands that go with it. SetUp empties the tree and the output buffer
 * before each test. Run sets currentCommand from the first token and then calls a handler, because
 * the error messages name that command. Most tests compare a text dump of the tree with an
 * expected shape. Failure cases check the thrown message and also check that the tree did not
 * change.
 */
#include "game/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "game/tree_state.h"

namespace {

// Builds the token list a handler receives: the command name, then each amount as text.
Tokens Line(const std::string& command, std::initializer_list<const char*> amounts) {
  Tokens tokens{command};
  for (const char* a : amounts) tokens.push_back(a);
  return tokens;
}

// One line per node in walk order: "path key player street bets amount oop ip".
void Dump(const LineNode* node, const std::string& path, std::ostringstream& out) {
  for (const auto& [key, child] : node->children) {
    // Fold children are stored under kFoldKey and printed as "f". Other keys are printed as
    // integers, so "/0/10/30" reads as check, bet 10, raise to 30.
    std::string childPath = path + "/" + (key == kFoldKey ? std::string("f") : std::to_string(int(key)));
    out << childPath << " p" << child->player << " s" << child->streetOffset << " b" << child->betsOnStreet
        << " a" << child->amount << " {" << child->playerAmounts[0] << "," << child->playerAmounts[1] << "}\n";
    // Recurses once per tree level. That is fine for lines the commands build, which stop at
    // kMaxLineDepth.
    Dump(child.get(), childPath, out);
  }
}

std::string DumpTree() {
  std::ostringstream out;
  // The root itself is not printed, so every dumped path starts with "/" and one key.
  Dump(lineTreeRoot.get(), "", out);
  return out.str();
}

class LineTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearLineTree();
    outputBuffer.clear();
  }
  void Run(void (*handler)(const Tokens&), const Tokens& tokens) {
    // Handlers take the command name from this global rather than from their tokens.
    currentCommand = tokens[0];
    handler(tokens);
  }
};

TEST_F(LineTreeTest, ExampleLinesGiveTheDescribedShape) {
  // The two lines share the prefix 0,10,30,30, so the second only adds the 60 bet and its answers.
  // Each bet gets an automatic call and fold, and a check gets an automatic check behind.
  Run(AddLineCommand, Line("add_line", {"0", "10", "30", "30"}));
  Run(AddLineCommand, Line("add_line", {"0", "10", "30", "30", "60"}));
  // Automatic answers that are leaves keep their parent's street. For example, "/0/10/10" stays at
  // s0, while the walked call "/0/10/30/30" moves to s1 with b0. A fold node's amount is the
  // folding player's own stake: at "/0/10/30/f" IP had 10 in, so a10.
  EXPECT_EQ(DumpTree(),
            "/0 p1 s0 b0 a0 {0,0}\n"                // OOP checks
            "/0/10 p0 s0 b1 a10 {0,10}\n"           // IP bets 10
            "/0/10/30 p1 s0 b2 a30 {30,10}\n"       // OOP raises to 30
            "/0/10/30/30 p0 s1 b0 a30 {30,30}\n"    // IP calls: the street closes
            "/0/10/30/30/60 p1 s1 b1 a60 {60,30}\n" // OOP bets 60 on the next street
            "/0/10/30/30/60/60 p0 s1 b0 a60 {60,60}\n"
            "/0/10/30/30/60/f p0 s1 b0 a30 {60,30}\n"
            "/0/10/30/f p0 s0 b0 a10 {30,10}\n"
            "/0/10/10 p0 s0 b0 a10 {10,10}\n"
            "/0/10/f p0 s0 b0 a0 {0,10}\n"
            "/0/0 p0 s0 b0 a0 {0,0}\n");           // automatic check behind
  // Each accepted edit appends one "add_line ok!" line.
  EXPECT_EQ(outputBuffer, "add_line ok!\nadd_line ok!\n");
}

TEST_F(LineTreeTest, FirstBetOffersCallAndFold) {
  Run(AddLineCommand, Line("add_line", {"20"}));
  EXPECT_EQ(DumpTree(),
            "/20 p1 s0 b1 a20 {20,0}\n"
            "/20/20 p0 s0 b0 a20 {20,20}\n"
            "/20/f p0 s0 b0 a0 {20,0}\n");
}

TEST_F(LineTreeTest, AmountsAreFlooredAndAutomaticCallIsWalkedIntoNextStreet) {
  // "10.9" is floored to 10, so the next line walks the same bet node. Walking its call moves that
  // call from s0 to s1.
  Run(AddLineCommand, Line("add_line", {"10.9"}));
  Run(AddLineCommand, Line("add_line", {"10", "10"}));
  EXPECT_EQ(DumpTree(),
            "/10 p1 s0 b1 a10 {10,0}\n"
            "/10/10 p0 s1 b0 a10 {10,10}\n"
            "/10/f p0 s0 b0 a0 {10,0}\n");
}

TEST_F(LineTreeTest, CheckCheckGivesTheSameTreeWithOrWithoutAFirstCheck) {
  Run(AddLineCommand, Line("add_line", {"0"}));
  // A lone check gets its check behind at s0.
  EXPECT_EQ(DumpTree(), "/0 p1 s0 b0 a0 {0,0}\n/0/0 p0 s0 b0 a0 {0,0}\n");
  // Walking the check behind moves it to s1. The rebuild below shows the result does not depend on
  // adding the single check first.
  Run(AddLineCommand, Line("add_line", {"0", "0"}));
  std::string after = DumpTree();
  ClearLineTree();
  Run(AddLineCommand, Line("add_line", {"0", "0"}));
  EXPECT_EQ(DumpTree(), after);
  EXPECT_EQ(after, "/0 p1 s0 b0 a0 {0,0}\n/0/0 p0 s1 b0 a0 {0,0}\n");
}

TEST_F(LineTreeTest, ForceLinePrunesSiblingsOfTheWalkedKeys) {
  Run(AddLineCommand, Line("add_line", {"0"}));
  Run(AddLineCommand, Line("add_line", {"20"}));
  // force_line keeps only the walked keys, so both /0 and /20 are dropped. The new bet 10 still
  // gets its automatic call and fold.
  Run(ForceLineCommand, Line("force_line", {"10"}));
  EXPECT_EQ(DumpTree(),
            "/10 p1 s0 b1 a10 {10,0}\n"
            "/10/10 p0 s0 b0 a10 {10,10}\n"
            "/10/f p0 s0 b0 a0 {10,0}\n");
  // Walking the call removes its sibling fold and moves the call to s1.
  Run(ForceLineCommand, Line("force_line", {"10", "10"}));
  EXPECT_EQ(DumpTree(),
            "/10 p1 s0 b1 a10 {10,0}\n"
            "/10/10 p0 s1 b0 a10 {10,10}\n");
}

TEST_F(LineTreeTest, FailingEditLeavesTheTreeAsItWas) {
  Run(AddLineCommand, Line("add_line", {"0"}));
  std::string before = DumpTree();
  struct Case {
    Tokens tokens;
    // Non-numeric text fails in parsing with std::invalid_argument. Every other case is a
    // runtime_error carrying the command's message. The remaining cases are: a raise below the
    // bet, nan, inf, a negative amount, values too large (1e300, 2147483648, 1e19), and a forced
    // raise lower than the bet.
    const char* error;  // nullptr: invalid_argument
  } cases[] = {
      {Line("add_line", {"10", "5"}), "ERROR: add_line incorrect or missing argument\n"},
      {Line("add_line", {"10", "x"}), nullptr},
      {Line("add_line", {"10", "nan"}), "ERROR: add_line incorrect or missing argument\n"},
      {Line("add_line", {"inf"}), "ERROR: add_line incorrect or missing argument\n"},
      {Line("add_line", {"-5"}), "ERROR: add_line incorrect or missing argument\n"},
      {Line("add_line", {"1e300"}), "ERROR: add_line incorrect or missing argument\n"},
      {Line("add_line", {"0", "2147483648"}), "ERROR: add_line incorrect or missing argument\n"},
      {Line("force_line", {"1e19"}), "ERROR: force_line incorrect or missing argument\n"},
      {Line("force_line", {"20", "10"}), "ERROR: force_line incorrect or missing argument\n"},
      {Line("remove_line", {"nan"}), "ERROR: remove_line incorrect or missing argument\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens[0] + " " + c.tokens[1]);
    auto handler = c.tokens[0] == "add_line"      ? AddLineCommand
                   : c.tokens[0] == "force_line" ? ForceLineCommand
                                                 : RemoveLineCommand;
    if (c.error == nullptr) {
      EXPECT_THROW(Run(handler, c.tokens), std::invalid_argument);
    } else {
      try {
        Run(handler, c.tokens);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
    // Compared after every case, so a rejected edit must change nothing, even when earlier tokens
    // were valid.
    EXPECT_EQ(DumpTree(), before);
  }
  // Failed commands add no "ok" line.
  EXPECT_EQ(outputBuffer, "add_line ok!\n");
}

TEST_F(LineTreeTest, RemoveLineNamesFoldWithZeroAndIgnoresMissingPaths) {
  Run(AddLineCommand, Line("add_line", {"0"}));
  Run(AddLineCommand, Line("add_line", {"10"}));
  // After a bet, key 0 names the fold child, so this removes /10/f. The /0 line is left alone.
  Run(RemoveLineCommand, Line("remove_line", {"10", "0"}));
  EXPECT_EQ(DumpTree(),
            "/10 p1 s0 b1 a10 {10,0}\n"
            "/10/10 p0 s0 b0 a10 {10,10}\n"
            "/0 p1 s0 b0 a0 {0,0}\n"
            "/0/0 p0 s0 b0 a0 {0,0}\n");
  // A path that does not exist and an empty path both report ok and remove nothing. The final dump
  // shows /10 survives the empty path.
  Run(RemoveLineCommand, Line("remove_line", {"99"}));
  Run(RemoveLineCommand, Line("remove_line", {}));
  // Removing "0" from the root drops the whole check subtree.
  Run(RemoveLineCommand, Line("remove_line", {"0"}));
  EXPECT_EQ(DumpTree(), "/10 p1 s0 b1 a10 {10,0}\n/10/10 p0 s0 b0 a10 {10,10}\n");
  EXPECT_EQ(outputBuffer, "add_line ok!\nadd_line ok!\n"
                           "remove_line ok!\nremove_line ok!\nremove_line ok!\nremove_line ok!\n");
}

TEST_F(LineTreeTest, ClearAndEffectiveStackCommands) {
  Run(AddLineCommand, Line("add_line", {"10"}));
  Run(ClearLinesCommand, Line("clear_lines", {}));
  // clear_lines and free_schematic_tree each leave the root with no children.
  EXPECT_TRUE(lineTreeRoot->children.empty());
  Run(AddLineCommand, Line("add_line", {"10"}));
  Run(FreeSchematicTreeCommand, Line("free_schematic_tree", {}));
  EXPECT_TRUE(lineTreeRoot->children.empty());
  Run(SetEffStackCommand, Line("set_eff_stack", {"1000"}));
  // Discards set_eff_stack's own output so only the next print is checked.
  outputBuffer.clear();

  // These globals are shared with other tests, so they are restored at the end.
  bool savedPresent = treePresent;
  int savedStack = effectiveStack;
  treePresent = false;
  try {
    Run(ShowEffectiveStackCommand, Line("show_effective_stack", {}));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: show_effective_stack missing/incorrect tree\n");
  }
  treePresent = true;
  effectiveStack = 150;
  Run(ShowEffectiveStackCommand, Line("show_effective_stack", {}));
  EXPECT_EQ(outputBuffer, "150\n");
  treePresent = savedPresent;
  effectiveStack = savedStack;
}

TEST_F(LineTreeTest, PrintLineTreeLabelsActions) {
  Run(AddLineCommand, Line("add_line", {"0", "10"}));
  outputBuffer.clear();
  int savedStreet = treeStreet;
  treeStreet = 1;
  // The root is not printed. Each level indents by two spaces. The prefix is "1" from treeStreet
  // plus the node's bet count, and a fold prints -1.0 in place of its amount.
  PrintLineTree(lineTreeRoot.get(), "", 0.0);
  treeStreet = savedStreet;
  EXPECT_EQ(outputBuffer,
            "1,0: check 0.0\n"
            "  1,1: bet 10.0\n"
            "    1,0: call 10.0\n"
            "    1,0: fold -1.0\n"
            "  1,1: check 0.0\n");
}

// The line commands stop at kMaxLineDepth; a chain far deeper, made by
// hand, is still destroyed without recursion.
TEST_F(LineTreeTest, VeryLongLineIsDestroyedWithoutRecursion) {
  LineNode* node = lineTreeRoot.get();
  for (int i = 1; i <= 200000; ++i) {
    auto child = std::make_unique<LineNode>();
    child->parent = node;
    LineNode* raw = child.get();
    // The parent's map takes ownership of the child, and raw keeps the chain going after the move.
    node->children[double(i)] = std::move(child);
    node = raw;
  }
  ClearLineTree();
  EXPECT_TRUE(lineTreeRoot->children.empty());
}

// Walks the tree with an explicit stack, so depth is measured without recursion. Depth counts
// edges, so a root with no children gives 0.
int Depth(const LineNode* node) {
  int deepest = 0;
  std::vector<std::pair<const LineNode*, int>> pending{{node, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& entry : current->children) pending.push_back({entry.second.get(), depth + 1});
  }
  return deepest;
}

// The amounts 1 through count each exceed the previous one, so every amount after the first bet is
// a raise.
Tokens Raises(const std::string& command, int count) {
  Tokens tokens{command};
  for (int i = 1; i <= count; ++i) tokens.push_back(std::to_string(i));
  return tokens;
}

// A line reaches depth n with n amounts, n + 1 when its last bet or check
// gets the automatic answers; deeper lines are refused whole.
TEST_F(LineTreeTest, LinesReachTheDepthLimitAndNoFurther) {
  struct Case {
    Tokens tokens;
    bool accepted;
  };
  // kMaxLineDepth - 1 raises followed by a call of the last amount. The closing call gets no
  // answers, so the line ends exactly at the limit.
  Tokens raisedThenCalled = Raises("add_line", kMaxLineDepth - 1);
  raisedThenCalled.push_back(std::to_string(kMaxLineDepth - 1));
  Tokens calledThenBet = raisedThenCalled;
  // Adds a bet on the next street, one level past the limit.
  calledThenBet.push_back(std::to_string(kMaxLineDepth));
  // Check, check behind, check, ...: an even count ends with a check
  // behind, which has no answer.
  static_assert(kMaxLineDepth % 2 == 0, "an even count of checks reaches the limit");
  Tokens checks{"add_line"};
  for (int i = 0; i < kMaxLineDepth; ++i) checks.push_back("0");
  // One check past the limit adds its automatic check behind, which goes over.
  Tokens oneCheckMore = checks;
  oneCheckMore.push_back("0");
  const Case cases[] = {
      {Raises("add_line", kMaxLineDepth - 1), true},  // answers at the limit
      {Raises("force_line", kMaxLineDepth - 1), true},
      {raisedThenCalled, true},                       // a closing call has no answer
      {Raises("add_line", kMaxLineDepth), false},
      {Raises("force_line", kMaxLineDepth), false},
      {checks, true},
      {calledThenBet, false},
      {oneCheckMore, false},
      {Raises("add_line", 20000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens[0] + " of " + std::to_string(c.tokens.size() - 1));
    ClearLineTree();
    outputBuffer.clear();
    auto handler = c.tokens[0] == "add_line" ? AddLineCommand : ForceLineCommand;
    if (c.accepted) {
      Run(handler, c.tokens);
      // Accepted lines reach exactly kMaxLineDepth, counting the automatic answers.
      EXPECT_EQ(Depth(lineTreeRoot.get()), kMaxLineDepth);
    } else {
      try {
        Run(handler, c.tokens);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "ERROR: " + c.tokens[0] + " line too long\n");
      }
      // A line that is too long is refused whole, so nothing from it is added.
      EXPECT_TRUE(lineTreeRoot->children.empty());
    }
  }
}

}  // namespace
