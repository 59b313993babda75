// The one line on the user's terminal that names the hosts a long run still
// waits for ("Waiting for 3 of 120 hosts: sdw17, sdw42, sdw99"), so that a
// hung host can be told from a slow run. It is written straight to the
// terminal, never to the log, and only when that descriptor is a terminal
// on which the tool runs in the foreground: redirected output never sees it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::cluster {

// The line for `waiting` of `total` commands still running, named by
// `names` (in list order), in at most `width` - 1 terminal columns (the last
// column is left free, so the terminal never wraps the line): as many names
// as fit, then "..." when some were left out. A name is shown as
// mzlog::ShownOnTerminal shows one line (every control character, C1 ones
// included, and every byte that is not UTF-8 as "?"), so a host name cannot
// move the cursor or change the terminal; a byte that is not ASCII counts as
// two columns, which is never too few for the character it belongs to.
std::string WaitingLineText(std::size_t waiting, std::size_t total, std::span<const std::string> names,
                            std::size_t width);

class StatusLine {
 public:
  // `labels` names every command of the list by its index. Shows nothing
  // (Enabled is false) unless `fd` is a terminal other than a "dumb" one
  // (TERM), which could not erase the line; -1 for none.
  StatusLine(int fd, std::vector<std::string> labels);
  // Erases the line if it is shown.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool Enabled() const { return enabled_; }

  // The command at `index` is no longer running.
  void Finished(std::size_t index);
  // Writes the line for the commands still running, when it differs from
  // what the terminal shows; nothing while the tool is not the terminal's
  // foreground process group (a background job must not write to it).
  void Refresh();
  // Removes the line from the terminal, leaving the cursor at the start of
  // the now empty line, where the next output begins.
  void Erase();

 private:
  void Write(std::string_view text);

  int fd_ = -1;
  bool enabled_ = false;
  bool shown_ = false;
  std::string last_;
  std::vector<std::string> labels_;
  std::vector<bool> running_;
  std::size_t waiting_ = 0;
};

}  // namespace orvel::cluster
