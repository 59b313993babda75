// Byte streams behind the system function table: an output stream (write,
// close) and a readable stream with positional reads (close, read, read at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "operating/error.h"
#include "operating/unique_fd.h"

namespace orvel::operating {

class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Writes all of `data`. A descriptor-backed stream hands it to the kernel
  // in one write(2) (repeated only for a short write), so a line written to
  // a file opened for appending lands whole.
  [[nodiscard]] virtual MaybeError Write(std::string_view data) = 0;
  [[nodiscard]] virtual MaybeError Close() = 0;
  // Whether the stream is a terminal (isatty), asked once by a writer that
  // shows text there differently.
  virtual bool IsTerminal() const { return false; }
};

class ReadCloserAt {
 public:
  virtual ~ReadCloserAt() = default;
  [[nodiscard]] virtual MaybeError Close() = 0;
  // Reads up to `size` bytes; 0 bytes at the end of the stream.
  [[nodiscard]] virtual Expected<std::size_t> Read(char* buf, std::size_t size) = 0;
  [[nodiscard]] virtual Expected<std::size_t> ReadAt(char* buf, std::size_t size, std::int64_t offset) = 0;
};

// A stream on a descriptor. With `owned` the descriptor is closed by Close or
// the destructor; the process's standard streams are not owned.
class FdStream final : public WriteStream, public ReadCloserAt {
 public:
  FdStream(int fd, bool owned, std::string name);
  ~FdStream() override;

  MaybeError Write(std::string_view data) override;
  MaybeError Close() override;
  bool IsTerminal() const override;
  Expected<std::size_t> Read(char* buf, std::size_t size) override;
  Expected<std::size_t> ReadAt(char* buf, std::size_t size, std::int64_t offset) override;

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  bool owned_;
  std::string name_;
};

}  // namespace orvel::operating
