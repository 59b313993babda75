/*
 * Builds and queries the command tree, and resolves the words of one invocation in two passes.
 * Parse first walks down the tree with FindChild and marks the words it used; the unmarked ones
 * then go through FlagParser, which holds the EffectiveFlags of the command reached. A flag value
 * is kept in FlagParser and, where the flag has a target, is also written there at once. Parse
 * reads the kept values last, to choose the outcome.
 */
#include "cmd/root/parser.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "mzlog/format.h"

namespace orvel::cmd::root {

Command::Command(std::string word, std::string shortText, RunFunc run)
    : Word(std::move(word)), Short(std::move(shortText)), Run(std::move(run)) {}

// Takes ownership; `child` must not be null. The result is read back from the vector because
// `child` is empty after the move. It stays valid when more children are added, since a growing
// vector moves the owning pointers, not the commands.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// The help command is also a child like the others, so the descent finds it by its word. After a
// second call the earlier one is a plain child.
Command* Command::SetHelpCommand(std::unique_ptr<Command> help) {
  helpCommand_ = AddCommand(std::move(help));
  return helpCommand_;
}

void Command::AddFlag(BoolFlag flag) { flags_.push_back(std::move(flag)); }

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::string Command::Path() const {
  if (parent_ == nullptr) return Word;
  return parent_->Path() + " " + Word;
}

// Works on a copy, so Flags() stays as defined. If another flag has taken 'h', the implicit help
// flag keeps its long name but gets no letter.
std::vector<BoolFlag> Command::EffectiveFlags() const {
  std::vector<BoolFlag> flags = flags_;
  bool ownHelp = false;
  bool shorthandTaken = false;
  for (const BoolFlag& f : flags_) {
    ownHelp = ownHelp || f.Name == kHelpFlagName;
    shorthandTaken = shorthandTaken || f.Shorthand == kHelpFlagShorthand;
  }
  if (!ownHelp) {
    flags.push_back(
        BoolFlag{std::string(kHelpFlagName), shorthandTaken ? '\0' : kHelpFlagShorthand, "help for " + Word, nullptr});
  }
  std::sort(flags.begin(), flags.end(), [](const BoolFlag& a, const BoolFlag& b) { return a.Name < b.Name; });
  return flags;
}

Command* Command::FindChild(std::string_view word) const {
  for (const auto& child : children_) {
    if (child->Word == word) return child.get();
  }
  return nullptr;
}

// Recurses through HasListedChildren, so a group far above a runnable command is listed too. A
// hidden command ends the search at once, whatever lies below it.
bool Command::IsListed() const {
  if (Hidden || IsHelpCommand()) return false;
  return static_cast<bool>(Run) || HasListedChildren();
}

bool Command::HasListedChildren() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsListed(); });
}

// The walk ends at the root at the latest, so the result is empty if no command on the way up has
// a header.
const std::string& Command::EffectiveUsageHeader() const {
  const Command* c = this;
  while (c->UsageHeader.empty() && c->parent_ != nullptr) c = c->parent_;
  return c->UsageHeader;
}

const std::string& Command::EffectiveVersionTemplate() const {
  const Command* c = this;
  while (c->VersionTemplate.empty() && c->parent_ != nullptr) c = c->parent_;
  return c->VersionTemplate;
}

namespace {

// A word that the parser reads as a flag: a dash and at least one more
// character. A lone "-" is an ordinary word.
bool IsFlagWord(std::string_view w) { return w.size() >= 2 && w[0] == '-'; }

constexpr std::string_view kTrueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::string_view kFalseWords[] = {"0", "f", "F", "FALSE", "false", "False"};

std::optional<bool> ParseBool(std::string_view text) {
  if (std::find(std::begin(kTrueWords), std::end(kTrueWords), text) != std::end(kTrueWords)) return true;
  if (std::find(std::begin(kFalseWords), std::end(kFalseWords), text) != std::end(kFalseWords)) return false;
  return std::nullopt;
}

// The flags of one command while its words are parsed, and the values of
// the flags that have no target of their own.
class FlagParser {
 public:
  explicit FlagParser(const Command& cmd) : flags_(cmd.EffectiveFlags()), set_(flags_.size(), false) {}

  // Parses one flag word (it starts with a dash and has a second character,
  // and is not "--"). Returns the error message, or the empty text.
  std::string ParseWord(std::string_view word) {
    if (word[1] == '-') return ParseLong(word);
    return ParseShorthands(word);
  }

  // False also for a flag with a target: a command that defines "help" with its own target gets no
  // help outcome from that flag.
  bool PrivateValue(std::string_view name) const {
    for (std::size_t i = 0; i < flags_.size(); ++i) {
      if (flags_[i].Name == name && flags_[i].Value == nullptr) return set_[i];
    }
    return false;
  }

 private:
  // Splits at the first "=" only: "--force=false" gives the name "force" and the text "false".
  std::string ParseLong(std::string_view word) {
    std::string_view rest = word.substr(2);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return mzlog::Sprintf("bad flag syntax: %s", word);
    std::size_t eq = rest.find('=');
    std::string_view name = rest.substr(0, eq);
    std::size_t index = FindByName(name);
    if (index == kNone) return mzlog::Sprintf("unknown flag: --%s", name);
    if (eq == std::string_view::npos) return Store(index, true);
    return StoreText(index, rest.substr(eq + 1));
  }

