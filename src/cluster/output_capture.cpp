#include "cluster/output_capture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "operating/unique_fd.h"

namespace orvel::cluster {
namespace {

constexpr std::uint64_t kFallbackRunBudget = std::uint64_t{1} << 30;
// A new piece is at least an eighth of what the stream kept so far (within
// these bounds), so that a stream of many small writes, or a long one, needs
// few pieces and wastes at most that eighth in its last one.
constexpr std::size_t kMinPiece = 256;
constexpr std::size_t kMaxMinPiece = std::size_t{8} << 20;
// Without a pool, a piece of this size or more is mapped on its own. Only
// streams of megabytes get there, so the mapping calls stay few.
constexpr std::size_t kMappedPiece = std::size_t{1} << 20;
// What one drop asks for: splice moves pipe pages without copying, so it
// may take all the pipe holds; the fallback reads through a small buffer.
constexpr std::size_t kSpliceAsk = std::size_t{1} << 20;
constexpr std::size_t kDiscardSize = std::size_t{16} << 10;
// A read when the pipe's count said nothing: end of file, or bytes that
// came after the count.
constexpr std::size_t kProbe = 256;

// Faults in the pages of [p, p + bytes) that a read is about to fill, from
// here. Left to the read, each fault of a fresh page would happen inside the
// kernel, where it takes the process's memory-map lock and waits behind
// every thread that maps or unmaps (thread stacks); a fault of the thread
// itself needs only the lock of the mapping it falls in. A page already
// present costs one store. Measured (bench/fanout.sh, 1,000 stand-in hosts
// writing 100 KiB each): 0.33 s with it, 0.65 s without (0.78 x and 1.37 x
// the floor of the same run). Over real ssh the hosts' output comes slower
// than the faults: 100 sandbox hosts of 100 KiB end within 0.1 % either way.
void TouchPages(char* p, std::size_t bytes) {
  if (bytes == 0) return;
  const std::size_t page = PiecePool::PageSize();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = start + bytes;
  for (std::uintptr_t at = start; at < end; at = (at / page + 1) * page) *reinterpret_cast<volatile char*>(at) = 0;
}

}  // namespace

PiecePool::PiecePool(std::size_t bytes) {
  // Under a limit on the address space (ulimit -v) the reservation would
  // count in full for the whole run, beside the texts made from it.
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY) return;
  if (bytes == 0) return;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = static_cast<char*>(p);
  size_ = bytes;
}

PiecePool::~PiecePool() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

std::size_t PiecePool::PageSize() {
  static const std::size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

std::size_t PiecePool::SizeFor(std::uint64_t budget, std::size_t reserve, std::size_t streams) {
  const std::uint64_t kept = budget + static_cast<std::uint64_t>(reserve) * streams;
  const std::uint64_t bytes = 2 * kept + static_cast<std::uint64_t>(streams) * 2 * PageSize();
  // Far below what a 64-bit address space holds, and a whole number of pages.
  const std::uint64_t capped = std::min<std::uint64_t>(bytes, std::uint64_t{1} << 40);
  return static_cast<std::size_t>(capped / PageSize() * PageSize());
}

char* PiecePool::Allocate(std::size_t bytes) {
  if (base_ == nullptr) return nullptr;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > size_ - used) return nullptr;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return base_ + used;
}

void PiecePool::Release(char* p, std::size_t bytes) { ::madvise(p, bytes, MADV_DONTNEED); }

StreamCapture::Piece StreamCapture::NewPiece(std::size_t capacity) noexcept {
  const std::size_t page = PiecePool::PageSize();
  if (pool_ != nullptr && capacity >= page) {
    const std::size_t rounded = (capacity + page - 1) / page * page;
    if (char* p = pool_->Allocate(rounded)) return {p, 0, rounded, Source::kPool};
  }
  if (capacity >= kMappedPiece) {
    // A mapping of its own, so that freeing it gives its memory back at
    // once instead of to the heap.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) return {static_cast<char*>(p), 0, capacity, Source::kMapped};
  }
  return {new (std::nothrow) char[capacity], 0, capacity, Source::kHeap};
}

void StreamCapture::Free(Piece& piece) {
  if (piece.data == nullptr) return;
  switch (piece.source) {
    case Source::kHeap:
      delete[] piece.data;
      break;
    case Source::kMapped:
      ::munmap(piece.data, piece.capacity);
      break;
    case Source::kPool:
      PiecePool::Release(piece.data, piece.capacity);
      break;
  }
  piece.data = nullptr;
}

