/*
 * Checks the parser through its public interface, with a small tree built afresh for each fixture
 * test. One table drives whole invocations through Parse and compares the outcome, the command
 * reached and the field that belongs to that outcome. A second table covers the texts a boolean
 * flag accepts, in both the long and the one-letter form. The last two tests build their own
 * commands and look at the implicit help flag and at which commands are listed, without parsing
 * anything.
 */
#include "cmd/root/parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel::cmd::root {
namespace {

using Kind = ParseResult::Kind;

// prog (version, -v) -> group -> alpha (-f/--force), beta (--quiet, no
// one-letter form); a hidden runnable "secret"; the help replacement.
class ParseTest : public ::testing::Test {
 protected:
  // Covers each kind of command that Parse treats differently: a root with a version, a group
  // without a run hook, runnable commands with flags, a hidden one and the help replacement.
  // "version" has no target, so Parse itself reads its value, while "force" and "quiet" write into
  // members of the fixture, which live as long as the tree.
  ParseTest() : root_("prog") {
    root_.Version = "1.0";
    root_.AddFlag({"version", 'v', "show the version", nullptr});
    Command* group = root_.AddCommand(std::make_unique<Command>("group", "A group"));
    // Does nothing, but a command that holds it counts as runnable. Parse only tests whether a
    // hook is set and does not call it.
    auto run = [](const std::vector<std::string>&) {};
    Command* alpha = group->AddCommand(std::make_unique<Command>("alpha", "Alpha", run));
    alpha->AddFlag({"force", 'f', "force it", &force_});
    Command* beta = group->AddCommand(std::make_unique<Command>("beta", "Beta", run));
    beta->AddFlag({"quiet", '\0', "say less", &quiet_});
    auto secret = std::make_unique<Command>("secret", "Secret", run);
    secret->Hidden = true;
    root_.AddCommand(std::move(secret));
    root_.SetHelpCommand(std::make_unique<Command>("no-help"));
  }

  // `words` may go away on return: the result holds its own copies of the texts, and Reached
  // points into root_.
  ParseResult ParseWords(std::vector<std::string> words) { return Parse(root_, words); }

