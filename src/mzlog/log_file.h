// The day's log file as the logger writes it: one record per Write, which
// lands whole at the end of the file or not at all, and always on a line of
// its own. All runs of one user on one day share the file (it is opened for
// appending), so each record is written under a write lock on the file that
// every run of the tool takes.
#pragma once

#include <memory>
#include <string_view>

#include "operating/error.h"
#include "operating/streams.h"

namespace orvel::mzlog {

class LogFile final : public operating::WriteStream {
 public:
  // `file` is the open log file (opened for appending, and for reading
  // unless its owner may not read it: then a cut record is not seen);
  // `lossNotice`
  // (standard error) is told of every record that could not be written.
  LogFile(std::shared_ptr<operating::FdStream> file, std::shared_ptr<operating::WriteStream> lossNotice);

  // Appends `record` (a whole line, its newline included) under the file's
  // lock. When the file's last byte is not a newline (a record that a run
  // without this care left cut off), a newline goes first. When the write
  // fails part-way (a full disk), what landed of it is cut off again, so
  // the file ends where it ended before; the error is returned and said on
  // `lossNotice` as "Cannot write a record to the log file: <error>".
  [[nodiscard]] MaybeError Write(std::string_view record) override;
  [[nodiscard]] MaybeError Close() override;

 private:
  MaybeError Append(std::string_view record);

  std::shared_ptr<operating::FdStream> file_;
  std::shared_ptr<operating::WriteStream> lossNotice_;
};

}  // namespace orvel::mzlog
