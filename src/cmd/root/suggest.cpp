#include "cmd/root/suggest.h"

#include <algorithm>

namespace orvel::cmd::root {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  // One row of the table at a time: row[j] is the distance between the
  // first i bytes of a and the first j bytes of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(const Command& cmd, std::string_view typed) {
  std::string lowerTyped = AsciiLower(typed);
  std::vector<std::string> suggestions;
  for (const auto& child : cmd.Children()) {
    if (!child->IsListed()) continue;
    std::string lowerWord = AsciiLower(child->Word);
    if (LevenshteinDistance(lowerTyped, lowerWord) <= kSuggestionDistance || lowerWord.starts_with(lowerTyped)) {
      suggestions.push_back(child->Word);
    }
  }
  std::sort(suggestions.begin(), suggestions.end());
  return suggestions;
}

}  // namespace orvel::cmd::root