  Command root_;
  bool force_ = false;
  bool quiet_ = false;
};

// One invocation and what it must give. The trailing members have defaults, so a row names them
// only as far as it needs them.
struct OutcomeCase {
  const char* Name;
  std::vector<std::string> Words;
  Kind Outcome;
  std::string Reached;  // path of the command reached
  std::vector<std::string> Args = {};
  std::string Detail = {};  // Offending for an unknown command, Message for a flag error
  // Expected value of force_ after the parse; nullopt leaves it unchecked.
  std::optional<bool> Force = std::nullopt;
};

TEST_F(ParseTest, ResolvesInvocations) {
  // Rows are grouped by outcome: first help, run and version, then unknown commands, then flag
  // errors. In the last row "-ffalse" is read letter by letter: f is set twice, then 'a' is
  // unknown, because a value after a letter needs an "=".
  const OutcomeCase cases[] = {
      {"nothing shows the root's help", {}, Kind::kHelp, "prog"},
      {"group without hook shows help", {"group"}, Kind::kHelp, "prog group"},
      {"word after the descent ends is an argument",
       {"group", "bogus", "alpha"},
       Kind::kHelp,
       "prog group",
       {"bogus", "alpha"}},
      {"runnable command gets leftover words",
       {"group", "alpha", "now", "later"},
       Kind::kRun,
       "prog group alpha",
       {"now", "later"}},
      {"flags before subcommand words belong to the command reached",
       {"-f", "group", "alpha"},
       Kind::kRun,
       "prog group alpha",
       {},
       {},
       true},
      {"flags may follow arguments",
       {"group", "alpha", "x", "--force"},
       Kind::kRun,
       "prog group alpha",
       {"x"},
       {},
       true},
      {"double dash ends the flags",
       {"group", "alpha", "x", "--", "-f", "--bogus"},
       Kind::kRun,
       "prog group alpha",
       {"x", "-f", "--bogus"},
       {},
       false},
      {"double dash ends the descent", {"group", "--", "alpha"}, Kind::kHelp, "prog group", {"alpha"}},
      {"lone dash is an argument", {"group", "alpha", "-"}, Kind::kRun, "prog group alpha", {"-"}},
      {"last of repeated flags counts",
       {"group", "alpha", "--force", "--force=false"},
       Kind::kRun,
       "prog group alpha",
       {},
       {},
       false},
      {"last of repeated flags counts (set again)",
       {"group", "alpha", "-f=0", "-f"},
       Kind::kRun,
       "prog group alpha",
       {},
       {},
       true},
      {"combined one-letter flags", {"group", "alpha", "-fh"}, Kind::kHelp, "prog group alpha", {}, {}, true},
      {"help wins over version", {"-v", "-h"}, Kind::kHelp, "prog"},
      {"version on the root", {"--version"}, Kind::kVersion, "prog"},
      {"version=false is no version request", {"--version=false"}, Kind::kHelp, "prog"},
      {"hidden command still runs", {"secret"}, Kind::kRun, "prog secret"},
      {"help replacement takes every word unparsed",
       {"no-help", "--bogus", "-x", "y"},
       Kind::kHelp,
       "prog no-help",
       {"--bogus", "-x", "y"}},

      {"unknown word at the root", {"frobnicate"}, Kind::kUnknownCommand, "prog", {}, "frobnicate"},
      {"descent is case-sensitive", {"Group"}, Kind::kUnknownCommand, "prog", {}, "Group"},
      {"unknown command before flags are parsed",
       {"frobnicate", "--bogus"},
       Kind::kUnknownCommand,
       "prog",
       {},
       "frobnicate"},
      {"unknown command after a flag", {"--bogus", "frobnicate"}, Kind::kUnknownCommand, "prog", {}, "frobnicate"},
      {"lone dash at the root", {"-"}, Kind::kUnknownCommand, "prog", {}, "-"},
      {"empty word at the root", {""}, Kind::kUnknownCommand, "prog", {}, ""},
      {"word after double dash at the root", {"--", "group"}, Kind::kUnknownCommand, "prog", {}, "group"},

      {"unknown long flag at the root", {"--bogus"}, Kind::kFlagError, "prog", {}, "unknown flag: --bogus"},
      {"unknown long flag without its value",
       {"group", "alpha", "--bogus=1"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "unknown flag: --bogus"},
      {"flags are not inherited",
       {"group", "alpha", "--version"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "unknown flag: --version"},
      {"flags are not inherited (one letter)",
       {"group", "-v"},
       Kind::kFlagError,
       "prog group",
       {},
       "unknown shorthand flag: 'v' in -v"},
      {"unknown letter names all letters",
       {"group", "alpha", "-fx"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "unknown shorthand flag: 'x' in -fx"},
      {"unknown letter with a value",
       {"group", "alpha", "-x=1"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "unknown shorthand flag: 'x' in -x=1"},
      {"three dashes",
       {"group", "alpha", "---force"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "bad flag syntax: ---force"},
      {"equals sign without a name",
       {"group", "alpha", "--=1"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "bad flag syntax: --=1"},
      {"a flag error beats help",
       {"group", "alpha", "-h", "--bogus"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "unknown flag: --bogus"},
      {"bad value, no one-letter form",
       {"group", "beta", "--quiet=loud"},
       Kind::kFlagError,
       "prog group beta",
       {},
       "invalid argument \"loud\" for \"--quiet\" flag: parsing \"loud\": invalid syntax"},
      {"bad value after the letter",
       {"group", "alpha", "-f=yes"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "invalid argument \"yes\" for \"-f, --force\" flag: parsing \"yes\": invalid syntax"},
      {"letters glued to a letter are more flags",
       {"group", "alpha", "-ffalse"},
       Kind::kFlagError,
       "prog group alpha",
       {},
       "unknown shorthand flag: 'a' in -ffalse"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The rows share one fixture, so a true left by an earlier row would otherwise show up in a
    // row that expects false.
    force_ = false;
    ParseResult r = ParseWords(c.Words);
    EXPECT_EQ(r.Outcome, c.Outcome);
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(r.Reached, nullptr);
    EXPECT_EQ(r.Reached->Path(), c.Reached);
    // Only the field that goes with the outcome is compared. For help this includes Args, which
    // Parse fills even when a group without a hook is reached, as with "group bogus alpha".
    if (c.Outcome == Kind::kUnknownCommand) {
      EXPECT_EQ(r.Offending, c.Detail);
    } else if (c.Outcome == Kind::kFlagError) {
      EXPECT_EQ(r.Message, c.Detail);
    } else {
      EXPECT_EQ(r.Args, c.Args);
    }
    if (c.Force) {
      EXPECT_EQ(force_, *c.Force);
    }
  }
}

// Each text is tried as "--force=" and as "-f=", which take different paths through FlagParser but
// meet in StoreText, so both must give the same result.
TEST_F(ParseTest, BooleanValuesAreExactlyTheListedWords) {
  struct ValueCase {
    std::string Text;
    std::optional<bool> Value;  // nullopt: rejected
  };
  // The rejected rows probe near misses: other case, surrounding spaces, an empty value. With
  // "=true" the word becomes "--force==true"; it is split at the first "=", so the second one
  // stays in the value and makes it invalid.
  const ValueCase cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"tRUE", std::nullopt},
      {"yes", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"=true", std::nullopt},
  };
  for (const ValueCase& c : cases) {
    for (const std::string& word : {"--force=" + c.Text, "-f=" + c.Text}) {
      SCOPED_TRACE(word);
      // The opposite of the expected value, so that a parse that writes
      // nothing is caught.
      force_ = !c.Value.value_or(false);
      ParseResult r = ParseWords({"group", "alpha", word});
      if (c.Value) {
        EXPECT_EQ(r.Outcome, Kind::kRun);
        EXPECT_EQ(force_, *c.Value);
      } else {
        EXPECT_EQ(r.Outcome, Kind::kFlagError);
        // The message names both forms of the flag whichever was typed. Pasting the text in
        // unescaped works because no rejected row holds a quote, a backslash or a control
        // character; the next test covers escaping.
        EXPECT_EQ(r.Message, "invalid argument \"" + c.Text + "\" for \"-f, --force\" flag: parsing \"" + c.Text +
                                 "\": invalid syntax");
      }
    }
  }
}

// The value a"b, tab, c must come out escaped in both places. The inner "parsing" text is quoted
// when it is built and then inserted as it is, so it is not escaped a second time.
TEST_F(ParseTest, InvalidArgumentQuotesTheValue) {
  ParseResult r = ParseWords({"group", "alpha", "--force=a\"b\tc"});
  EXPECT_EQ(r.Outcome, Kind::kFlagError);
  EXPECT_EQ(r.Message,
            "invalid argument \"a\\\"b\\tc\" for \"-f, --force\" flag: parsing \"a\\\"b\\tc\": invalid syntax");
}

TEST(CommandTest, OwnHelpFlagOrLetterReplacesTheImplicitOne) {
  Command cmd("tool");
  // Takes the letter 'h', so the implicit help flag must still be added, but without a letter. It
  // comes first because "help" sorts before "host".
  cmd.AddFlag({"host", 'h', "the host", nullptr});
  std::vector<BoolFlag> flags = cmd.EffectiveFlags();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0].Name, "help");
  EXPECT_EQ(flags[0].Shorthand, '\0');
  EXPECT_EQ(flags[1].Name, "host");

  Command other("tool");
  // A flag named "help" suppresses the implicit one altogether, even though 'h' is free. The usage
  // text tells the two apart: the implicit flag would say "help for tool".
  other.AddFlag({"help", 'x', "own help", nullptr});
  flags = other.EffectiveFlags();
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].Usage, "own help");
}

TEST(CommandTest, ListedOnlyWhenRunnableOrWithListedChildren) {
  auto run = [](const std::vector<std::string>&) {};
  Command root("prog");
  Command* empty = root.AddCommand(std::make_unique<Command>("empty", "No children, no hook"));
  Command* outer = root.AddCommand(std::make_unique<Command>("outer", "Only a hidden child"));
  // Has a run hook, so that being hidden is the only thing that keeps it, and with it "outer", out
  // of the listing.
  auto hidden = std::make_unique<Command>("inner", "Hidden", run);
  hidden->Hidden = true;
  outer->AddCommand(std::move(hidden));
  Command* holder = root.AddCommand(std::make_unique<Command>("holder", "Has a runnable child"));
  holder->AddCommand(std::make_unique<Command>("leaf", "Leaf", run));
  // Given a hook on purpose: without one it would be unlisted anyway, and the check below would
  // not show that the help replacement is left out for its role.
  Command* help = root.SetHelpCommand(std::make_unique<Command>("no-help", "", run));

  EXPECT_FALSE(empty->IsListed());
  EXPECT_FALSE(outer->IsListed());
  EXPECT_TRUE(holder->IsListed());
  EXPECT_FALSE(help->IsListed());
  EXPECT_TRUE(help->IsHelpCommand());
  EXPECT_FALSE(holder->IsHelpCommand());
}

}  // namespace
}  // namespace orvel::cmd::root
