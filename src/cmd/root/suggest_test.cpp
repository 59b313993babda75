/*
 * Checks the edit distance on its own, then the suggestions built on it, using a small tree that
 * mixes listed commands with ones that must stay out of the result.
 */
#include "cmd/root/suggest.h"

#include <gtest/gtest.h>

namespace orvel::cmd::root {
namespace {

TEST(LevenshteinDistanceTest, CountsSingleByteEdits) {
  struct Case {
    const char* A;
    const char* B;
    std::size_t Distance;
  };
  // Swapping two letters counts as two edits ("clsuter"), and "kitten" needs two substitutions and
  // one insertion to become "sitting".
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"cluster", "cluster", 0},
      {"clustr", "cluster", 1},
      {"clsuter", "cluster", 2},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"help", "cluster", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " / " + c.B);
    EXPECT_EQ(LevenshteinDistance(c.A, c.B), c.Distance);
    // The distance is symmetric, but the table row is sized by the second argument, so the swapped
    // call takes a different path to the same number.
    EXPECT_EQ(LevenshteinDistance(c.B, c.A), c.Distance);
  }
}

TEST(SuggestionsForTest, CloseOrPrefixWordsOfListedCommandsInLowerCase) {
  auto run = [](const std::vector<std::string>&) {};
  Command root("prog");
  root.AddCommand(std::make_unique<Command>("stop", "Stop", run));
  root.AddCommand(std::make_unique<Command>("status", "Status", run));
  root.AddCommand(std::make_unique<Command>("start", "Start", run));
  // "stat", "st" and "stub" are all within two edits of "sta", so the first case below would show
  // any of them that was wrongly treated as listed.
  auto hidden = std::make_unique<Command>("stat", "Hidden", run);
  hidden->Hidden = true;
  root.AddCommand(std::move(hidden));
  root.SetHelpCommand(std::make_unique<Command>("st", "", run));
  root.AddCommand(std::make_unique<Command>("stub", "No hook, nothing listed below"));

  struct Case {
    const char* Typed;
    std::vector<std::string> Expected;
  };
  // "stats" is one insertion from "status" and two substitutions from "start", but three edits
  // from "stop", which is just over the limit. Expected words are in sorted order, not the order
  // of adding.
  const Case cases[] = {
      {"STA", {"start", "status", "stop"}},  // prefix of two, distance 2 from stop
      {"Stats", {"start", "status"}},
      {"sto", {"stop"}},
      {"stopp", {"stop"}},
      {"restart", {"start"}},  // two deletions
      {"frobnicate", {}},
      {"", {"start", "status", "stop"}},  // every word starts with the empty text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Typed);
    EXPECT_EQ(SuggestionsFor(root, c.Typed), c.Expected);
  }
}

}  // namespace
}  // namespace orvel::cmd::root