StreamCapture::~StreamCapture() {
  for (Piece& piece : pieces_) Free(piece);
}

std::uint64_t DefaultRunBudget() {
  // With plain system calls and a buffer on the stack: this runs at the
  // start of every run, also when descriptors or memory are short.
  char buf[4096];
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFallbackRunBudget;
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return kFallbackRunBudget;
  buf[got] = '\0';
  const char* field = std::strstr(buf, "\nMemAvailable:");
  if (field == nullptr) return kFallbackRunBudget;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(field + 14, &end, 10);
  if (end == field + 14 || kib == 0 || std::strncmp(end, " kB", 3) != 0) return kFallbackRunBudget;
  return static_cast<std::uint64_t>(kib) * 1024 / 4;
}

std::uint64_t AddressSpaceInUse() {
  // The first field of statm: the pages mapped, as RLIMIT_AS counts them.
  char buf[128];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return 0;
  buf[got] = '\0';
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(buf, &end, 10);
  if (end == buf) return 0;
  return static_cast<std::uint64_t>(pages) * PiecePool::PageSize();
}

OutputLimits FitAddressSpace(const OutputLimits& limits, std::uint64_t otherNeeds, bool* lowered) {
  OutputLimits fitted = limits;
  if (fitted.RunBudget == 0) fitted.RunBudget = DefaultRunBudget();
  if (lowered != nullptr) *lowered = false;
  rlimit space{};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return fitted;
  // What cannot be read counts as half the limit in use: better bounds too
  // low than a run that fails its hosts.
  std::uint64_t inUse = AddressSpaceInUse();
  if (inUse == 0) inUse = space.rlim_cur / 2;
  const std::uint64_t needs = inUse + otherNeeds;
  const std::uint64_t room = space.rlim_cur > needs ? space.rlim_cur - needs : 0;
  // A third for the run: its texts, and the pieces of the streams whose text
  // is being put together, with room to spare for the allocator's own
  // mappings. A quarter for one stream, which at its end needs its text
  // beside its last piece.
  const std::uint64_t runRoom = std::max<std::uint64_t>(room / 3, 1);
  const std::size_t streamRoom = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(room / 4, kMinStreamReserve), limits.StreamLimit));
  if (fitted.RunBudget > runRoom || fitted.StreamLimit > streamRoom) {
    if (lowered != nullptr) *lowered = true;
    fitted.RunBudget = std::min(fitted.RunBudget, runRoom);
    fitted.StreamLimit = std::min(fitted.StreamLimit, streamRoom);
  }
  return fitted;
}

std::size_t StreamReserveFor(std::uint64_t budget, std::size_t streams) {
  const std::uint64_t share = budget / 2 / std::max<std::size_t>(streams, 1);
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(share, kMinStreamReserve, kMaxStreamReserve));
}

OutputBudget OutputBudget::ForRun(const OutputLimits& limits, std::size_t streams) {
  const std::uint64_t budget = limits.RunBudget != 0 ? limits.RunBudget : DefaultRunBudget();
  const std::size_t reserve = limits.StreamReserve != 0 ? limits.StreamReserve : StreamReserveFor(budget, streams);
  const std::uint64_t reserved = static_cast<std::uint64_t>(reserve) * streams;
  return OutputBudget(budget > reserved ? budget - reserved : 0, reserve);
}

std::size_t OutputBudget::Take(std::size_t want) {
  std::uint64_t left = shared_.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t got = std::min<std::uint64_t>(left, want);
    if (got == 0) return 0;
    if (shared_.compare_exchange_weak(left, left - got, std::memory_order_relaxed)) {
      return static_cast<std::size_t>(got);
    }
  }
}

void OutputBudget::GiveBack(std::size_t bytes) {
  if (bytes > 0) shared_.fetch_add(bytes, std::memory_order_relaxed);
}

std::size_t StreamCapture::Allow(std::size_t want) {
  granted_ = 0;
  if (cut_) return 0;
  const std::uint64_t room = limit_ > kept_ ? limit_ - kept_ : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, room));
  if (budget_ == nullptr || n == 0) return n;
  const std::uint64_t reserve = budget_->Reserve();
  const std::size_t free = kept_ < reserve ? static_cast<std::size_t>(std::min<std::uint64_t>(n, reserve - kept_)) : 0;
  if (n > free) granted_ = budget_->Take(n - free);
  return free + granted_;
}

void StreamCapture::Commit(std::size_t allowed, std::size_t used) {
  kept_ += used;
  // The reserve is used first, so an unused rest comes out of the grant.
  if (budget_ != nullptr) budget_->GiveBack(std::min(granted_, allowed - used));
  granted_ = 0;
}

