// libFuzzer target: the command-line parser over the real command tree. The
// input is an argument vector, its words separated by NUL bytes. Each
// outcome's text is composed as the program would write it (the run hooks
// are not called: they would reach for a database).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/root/parser.h"
#include "cmd/root/render.h"
#include "cmd/root/root.h"

namespace {

// More words than any command line the tool knows of; the parser's cost is
// in their content, not their number.
constexpr std::size_t kMaxWords = 64;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::cmd::root;  // NOLINT: a fuzz entry point, not library code
  static const std::unique_ptr<Command> root = NewRootCommand();

  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size > 0 && words.size() < kMaxWords) words.push_back(word);

  const ParseResult parsed = Parse(*root, words);
  std::string text;
  switch (parsed.Outcome) {
    case ParseResult::Kind::kHelp:
      Check(parsed.Reached != nullptr);
      text = HelpText(*parsed.Reached);
      break;
    case ParseResult::Kind::kVersion:
      Check(parsed.Reached != nullptr && !parsed.Reached->Version.empty());
      text = VersionText(*parsed.Reached);
      Check(text == "ORVEL version " + parsed.Reached->Version + "\n");
      break;
    case ParseResult::Kind::kUnknownCommand:
      text = UnknownCommandOutput(*root, parsed.Offending);
      Check(text.rfind("Error: unknown command ", 0) == 0);
      break;
    case ParseResult::Kind::kFlagError:
      Check(parsed.Reached != nullptr && !parsed.Message.empty());
      text = FlagErrorOutput(*parsed.Reached, parsed.Message);
      Check(text.rfind("Error: ", 0) == 0);
      break;
    case ParseResult::Kind::kRun:
      Check(parsed.Reached != nullptr && static_cast<bool>(parsed.Reached->Run));
      break;
  }
  return 0;
}
