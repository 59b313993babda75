/*
 * Compares the complete usage, help and unknown-command texts of a small command tree with literal
 * expectations, so a single changed blank fails a test. The fixture builds the tree anew for each
 * test. Column widths, order and trimming in the literals follow from the words and flags added
 * there, so both have to change together.
 */
#include "cmd/root/render.h"

#include <gtest/gtest.h>

namespace orvel::cmd::root {
namespace {

// A tree whose shape reaches the layout rules that the orvel tree does not:
// a word longer than the minimum name width, a flag without a one-letter
// form, trailing white space in texts, and entries that are never listed.
class RenderTest : public ::testing::Test {
 protected:
  RenderTest() : root_("tool") {
    auto run = [](const std::vector<std::string>&) {};
    root_.UsageHeader = "Usage: tool\n";
    // Added before "all" but expected last, because flags are printed in name order; its trailing
    // white space therefore ends the flag block, where it is trimmed.
    root_.AddFlag({"verbose", '\0', "more output \t ", nullptr});
    root_.AddFlag({"all", 'a', "everything", nullptr});
    go_ = root_.AddCommand(std::make_unique<Command>("go", "Go there  \n", run));
    root_.AddCommand(std::make_unique<Command>("extraordinarily", "Long one", run));
    auto hidden = std::make_unique<Command>("zz", "Hidden", run);
    hidden->Hidden = true;
    root_.AddCommand(std::move(hidden));
    help_ = root_.SetHelpCommand(std::make_unique<Command>("no-help"));
  }

  Command root_;
  Command* go_;
  Command* help_;
};

TEST_F(RenderTest, UsageWidensColumnsAndTrimsTheFlagBlock) {
  // "extraordinarily" makes the name column 15 wide, so "go" is followed by 13 padding blanks and
  // one separator. The listing keeps the line break in go's description, hence the second empty
  // line before "Flags:".
  EXPECT_EQ(UsageText(root_),
            "Usage: tool\n"
            "\n"
            "List of Commands:\n"
            "  extraordinarily Long one\n"
            "  go              Go there  \n"
            "\n"
            "\n"
            "Flags:\n"
            "  -a, --all       everything\n"
            "  -h, --help      help for tool\n"
            "      --verbose   more output\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n"
            "\n");
}

TEST_F(RenderTest, HelpOfASubcommandTrimsItsDescriptionAndInheritsTheHeader) {
  // The flags "all" and "verbose" belong to the root and are not passed down, so the column
  // narrows to fit "--help".
  EXPECT_EQ(HelpText(*go_),
            "Go there\n"
            "\n"
            "Usage: tool\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for go\n"
            "\n");
  EXPECT_EQ(HelpText(*help_), "");
}

TEST_F(RenderTest, UnknownCommandQuotesTheWordAndListsSuggestions) {
  // "extra" is 10 edits away from "extraordinarily", so only the prefix rule can suggest it.
  EXPECT_EQ(UnknownCommandOutput(root_, "EXTRA"),
            "Error: unknown command \"EXTRA\" for \"tool\"\n"
            "\n"
            "Did you mean this?\n"
            "\textraordinarily\n"
            "\n"
            "Run 'tool --help' for usage.\n");
  EXPECT_EQ(UnknownCommandOutput(root_, "x\ty\"z"),
            "Error: unknown command \"x\\ty\\\"z\" for \"tool\"\n"
            "Run 'tool --help' for usage.\n");
}

}  // namespace
}  // namespace orvel::cmd::root