bool StreamCapture::MakeRoom(std::size_t n) noexcept {
  const std::size_t spare = pieces_.empty() ? 0 : pieces_.back().capacity - pieces_.back().size;
  if (spare >= n) return true;
  const std::size_t rest = n - spare;
  const std::size_t floor = static_cast<std::size_t>(std::clamp<std::uint64_t>(kept_ / 8, kMinPiece, kMaxMinPiece));
  // The bare amount when the usual size cannot be had.
  for (const std::size_t capacity : {std::max(rest, floor), rest}) {
    Piece piece = NewPiece(capacity);
    if (piece.data == nullptr) continue;
    try {
      pieces_.push_back(piece);
      return true;
    } catch (...) {
      Free(piece);
      return false;
    }
  }
  return false;
}

ssize_t StreamCapture::Drop(int fd, std::size_t n) {
  if (dropFd_ >= 0 && !spliceFails_) {
    const ssize_t got = ::splice(fd, nullptr, dropFd_, nullptr, n > 0 ? n : kSpliceAsk, SPLICE_F_NONBLOCK);
    if (got >= 0) {
      dropped_ += static_cast<std::uint64_t>(got);
      return got;
    }
    if (errno == EINTR || errno == EAGAIN) return -1;
    spliceFails_ = true;  // not a pipe, or a sink that takes no splice
  }
  char small[kProbe];
  if (!discard_) discard_.reset(new (std::nothrow) char[kDiscardSize]);
  // Without memory for the buffer, a small one on the stack: slower, but
  // the pipe is still emptied.
  char* buf = discard_ ? discard_.get() : small;
  const std::size_t size = discard_ ? kDiscardSize : sizeof small;
  const ssize_t got = ::read(fd, buf, n > 0 ? std::min(n, size) : size);
  if (got > 0) dropped_ += static_cast<std::uint64_t>(got);
  if (got < 0 && errno != EINTR && errno != EAGAIN && readError_ == 0) readError_ = errno;
  return got;
}

ssize_t StreamCapture::ReadFailed(int fd, int err) {
  if (readError_ == 0) readError_ = err;
  // What came before the failure is kept; after it, a gap of unknown size
  // would make the rest no longer the stream's beginning.
  cut_ = true;
  return Drop(fd, 0);
}

ssize_t StreamCapture::ReadOnce(int fd) {
  if (cut_) return Drop(fd, 0);
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail < 0) avail = 0;
  if (avail == 0) {
    char probe[kProbe];
    const ssize_t got = ::read(fd, probe, sizeof probe);
    if (got > 0) Accept(probe, static_cast<std::size_t>(got));
    if (got < 0 && errno != EINTR && errno != EAGAIN) return ReadFailed(fd, errno);
    return got;
  }
  const std::size_t want = static_cast<std::size_t>(avail);
  const std::size_t keep = Allow(want);
  if (keep == 0) {
    cut_ = true;
    return Drop(fd, want);
  }
  // Straight into the pieces: the last one's spare room first, then a new
  // one for the rest.
  if (!MakeRoom(keep)) {
    // Memory is a bound too: what is kept stays, the rest goes.
    Commit(keep, 0);
    cut_ = true;
    memoryShort_ = true;
    return Drop(fd, want);
  }
  iovec iov[2];
  int count = 0;
  std::size_t left = keep;
  const std::size_t first = pieces_.size() >= 2 ? pieces_.size() - 2 : 0;
  for (std::size_t i = first; i < pieces_.size() && left > 0; ++i) {
    Piece& piece = pieces_[i];
    const std::size_t take = std::min(left, piece.capacity - piece.size);
    if (take == 0) continue;
    TouchPages(piece.data + piece.size, take);
    iov[count++] = {piece.data + piece.size, take};
    left -= take;
  }
  const ssize_t got = ::readv(fd, iov, count);
  if (got < 0) {
    const int readErr = errno;
    Commit(keep, 0);
    if (readErr != EINTR && readErr != EAGAIN) return ReadFailed(fd, readErr);
    errno = readErr;
    return -1;
  }
  std::size_t placed = static_cast<std::size_t>(got);
  for (std::size_t i = first; i < pieces_.size() && placed > 0; ++i) {
    Piece& piece = pieces_[i];
    const std::size_t take = std::min(placed, piece.capacity - piece.size);
    piece.size += take;
    placed -= take;
  }
  Commit(keep, static_cast<std::size_t>(got));
  if (static_cast<std::size_t>(got) < keep || keep == want) return got;
  // The bound fell inside what the pipe held: the rest goes.
  cut_ = true;
  const ssize_t more = Drop(fd, want - keep);
  return more > 0 ? got + more : got;
}