  // Stores letters as it reads them: in "-fx" the flag f is already set when x fails. An "=" makes
  // the rest the value of the letter before it, so "-f=0" stores false, and "-f=" passes an empty
  // text, which ParseBool rejects.
  std::string ParseShorthands(std::string_view word) {
    std::string_view letters = word.substr(1);
    for (std::size_t i = 0; i < letters.size(); ++i) {
      std::size_t index = FindByShorthand(letters[i]);
      if (index == kNone) return mzlog::Sprintf("unknown shorthand flag: %q in -%s", letters[i], letters);
      if (i + 1 < letters.size() && letters[i + 1] == '=') return StoreText(index, letters.substr(i + 2));
      std::string err = Store(index, true);
      if (!err.empty()) return err;
    }
    return {};
  }

  std::string StoreText(std::size_t index, std::string_view text) {
    std::optional<bool> value = ParseBool(text);
    if (!value) {
      const BoolFlag& f = flags_[index];
      std::string shown = f.Shorthand != '\0' ? mzlog::Sprintf("-%c, --%s", f.Shorthand, f.Name) : "--" + f.Name;
      return mzlog::Sprintf("invalid argument %q for %q flag: %v", text, shown,
                            mzlog::Sprintf("parsing %q: invalid syntax", text));
    }
    return Store(index, *value);
  }

  std::string Store(std::size_t index, bool value) {
    set_[index] = value;
    if (flags_[index].Value != nullptr) *flags_[index].Value = value;
    return {};
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::size_t FindByName(std::string_view name) const {
    for (std::size_t i = 0; i < flags_.size(); ++i) {
      if (flags_[i].Name == name) return i;
    }
    return kNone;
  }

  std::size_t FindByShorthand(char c) const {
    for (std::size_t i = 0; i < flags_.size(); ++i) {
      // Without the first test, a NUL character in a word would match a flag that has no letter.
      if (flags_[i].Shorthand != '\0' && flags_[i].Shorthand == c) return i;
    }
    return kNone;
  }

  // Must stay declared before set_, whose size the constructor takes from it. Entry i of one
  // belongs to entry i of the other.
  std::vector<BoolFlag> flags_;
  std::vector<bool> set_;
};

}  // namespace

ParseResult Parse(const Command& root, std::span<const std::string> words) {
  ParseResult result;
  const Command* cmd = &root;

  // Descend: flag words are stepped over (every flag is boolean, so none
  // takes the next word as its value); the first other word that names no
  // child, or "--", ends the descent.
  std::vector<bool> commandWord(words.size(), false);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Tested before IsFlagWord, which is true for "--" as well.
    if (w == "--") break;
    if (IsFlagWord(w)) continue;
    const Command* child = cmd->FindChild(w);
    if (child == nullptr) break;
    commandWord[i] = true;
    cmd = child;
  }
  result.Reached = cmd;

  // Views into `words`, in their order. For "-f group alpha" the marks are false, true, true, so
  // only "-f" is left.
  std::vector<std::string_view> rest;
  rest.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!commandWord[i]) rest.push_back(words[i]);
  }

  if (cmd->IsHelpCommand()) {
    result.Outcome = ParseResult::Kind::kHelp;
    result.Args.assign(rest.begin(), rest.end());
    return result;
  }

  // Runs before any flag is parsed, so "--bogus frobnicate" reports the word and not the flag. A
  // second "--" is itself an unknown command.
  if (cmd->Parent() == nullptr) {
    bool terminated = false;
    for (std::string_view w : rest) {
      if (!terminated && w == "--") {
        terminated = true;
      } else if (terminated || !IsFlagWord(w)) {
        result.Outcome = ParseResult::Kind::kUnknownCommand;
        result.Offending = std::string(w);
        return result;
      }
    }
  }

  FlagParser flags(*cmd);
  bool terminated = false;
  for (std::string_view w : rest) {
    if (terminated || !IsFlagWord(w)) {
      result.Args.emplace_back(w);
    } else if (w == "--") {
      terminated = true;
    } else if (std::string err = flags.ParseWord(w); !err.empty()) {
      result.Outcome = ParseResult::Kind::kFlagError;
      result.Message = std::move(err);
      // Drops the arguments gathered so far, but targets written by earlier flags keep their new
      // values.
      result.Args.clear();
      return result;
    }
  }

  if (flags.PrivateValue(kHelpFlagName)) {
    result.Outcome = ParseResult::Kind::kHelp;
  } else if (!cmd->Version.empty() && flags.PrivateValue(kVersionFlagName)) {
    result.Outcome = ParseResult::Kind::kVersion;
  } else if (!cmd->Run) {
    result.Outcome = ParseResult::Kind::kHelp;
  } else {
    result.Outcome = ParseResult::Kind::kRun;
  }
  return result;
}

}  // namespace orvel::cmd::root
