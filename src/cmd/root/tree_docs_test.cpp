// The bash completion (completion/orvel) and the manual page (doc/orvel.1)
// are written by hand. These checks hold both to the tree the parser is
// given, which is bound from the command table, so that a command, a flag, a
// variable or a prompt added to the table and left out of either (or left
// in after it went) fails here, before any package is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/orvel/command_table.h"
#include "cmd/root/parser.h"
#include "cmd/root/root.h"
#include "support/run.h"

namespace orvel::cmd::root {
namespace {

const std::string kCompletion = std::string(ORVEL_SOURCE_DIR) + "/completion/orvel";
const std::string kPage = std::string(ORVEL_SOURCE_DIR) + "/doc/orvel.1";
const std::string kCompleteLine = std::string(ORVEL_SOURCE_DIR) + "/tests/support/complete_line.sh";

struct Listed {
  std::string Path;  // the words below the root, "" for the root itself
  const Command* Cmd;
};

// The root and every command below it that a listing shows.
std::vector<Listed> ListedCommands(const Command& root) {
  std::vector<Listed> out = {{"", &root}};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& child : out[i].Cmd->Children()) {
      if (!child->IsListed()) continue;
      out.push_back({out[i].Path.empty() ? child->Word : out[i].Path + " " + child->Word, child.get()});
    }
  }
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

std::vector<std::string> ListedChildren(const Command& cmd) {
  std::vector<std::string> words;
  for (const auto& child : cmd.Children()) {
    if (child->IsListed()) words.push_back(child->Word);
  }
  return Sorted(std::move(words));
}

// "-s, --skip-register", or "--name" for a flag without a letter.
std::string FlagTag(const BoolFlag& flag) {
  if (flag.Shorthand == '\0') return "--" + flag.Name;
  return std::string("-") + flag.Shorthand + ", --" + flag.Name;
}

// What the completion offers with the cursor at the end of `line`, sorted:
// the script sourced into a plain bash (no bash-completion package) and its
// function called the way bash calls it.
std::vector<std::string> Offered(const std::string& line) {
  testing::RunResult run = testing::Run({"bash", "--norc", "--noprofile", kCompleteLine, kCompletion, line});
  EXPECT_EQ(run.ExitStatus, 0) << "completing '" << line << "': " << run.Stderr;
  return Sorted(testing::Lines(run.Stdout));
}

TEST(TreeDocs, CompletionOffersEachCommandsSubcommandsAndFlagsAndNothingElse) {
  const std::unique_ptr<Command> root = NewRootCommand();
  for (const Listed& listed : ListedCommands(*root)) {
    const std::string line = "orvel " + (listed.Path.empty() ? "" : listed.Path + " ");
    // A command left out of the script's list is taken for an unknown word:
    // its line would be offered the group's words again.
    EXPECT_EQ(Offered(line), ListedChildren(*listed.Cmd)) << "completing '" << line << "'";
    std::vector<std::string> flags;
    for (const BoolFlag& flag : listed.Cmd->EffectiveFlags()) {
      flags.push_back("--" + flag.Name);
      if (flag.Shorthand != '\0') flags.push_back(std::string("-") + flag.Shorthand);
    }
    EXPECT_EQ(Offered(line + "-"), Sorted(flags)) << "completing '" << line << "-'";
  }
}

// One entry of a section of the rendered page: its tag line and its text,
// the text's lines joined by single blanks.
struct PageEntry {
  std::string Tag;
  std::string Text;
};

// The page rendered wide enough that no line wraps; each section (a heading
// is a line that is not indented) as its entries (tags are indented by 7,
// their texts further).
std::vector<std::pair<std::string, std::vector<PageEntry>>> RenderedSections() {
  testing::RunOptions options;
  options.Env = {{"MANWIDTH", "1000"}, {"LC_ALL", "C.UTF-8"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
  testing::RunResult run = testing::Run({"man", "-E", "UTF-8", "-l", kPage}, options);
  EXPECT_EQ(run.ExitStatus, 0) << run.Stderr;
  std::vector<std::pair<std::string, std::vector<PageEntry>>> sections;
  for (const std::string& line : testing::Lines(run.Stdout)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string text = line.substr(indent);
    if (indent == 0) {
      sections.emplace_back(text, std::vector<PageEntry>{});
    } else if (sections.empty()) {
      continue;
    } else if (indent <= 7 || sections.back().second.empty()) {
      sections.back().second.push_back({text, ""});
    } else {
      std::string& body = sections.back().second.back().Text;
      body += (body.empty() ? "" : " ") + text;
    }
  }
  // groff puts two blanks after a sentence that ends an input line.
  for (auto& [heading, entries] : sections) {
    for (PageEntry& entry : entries) {
      std::string& t = entry.Text;
      for (std::size_t at; (at = t.find("  ")) != std::string::npos;) t.erase(at, 1);
    }
  }
  return sections;
}

const std::vector<PageEntry>& Section(const std::vector<std::pair<std::string, std::vector<PageEntry>>>& sections,
                                      std::string_view heading) {
  static const std::vector<PageEntry> kNone;
  for (const auto& [h, entries] : sections) {
    if (h == heading) return entries;
  }
  ADD_FAILURE() << "the manual page has no " << heading << " section";
  return kNone;
}

// "Needs A.", "Needs A and B.", "Needs A, B and C."
std::string NeedsSentence(const cmd::orvel::command& record) {
  std::string sentence = "Needs ";
  for (std::size_t i = 0; i < record.envVars.size(); ++i) {
    if (i > 0) sentence += i + 1 == record.envVars.size() ? " and " : ", ";
    sentence += record.envVars[i];
  }
  return sentence + ".";
}

TEST(TreeDocs, ManualPageDescribesEachCommandItsFlagsItsVariablesAndItsPrompt) {
  if (testing::Run({"sh", "-c", "command -v man"}).ExitStatus != 0) GTEST_SKIP() << "man is missing";
  const auto sections = RenderedSections();
  const std::vector<PageEntry>& commands = Section(sections, "COMMANDS");
  const std::vector<PageEntry>& options = Section(sections, "OPTIONS");
  const auto entryTagged = [](const std::vector<PageEntry>& entries, const std::string& tag) -> const PageEntry* {
    for (const PageEntry& entry : entries) {
      if (entry.Tag == tag) return &entry;
    }
    return nullptr;
  };

  const std::unique_ptr<Command> root = NewRootCommand();
  std::set<std::string> commandTags;
  std::set<std::string> flagTags;
  for (const Listed& listed : ListedCommands(*root)) {
    for (const BoolFlag& flag : listed.Cmd->EffectiveFlags()) flagTags.insert(FlagTag(flag));
    if (listed.Path.empty()) continue;  // the root's entry is the SYNOPSIS
    // "orvel cluster init [-s|--skip-register]"
    std::string tag = "orvel " + listed.Path;
    for (const BoolFlag& flag : listed.Cmd->Flags()) {
      tag += " [" + (flag.Shorthand != '\0' ? std::string("-") + flag.Shorthand + "|" : "") + "--" + flag.Name + "]";
    }
    commandTags.insert(tag);
    const PageEntry* entry = entryTagged(commands, tag);
    if (entry == nullptr) {
      ADD_FAILURE() << "the manual page's COMMANDS have no entry '" << tag << "'";
      continue;
    }
    for (const BoolFlag& flag : listed.Cmd->Flags()) {
      const PageEntry* option = entryTagged(options, FlagTag(flag));
      if (option == nullptr) continue;  // reported below
      EXPECT_EQ(option->Text.rfind("For " + listed.Cmd->Word + ": ", 0), 0u)
          << "the OPTIONS entry of " << FlagTag(flag) << " does not begin 'For " << listed.Cmd->Word
          << ":': " << option->Text;
    }
    // A cluster subcommand: its row's variables and prompt.
    const cmd::orvel::command* record =
        listed.Path.rfind("cluster ", 0) == 0 ? cmd::orvel::FindCommand(listed.Cmd->Word) : nullptr;
    if (record == nullptr) continue;
    EXPECT_NE(entry->Text.find(NeedsSentence(*record)), std::string::npos)
        << "the entry of '" << tag << "' does not say '" << NeedsSentence(*record) << "': " << entry->Text;
    if (record->warn) {
      std::string prompt(record->Message(cmd::orvel::messageType::warning));
      while (!prompt.empty() && prompt.back() == '\n') prompt.pop_back();
      EXPECT_NE(entry->Text.find("\"" + prompt + "\""), std::string::npos)
          << "the entry of '" << tag << "' does not quote its prompt: " << entry->Text;
    }
  }

  // Every command and flag of the tree has its entry, and no entry is left
  // of one that the tree does not have.
  std::set<std::string> pageCommands;
  for (const PageEntry& entry : commands) {
    if (entry.Tag.rfind("orvel ", 0) == 0) pageCommands.insert(entry.Tag);
  }
  EXPECT_EQ(pageCommands, commandTags) << "the manual page's COMMANDS and the command tree differ";
  std::set<std::string> pageFlags;
  for (const PageEntry& entry : options) {
    if (entry.Tag.rfind("-", 0) == 0) pageFlags.insert(entry.Tag);
  }
  EXPECT_EQ(pageFlags, flagTags) << "the manual page's OPTIONS and the flags of the command tree differ";
}

}  // namespace
}  // namespace orvel::cmd::root
