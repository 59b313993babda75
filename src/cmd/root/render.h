// The texts the parser shows: help, usage, version, and the outputs of an
// unknown command and of a flag error. Pure text composition.
#pragma once

#include <string>
#include <string_view>

#include "cmd/root/parser.h"

namespace orvel::cmd::root {

// The padding of the word column in "List of Commands:", unless a
// subcommand's word is longer.
inline constexpr std::size_t kMinCommandNameWidth = 11;
// Spaces between the longest flag part and the usage column of "Flags:".
inline constexpr std::size_t kFlagUsageGap = 3;

// The usage header, then (when there are listed subcommands) the sorted
// "List of Commands:", then (when there are flags) the sorted "Flags:"
// block, then (with listed subcommands) the "Use ..." line; it ends with an
// empty line.
std::string UsageText(const Command& cmd);

// The description without trailing white space, an empty line and the
// usage text; the usage text alone without a description; empty for the
// help replacement.
std::string HelpText(const Command& cmd);

// The version template filled with the command's version (the version and
// a line feed without a template).
std::string VersionText(const Command& cmd);

// The whole standard error text for `typed` naming no subcommand of `root`:
// the error line with any suggestions, then how to get the usage.
std::string UnknownCommandOutput(const Command& root, std::string_view typed);

// The whole standard error text for a flag error of `cmd`: the message,
// then the usage text of `cmd`, then one more line feed.
std::string FlagErrorOutput(const Command& cmd, std::string_view message);

}  // namespace orvel::cmd::root
