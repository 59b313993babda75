// A small command tree and its parser: nested commands with one-line
// descriptions and run hooks, boolean flags with long and one-letter forms,
// and the resolution of one invocation into a command, its flags and the
// words left over. The texts shown for the outcome are in render.h; writing
// them and calling the run hook is in dispatch.h.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::cmd::root {

// Takes the words left over after the command words and the flags.
using RunFunc = std::function<void(const std::vector<std::string>& args)>;

// A boolean flag of one command. The parser writes the parsed value to
// `Value`; a flag without a target (nullptr) is private to the parser, and
// its value is reported in the parse result instead.
struct BoolFlag {
  std::string Name;       // long name, used as --Name
  char Shorthand = '\0';  // one-letter form, used as -S; '\0' for none
  std::string Usage;      // one line for the "Flags:" block
  bool* Value = nullptr;
};

// The name and one-letter form of the help flag that every command has
// while it is the one being parsed.
inline constexpr std::string_view kHelpFlagName = "help";
inline constexpr char kHelpFlagShorthand = 'h';
// The flag that asks for the version text, where a command defines it.
inline constexpr std::string_view kVersionFlagName = "version";

class Command {
 public:
  explicit Command(std::string word, std::string shortText = {}, RunFunc run = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Word;   // matched exactly, case-sensitive
  std::string Short;  // one-line description; empty for none
  RunFunc Run;        // empty: the command only shows its help
  bool Hidden = false;
  // The program's version; only a command with a version answers the
  // version flag.
  std::string Version;
  // The first lines of every usage text, each ending in a line feed, and the
  // version template (one %s for Version). Set on the root; every command
  // uses those of its nearest ancestor that has them.
  std::string UsageHeader;
  std::string VersionTemplate;

  // Adds `child` below this command and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  // Puts `help` in the place of the parser's help subcommand: it is never
  // listed, has an empty help text, and takes every word after it as an
  // argument without parsing flags.
  Command* SetHelpCommand(std::unique_ptr<Command> help);
  // Defines a flag on this command only; subcommands do not inherit it.
  void AddFlag(BoolFlag flag);

  Command* Parent() const { return parent_; }
  const Command& Root() const;
  // The words from the root down, separated by single spaces.
  std::string Path() const;
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  // The flags defined on this command, without the implicit help flag.
  const std::vector<BoolFlag>& Flags() const { return flags_; }
  // The flags in effect while this command is parsed: its own and the help
  // flag (unless it defines "help" itself), sorted by long name.
  std::vector<BoolFlag> EffectiveFlags() const;
  Command* FindChild(std::string_view word) const;

  bool IsHelpCommand() const { return parent_ != nullptr && parent_->helpCommand_ == this; }
  // Shown in a listing: not hidden, not the help replacement, and either
  // runnable or with a listed subcommand of its own.
  bool IsListed() const;
  bool HasListedChildren() const;
  const std::string& EffectiveUsageHeader() const;
  const std::string& EffectiveVersionTemplate() const;

 private:
  Command* parent_ = nullptr;
  Command* helpCommand_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<BoolFlag> flags_;
};

struct ParseResult {
  enum class Kind {
    kHelp,            // show the help text of `Reached`
    kVersion,         // show the version text of `Reached`
    kRun,             // call the run hook of `Reached` with `Args`
    kUnknownCommand,  // `Offending` names no command of the root
    kFlagError,       // `Message` says what is wrong with a flag of `Reached`
  };
  Kind Outcome = Kind::kHelp;
  const Command* Reached = nullptr;  // the command whose flags were parsed
  std::vector<std::string> Args;
  std::string Offending;
  std::string Message;
};

// Resolves `words` (the process arguments without the program name) against
// the tree below `root`:
// - Words that are not flags descend into the child of that word; flag words
//   met on the way are skipped over and parsed later; "--" ends the descent.
// - At the root, the first word that is not a flag (or any word after "--")
//   is an unknown command.
// - Every word not used for the descent is parsed as flags of the command
//   reached ("--" ends the flags, later words are arguments; when a flag is
//   given more than once the last value counts). A flag with a target is
//   written as it is parsed.
// - Then: help flag -> kHelp; version flag on a command with a version ->
//   kVersion; no run hook -> kHelp; else kRun.
ParseResult Parse(const Command& root, std::span<const std::string> words);

}  // namespace orvel::cmd::root
