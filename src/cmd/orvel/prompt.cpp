#include "cmd/orvel/prompt.h"

#include <cstddef>
#include <string>

#include "cmd/orvel/command.h"
#include "mzlog/format.h"
#include "operating/streams.h"

namespace orvel::cmd::orvel {
namespace {

// An answer line as far as it has been read. Only "y" (either case)
// followed by nothing but carriage returns is accepted once the trailing
// carriage returns and line feed are gone, and the line ends at its first
// line feed; so three states decide every line, however long.
enum class Answer {
  kNothing,    // nothing read yet (an empty line is declined)
  kAccepting,  // "y" or "Y", then only carriage returns
  kDeclined,   // anything else: no later byte can change the outcome
};

Answer Next(Answer answer, char c) {
  switch (answer) {
    case Answer::kNothing:
      // Only the ASCII letter Y lower-cases to "y", so an ASCII fold decides
      // the same as a full Unicode one would.
      return c == 'y' || c == 'Y' ? Answer::kAccepting : Answer::kDeclined;
    case Answer::kAccepting:
      return c == '\r' ? Answer::kAccepting : Answer::kDeclined;
    case Answer::kDeclined:
      break;
  }
  return Answer::kDeclined;
}

// Reads one line, line feed included when there is one, through the stream's
// own buffer (nothing past the line feed is consumed) and decides it. Once
// declined, at most kDeclinedAnswerReadLimit more bytes are read.
bool ReadAnswer(std::istream& input) {
  std::istream::sentry ok(input, true);
  if (!ok) return false;
  std::streambuf* buffer = input.rdbuf();
  Answer answer = Answer::kNothing;
  std::size_t readSinceDeclined = 0;
  while (answer != Answer::kDeclined || readSinceDeclined < kDeclinedAnswerReadLimit) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      input.setstate(std::ios_base::eofbit);
      break;
    }
    if (c == '\n') break;
    if (answer == Answer::kDeclined) {
      ++readSinceDeclined;
    } else {
      answer = Next(answer, static_cast<char>(c));
    }
  }
  return answer == Answer::kAccepting;
}

}  // namespace

bool promptUser(std::istream& input, std::string_view prompt, int outFd) {
  // A failed write is not reported: the answer is still read and decides.
  (void)operating::FdStream(outFd, false, "stdout").Write(prompt);
  return ReadAnswer(input);
}

MaybeError command::Warn(std::istream& input, int outFd) const {
  if (!warn) return std::nullopt;
  if (promptUser(input, Message(messageType::warning), outFd)) return std::nullopt;
  return Error(mzlog::Sprintf("orvel %s cancelled", name));
}

}  // namespace orvel::cmd::orvel
