#include "mzlog/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvel::mzlog {
namespace {

// A write lock on the whole file for the time of one record, so that no
// other run appends between the record's start and a cut back to it. An
// open-file-description lock, not flock: a write lock needs the file open
// for writing, so another user who may only read the log (it is 0644)
// cannot hold every run up. Should locking fail (a file system without
// locks), the record is still written; only the cut back is then not
// protected from another run.
class RecordLock {
 public:
  explicit RecordLock(int fd) : fd_(fd) {
    struct flock lock = WholeFile(F_WRLCK);
    while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
      if (errno != EINTR) return;
    }
    held_ = true;
  }
  ~RecordLock() {
    if (!held_) return;
    struct flock unlock = WholeFile(F_UNLCK);
    (void)::fcntl(fd_, F_OFD_SETLK, &unlock);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  static struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however far the file grows
    return lock;
  }

  int fd_;
  bool held_ = false;
};

}  // namespace

LogFile::LogFile(std::shared_ptr<operating::FdStream> file, std::shared_ptr<operating::WriteStream> lossNotice)
    : file_(std::move(file)), lossNotice_(std::move(lossNotice)) {}

MaybeError LogFile::Write(std::string_view record) {
  MaybeError err = Append(record);
  if (err && lossNotice_) {
    (void)lossNotice_->Write("Cannot write a record to the log file: " + err->Text() + "\n");
  }
  return err;
}

MaybeError LogFile::Close() { return file_->Close(); }

MaybeError LogFile::Append(std::string_view record) {
  const int fd = file_->Fd();
  RecordLock lock(fd);

  // Where the record starts. Without it (fstat failing) the record is still
  // written, but a failure part-way cannot be taken back.
  struct stat before {};
  const bool known = ::fstat(fd, &before) == 0;
  std::string withNewline;
  std::string_view data = record;
  if (known && before.st_size > 0) {
    char last = '\n';
    ssize_t got;
    do {
      got = ::pread(fd, &last, 1, before.st_size - 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && last != '\n') {
      withNewline.reserve(record.size() + 1);
      withNewline += '\n';
      withNewline += record;
      data = withNewline;
    }
  }

  // One write(2) for the whole line as a rule; a short one is continued
  // (under the lock, nothing else comes in between).
  std::size_t written = 0;
  MaybeError err;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = PathError("write", file_->Name(), n < 0 ? errno : EIO);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (err && written > 0 && known) {
    // Cut back what landed, but only when the file ends exactly where this
    // record's bytes do: a writer that took no lock (an older tool) may
    // have appended meanwhile, and its bytes are not ours to remove. Should
    // the cut fail, the next record still starts on a line of its own.
    struct stat after {};
    if (::fstat(fd, &after) == 0 && after.st_size == before.st_size + static_cast<off_t>(written)) {
      while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
      }
    }
  }
  return err;
}

}  // namespace orvel::mzlog
