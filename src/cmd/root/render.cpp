/*
 * Composes each text as one string and returns it, leaving the writing to the caller. UsageText is
 * the common part: HelpText puts the description before it and FlagErrorOutput the error line.
 * Everything shown comes from the command tree, with the inherited header and template looked up
 * through the Effective methods, except for the typed word, its suggestions and the flag error
 * message.
 */
#include "cmd/root/render.h"

#include <algorithm>
#include <vector>

#include "cmd/root/suggest.h"
#include "mzlog/format.h"

namespace orvel::cmd::root {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The result is a view into `s`, so the text behind it must outlive it. A text of white space
// alone gives an empty view.
std::string_view TrimRight(std::string_view s) {
  std::size_t end = s.find_last_not_of(kWhiteSpace);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

void AppendPadded(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void AppendCommandList(std::string& out, const Command& cmd) {
  std::size_t width = kMinCommandNameWidth;
  // Measures all children, even those not listed, so a long hidden word widens the column too.
  for (const auto& child : cmd.Children()) width = std::max(width, child->Word.size());

  std::vector<const Command*> listed;
  for (const auto& child : cmd.Children()) {
    if (child->IsListed()) listed.push_back(child.get());
  }
  std::sort(listed.begin(), listed.end(), [](const Command* a, const Command* b) { return a->Word < b->Word; });

  out += "\nList of Commands:\n";
  for (const Command* child : listed) {
    out += "  ";
    AppendPadded(out, child->Word, width);
    out += ' ';
    out += child->Short;
    out += '\n';
  }
}

void AppendFlags(std::string& out, const std::vector<BoolFlag>& flags) {
  std::vector<std::string> parts;
  parts.reserve(flags.size());
  std::size_t longest = 0;
  for (const BoolFlag& f : flags) {
    // Both forms put the "--" in the same column: "  -f, --force" and "      --quiet" are 13
    // characters each, so with the gap of 3 their usage starts after 16.
    std::string part = f.Shorthand != '\0' ? std::string("  -") + f.Shorthand + ", --" + f.Name : "      --" + f.Name;
    longest = std::max(longest, part.size());
    parts.push_back(std::move(part));
  }
  std::string block;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    AppendPadded(block, parts[i], longest + kFlagUsageGap);
    block += flags[i].Usage;
    block += '\n';
  }
  out += "\nFlags:\n";
  // Trims only the end of the block: the last line feed, and the padding if the last flag has no
  // usage text.
  out += TrimRight(block);
  out += '\n';
}

}  // namespace

std::string UsageText(const Command& cmd) {
  std::string out = cmd.EffectiveUsageHeader();
  const bool listsCommands = cmd.HasListedChildren();
  if (listsCommands) AppendCommandList(out, cmd);
  std::vector<BoolFlag> flags = cmd.EffectiveFlags();
  if (!flags.empty()) AppendFlags(out, flags);
  if (listsCommands) {
    out += "\nUse \"";
    out += cmd.Path();
    out += " [command] --help\" for more information about a command.\n";
  }
  out += '\n';
  return out;
}

std::string HelpText(const Command& cmd) {
  if (cmd.IsHelpCommand()) return {};
  std::string_view description = TrimRight(cmd.Short);
  if (description.empty()) return UsageText(cmd);
  std::string out(description);
  out += "\n\n";
  out += UsageText(cmd);
  return out;
}

std::string VersionText(const Command& cmd) {
  const std::string& tmpl = cmd.EffectiveVersionTemplate();
  if (tmpl.empty()) return cmd.Version + "\n";
  // The template is used as the format string, so a literal percent sign in it must be doubled.
  return mzlog::Sprintf(tmpl, cmd.Version);
}

std::string UnknownCommandOutput(const Command& root, std::string_view typed) {
  std::string suggestions;
  std::vector<std::string> words = SuggestionsFor(root, typed);
  if (!words.empty()) {
    suggestions = "\n\nDid you mean this?\n";
    for (const std::string& w : words) suggestions += mzlog::Sprintf("\t%v\n", w);
  }
  std::string out = "Error: ";
  out += mzlog::Sprintf("unknown command %q for %q%s", typed, root.Path(), suggestions);
  out += '\n';
  out += mzlog::Sprintf("Run '%s --help' for usage.\n", root.Path());
  return out;
}

std::string FlagErrorOutput(const Command& cmd, std::string_view message) {
  std::string out = "Error: ";
  // Appended as it is, not through Sprintf, so a percent sign typed by the user stays plain text.
  out += message;
  out += '\n';
  out += UsageText(cmd);
  out += '\n';
  return out;
}

}  // namespace orvel::cmd::root
