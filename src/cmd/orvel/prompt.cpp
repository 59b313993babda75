#include "cmd/orvel/prompt.h"

#include <string>

#include "cmd/orvel/command.h"
#include "mzlog/format.h"
#include "operating/streams.h"

namespace orvel::cmd {
namespace {

// One line, line feed included when there is one. The stream's own buffer
// does the buffered reading; nothing past the line feed is consumed.
std::string ReadAnswerLine(std::istream& input) {
  std::string line;
  std::istream::sentry ok(input, true);
  if (!ok) return line;
  std::streambuf* buffer = input.rdbuf();
  while (true) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      input.setstate(std::ios_base::eofbit);
      break;
    }
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

bool promptUser(std::istream& input, std::string_view prompt, int outFd) {
  // A failed write is not reported: the answer is still read and decides.
  (void)operating::FdStream(outFd, false, "stdout").Write(prompt);
  std::string answer = ReadAnswerLine(input);
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.pop_back();
  // Only the ASCII letter Y lower-cases to "y", so an ASCII fold decides the
  // same as a full Unicode one would.
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y";
}

MaybeError command::Warn(std::istream& input, int outFd) const {
  if (!warn) return std::nullopt;
  if (promptUser(input, Message(messageType::warning), outFd)) return std::nullopt;
  return Error(mzlog::Sprintf("orvel %s cancelled", name));
}

}  // namespace orvel::cmd
