// "Did you mean this?" for a word that names no command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/root/parser.h"

namespace orvel::cmd::root {

// The edit distance (insertions, deletions, substitutions of single bytes)
// between `a` and `b`.
std::size_t LevenshteinDistance(std::string_view a, std::string_view b);

// The words of the listed subcommands of `cmd`, sorted like every listing,
// that are within an edit distance of kSuggestionDistance of `typed`
// or that start with it, both compared in ASCII lower case.
inline constexpr std::size_t kSuggestionDistance = 2;
std::vector<std::string> SuggestionsFor(const Command& cmd, std::string_view typed);

}  // namespace orvel::cmd::root
