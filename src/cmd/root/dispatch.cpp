#include "cmd/root/dispatch.h"

#include <unistd.h>

#include <cerrno>

#include "cmd/root/render.h"

namespace orvel::cmd::root {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write of 10 out of 25 bytes, the last 15 remain for the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int Dispatch(const Command& root, std::span<const std::string> words, int outFd, int errFd) {
  ParseResult parsed = Parse(root, words);
  switch (parsed.Outcome) {
    case ParseResult::Kind::kHelp:
      WriteAll(outFd, HelpText(*parsed.Reached));
      return 0;
    case ParseResult::Kind::kVersion:
      WriteAll(outFd, VersionText(*parsed.Reached));
      return 0;
    case ParseResult::Kind::kUnknownCommand:
      WriteAll(errFd, UnknownCommandOutput(root, parsed.Offending));
      return kParserErrorStatus;
    case ParseResult::Kind::kFlagError:
      WriteAll(errFd, FlagErrorOutput(*parsed.Reached, parsed.Message));
      return kParserErrorStatus;
    case ParseResult::Kind::kRun:
      parsed.Reached->Run(parsed.Args);
      return 0;
  }
  return 0;
}

}  // namespace orvel::cmd::root
