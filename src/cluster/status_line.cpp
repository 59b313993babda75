#include "cluster/status_line.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "mzlog/format.h"
#include "mzlog/terminal_text.h"
#include "operating/system.h"

namespace orvel::cluster {
namespace {

constexpr std::size_t kDefaultWidth = 80;
constexpr std::string_view kMore = "...";
constexpr std::string_view kSeparator = ", ";

// `text` as it may go to a terminal, and its width in columns.
struct Shown {
  std::string Text;
  std::size_t Columns = 0;
};

Shown Showable(std::string_view text) {
  Shown shown;
  shown.Text = mzlog::ShownOnTerminal(text, mzlog::TerminalLayout::kOneLine);
  // What is left is printable ASCII, one column a byte, and whole UTF-8
  // characters of two to four bytes, which take at most two columns.
  for (unsigned char c : shown.Text) shown.Columns += c < 0x80 ? 1 : 2;
  return shown;
}

std::size_t TerminalWidth(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

}  // namespace

std::string WaitingLineText(std::size_t waiting, std::size_t total, std::span<const std::string> names,
                            std::size_t width) {
  const std::size_t room = width > 1 ? width - 1 : 0;
  std::string line = mzlog::Sprintf("Waiting for %d of %d host%s: ", waiting, total, total == 1 ? "" : "s");
  std::size_t used = line.size();
  if (used + kMore.size() > room) {
    // Not even the count and "..." fit: the count alone, cut after a whole
    // word (a number cut short would mislead).
    if (room < line.size()) {
      const bool midWord = line[room] != ' ';
      line.resize(room);
      if (midWord) {
        const std::size_t space = line.rfind(' ');
        line.resize(space == std::string::npos ? 0 : space);
      }
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == ':')) line.pop_back();
    return line;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Shown name = Showable(names[i]);
    const std::size_t sep = i > 0 ? kSeparator.size() : 0;
    const bool last = i + 1 == names.size();
    // Unless this is the last name, room must stay for ", ..." after it.
    const std::size_t need = sep + name.Columns + (last ? 0 : kSeparator.size() + kMore.size());
    if (used + need > room) {
      line += i > 0 ? std::string(kSeparator) + std::string(kMore) : std::string(kMore);
      return line;
    }
    if (i > 0) line += kSeparator;
    line += name.Text;
    used += sep + name.Columns;
  }
  return line;
}

StatusLine::StatusLine(int fd, std::vector<std::string> labels) : fd_(fd) {
  if (fd < 0 || ::isatty(fd) != 1) return;
  // A terminal that cannot erase a line would keep every refresh.
  if (operating::System().Getenv("TERM") == "dumb") return;
  enabled_ = true;
  labels_ = std::move(labels);
  running_.assign(labels_.size(), true);
  waiting_ = labels_.size();
}

StatusLine::~StatusLine() { Erase(); }

void StatusLine::Finished(std::size_t index) {
  if (!enabled_ || index >= running_.size() || !running_[index]) return;
  running_[index] = false;
  --waiting_;
}

void StatusLine::Refresh() {
  if (!enabled_) return;
  if (::tcgetpgrp(fd_) != ::getpgrp()) return;
  std::vector<std::string> names;
  names.reserve(waiting_);
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (running_[i]) names.push_back(labels_[i]);
  }
  const std::string line = WaitingLineText(waiting_, labels_.size(), names, TerminalWidth(fd_));
  if (shown_ && line == last_) return;
  // One write: the cursor back to the start of the line, the new text, and
  // the rest of the line cleared (a shorter text leaves no tail behind).
  Write("\r" + line + "\x1b[K");
  last_ = line;
  shown_ = true;
}

void StatusLine::Erase() {
  if (!shown_) return;
  Write("\r\x1b[K");
  shown_ = false;
  last_.clear();
}

void StatusLine::Write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the terminal is gone; nothing to tell anyone
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace orvel::cluster