void StreamCapture::Accept(const char* data, std::size_t size) {
  if (size == 0) return;
  std::size_t keep = Allow(size);
  if (keep > 0 && !MakeRoom(keep)) {
    Commit(keep, 0);
    keep = 0;
    memoryShort_ = true;
  }
  if (keep > 0) {
    std::size_t done = 0;
    const std::size_t first = pieces_.size() >= 2 ? pieces_.size() - 2 : 0;
    for (std::size_t i = first; i < pieces_.size() && done < keep; ++i) {
      Piece& piece = pieces_[i];
      const std::size_t take = std::min(keep - done, piece.capacity - piece.size);
      std::copy_n(data + done, take, piece.data + piece.size);
      piece.size += take;
      done += take;
    }
    Commit(keep, keep);
  }
  if (keep < size) {
    cut_ = true;
    dropped_ += size - keep;
  }
}

void StreamCapture::MoveInto(std::string& text) noexcept {
  discard_.reset();
  bool reserved = false;
  try {
    text.reserve(text.size() + static_cast<std::size_t>(kept_));
    reserved = true;
  } catch (...) {
  }
  if (!reserved) {
    MoveIntoShort(text);
    return;
  }
  for (Piece& piece : pieces_) {
    text.append(piece.data, piece.size);  // within the room reserved
    Free(piece);
  }
  std::vector<Piece>().swap(pieces_);
}

void StreamCapture::MoveIntoShort(std::string& text) noexcept {
  // The pieces go into a memory file, each unmapped once it is written, so
  // that the text's room is taken when the pieces no longer hold theirs.
  // The file's pages are memory all the same, but outside the address
  // space, and each is read into the text once.
  operating::UniqueFd file(::memfd_create("orvel-output", MFD_CLOEXEC));
  std::size_t spilled = 0;  // pieces in the file, from the first
  std::uint64_t inFile = 0;
  if (file.Valid()) {
    for (; spilled < pieces_.size(); ++spilled) {
      Piece& piece = pieces_[spilled];
      std::size_t done = 0;
      while (done < piece.size) {
        const ssize_t n = ::write(file.Get(), piece.data + done, piece.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // The file is full: the part of this piece that it got is never read
      // back, and this piece and the rest stay in memory.
      if (done < piece.size) break;
      inFile += piece.size;
      Free(piece);
    }
  }
  // The longest prefix that fits: pieces still in memory go from the end
  // first, then the file's part is halved.
  const std::size_t base = text.size();
  std::uint64_t want = kept_;
  std::size_t resident = pieces_.size();  // pieces_[spilled, resident) are kept in memory
  for (;;) {
    try {
      text.reserve(base + static_cast<std::size_t>(want));
      break;
    } catch (...) {
    }
    if (resident > spilled && want > inFile) {
      --resident;
      want -= pieces_[resident].size;
      Free(pieces_[resident]);
    } else {
      want /= 2;
      if (inFile > want) inFile = want;
    }
  }
  std::uint64_t placed = 0;
  if (file.Valid() && inFile > 0) {
    text.resize_and_overwrite(base + static_cast<std::size_t>(inFile), [&](char* p, std::size_t) {
      while (placed < inFile) {
        const ssize_t n = ::pread(file.Get(), p + base + placed, static_cast<std::size_t>(inFile - placed),
                                  static_cast<off_t>(placed));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        placed += static_cast<std::uint64_t>(n);
      }
      return base + static_cast<std::size_t>(placed);
    });
  }
  file.Reset();
  // The pieces in memory follow the file's part only when all of it came
  // back; otherwise the text would have a gap.
  const bool whole = placed == inFile && inFile == [&] {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < spilled; ++i) sum += pieces_[i].size;
    return sum;
  }();
  for (std::size_t i = spilled; i < resident; ++i) {
    Piece& piece = pieces_[i];
    if (whole && placed + piece.size <= want) {
      text.append(piece.data, piece.size);
      placed += piece.size;
    }
    Free(piece);
  }
  for (Piece& piece : pieces_) Free(piece);
  std::vector<Piece>().swap(pieces_);
  if (placed < kept_) {
    dropped_ += kept_ - placed;
    kept_ = placed;
    memoryShort_ = true;
  }
}

}  // namespace orvel::cluster
