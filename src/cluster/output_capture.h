// What a run keeps of its commands' outputs: every stream is read to its end
// (a child never blocks on a full pipe), but only a prefix of it is kept in
// memory, within two bounds; the rest is read and dropped, and counted.
//
// The bounds, and why:
//
// - Per stream, at most 64 MiB (kDefaultStreamLimit). A report shows a
//   host's first two lines, and a control program says what went wrong in a
//   line or a few; 64 MiB keeps even a first line of 40 MB whole, and one
//   endless writer (`exec yes`) then costs the tool a fixed 64 MiB (and a
//   few MiB more while its text is put together at the end) instead of all
//   the machine's memory.
// - Per run, a budget of a quarter of the memory that the system reports
//   available (MemAvailable) when the run starts, 1 GiB when that cannot be
//   read. Thousands of large outputs stop there instead of exhausting the
//   machine; a quarter leaves the rest for the hosts' own programs (ssh, one
//   per host) and for the moment in which a finished stream's pieces and its
//   final text both exist.
// - Whatever the budget has left, the first bytes of every stream are kept
//   (its reserve): a host that writes its one error line late is reported
//   with that line even after other hosts have used up the budget. The
//   reserve is half of the budget shared out among the run's streams,
//   between 4 KiB (an error line or two) and 64 KiB (far more than a report
//   shows); what the reserves leave of the budget is shared first come,
//   first served by the bytes beyond them. So with 1,000 hosts a stream
//   always keeps its first 64 KiB, and with very many hosts on a machine
//   short of memory still its first 4 KiB (the reserves may then exceed
//   the budget: they are kept all the same).
//
// - Under a limit on the address space (RLIMIT_AS, `ulimit -v`), both give
//   way to what the limit leaves when the run starts, after the tool's own
//   mappings and its workers' stacks (FitAddressSpace): the run keeps at
//   most a third of that, a stream at most a quarter, so that every kept
//   text can still be put together. An allocation that fails all the same
//   is one bound more: the stream keeps what it has, the rest is read and
//   dropped as past any other bound (and the log says memory ran short);
//   it never fails the command nor ends it.
//
// A stream is kept as a list of pieces, each allocated at the size that the
// pipe held (small reads share a piece, and a long stream's pieces grow with
// it), and put together into one text of exactly its size only once the
// stream has ended, each piece freed as soon as it is copied: a text grown
// as the bytes come would reserve up to twice what it holds. When the text
// cannot be allocated beside its pieces, the pieces are first moved out of
// the address space (into a memory file, each unmapped once written) and
// read back into the text, so the text never needs room for twice its size;
// when even that fails, the text keeps the longest prefix that fits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace orvel::cluster {

inline constexpr std::size_t kDefaultStreamLimit = std::size_t{64} << 20;
inline constexpr std::size_t kMinStreamReserve = std::size_t{4} << 10;
inline constexpr std::size_t kMaxStreamReserve = std::size_t{64} << 10;

// The bounds of one run. Zero for RunBudget or StreamReserve means "derive
// it" (DefaultRunBudget, StreamReserveFor).
struct OutputLimits {
  std::size_t StreamLimit = kDefaultStreamLimit;
  std::uint64_t RunBudget = 0;
  std::size_t StreamReserve = 0;
};

// A quarter of MemAvailable from /proc/meminfo, or 1 GiB when it cannot be
// read.
std::uint64_t DefaultRunBudget();

// `limits` with the run budget derived (when 0) and, under a finite soft
// RLIMIT_AS, the budget and the per-stream limit lowered to what the limit
// leaves beyond the address space in use now and `otherNeeds` bytes that the
// run needs besides its outputs (its workers' stacks): a third of it for
// the run, a quarter for one stream (at least kMinStreamReserve). The
// budget stays at least 1. `lowered` (may be null) is set when either
// bound came down.
OutputLimits FitAddressSpace(const OutputLimits& limits, std::uint64_t otherNeeds, bool* lowered = nullptr);

// The process's address space in use (VmSize), 0 when it cannot be read.
std::uint64_t AddressSpaceInUse();

// Half of `budget` shared among `streams` streams, within
// [kMinStreamReserve, kMaxStreamReserve].
std::size_t StreamReserveFor(std::uint64_t budget, std::size_t streams);

// The budget of one run, shared by every worker: each stream keeps its
// reserve without asking, and takes the bytes beyond it from here.
class OutputBudget {
 public:
  // `shared` bytes to share beyond the reserves, `reserve` per stream.
  OutputBudget(std::uint64_t shared, std::size_t reserve) : shared_(shared), reserve_(reserve) {}
  // The budget for a run of `streams` streams under `limits`.
  static OutputBudget ForRun(const OutputLimits& limits, std::size_t streams);

  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  std::size_t Reserve() const { return reserve_; }
  // Takes up to `want` bytes of the shared part; returns how many it got.
  // From any thread.
  std::size_t Take(std::size_t want);
  // Gives back bytes taken but not used.
  void GiveBack(std::size_t bytes);
  std::uint64_t SharedLeft() const { return shared_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> shared_;
  std::size_t reserve_;
};

// Memory for the pieces of one run's streams: one mapping (reserved, not
// committed), handed out in whole pages from its start and never handed out
// twice, whose pages go back to the system (MADV_DONTNEED) as soon as the
// text of the stream that held them is put together. Pieces on the heap
// would stay with the allocator once freed, scattered between other
// streams' pieces, while the texts take new memory: the run would hold up to
// twice what it keeps. Measured over real ssh (the sandbox's 100 hosts
// writing 100 KiB each): the tool's peak 21.9 MiB with the pool, 32.0 MiB
// from the heap; with 200 local commands of 100 KiB
// (OutputBounds.KeptOutputCostsAboutItsOwnSize, bound 1.15 x) the run's
// peak grows by less than 1.15 x the 20 MiB kept, from the heap by 1.7 x.
// Shared by the run's workers; it must outlive every capture that uses it.
class PiecePool {
 public:
  // Reserves `bytes` of address space; none when that fails or when the
  // address space is limited (RLIMIT_AS): a piece's pages given back would
  // still count against the limit, so there the pieces come from the heap
  // and from mappings of their own, which freeing gives back whole.
  // Allocate then always answers nullptr.
  explicit PiecePool(std::size_t bytes);
  ~PiecePool();
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  // The address space to reserve for a run of `streams` streams that keeps
  // at most `budget` bytes beyond reserves of `reserve` each: twice that
  // (a long stream's last piece may be mostly unused) and two pages more
  // per stream.
  static std::size_t SizeFor(std::uint64_t budget, std::size_t reserve, std::size_t streams);
  static std::size_t PageSize();

  // `bytes` (a multiple of PageSize()) of fresh memory, or nullptr when the
  // pool is used up. From any thread.
  char* Allocate(std::size_t bytes);
  // Gives the pages of [p, p + bytes) back to the system; the range is
  // never handed out again.
  static void Release(char* p, std::size_t bytes);

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::atomic<std::size_t> used_{0};
};

// One output stream of one command, as its worker reads it. Not shared
// between threads (the budget is).
class StreamCapture {
 public:
  // Keeps everything.
  StreamCapture() = default;
  // Keeps at most `limit` bytes, those beyond the budget's reserve only as
  // far as `budget` (may be null: the limit alone) grants them. Dropped
  // bytes are spliced into `dropFd` (/dev/null; -1: read into a small buffer
  // and discarded), which must stay open while the capture reads.
  // Pieces of a page or more come from `pool` when there is one and it
  // has room.
  StreamCapture(std::size_t limit, OutputBudget* budget, int dropFd = -1, PiecePool* pool = nullptr)
      : limit_(limit), budget_(budget), dropFd_(dropFd), pool_(pool) {}
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Reads once from `fd`, which poll reported readable: what the pipe holds
  // is kept as far as the bounds allow, and the rest is dropped; once a byte
  // has been dropped, every later byte is too, so what is kept is always the
  // stream's beginning. Returns the number of bytes taken off the pipe, 0 at
  // end of file, or -1 with errno set (EINTR and EAGAIN: nothing read, try
  // again; any other: the stream cannot be read further).
  //
  // A read that fails otherwise is recorded (ReadError) and cuts the
  // stream: what was kept stays, and the pipe is drained from then on by
  // dropping, so that the child is not stopped by a full pipe; only when
  // that fails too does this return -1 for good.
  ssize_t ReadOnce(int fd);

  // Keeps or drops `size` bytes from `data` by the same rules (for output
  // that arrives otherwise than from a pipe).
  void Accept(const char* data, std::size_t size);

  std::uint64_t Kept() const { return kept_; }
  std::uint64_t Dropped() const { return dropped_; }
  // The error number of the first read of the stream that failed (other
  // than EINTR and EAGAIN), 0 when none did: the stream was not read whole.
  int ReadError() const { return readError_; }
  // Whether memory for the stream ran short, so that fewer bytes were kept
  // than the bounds allow.
  bool MemoryShort() const { return memoryShort_; }

  // Appends everything kept to `text` (reserving exactly the room needed)
  // and frees each piece once it is copied. Never needs room for the text
  // and all its pieces at once (see above); when the text cannot get room
  // for all, it keeps the longest prefix that fits and the rest counts as
  // dropped (Kept and Dropped then change, MemoryShort is set). Throws
  // nothing.
  void MoveInto(std::string& text) noexcept;

 private:
  // Where a piece's memory comes from, and so how it is given back.
  enum class Source { kHeap, kMapped, kPool };
  struct Piece {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    Source source = Source::kHeap;
  };
  // A piece of `capacity` bytes; one without data when memory is short.
  Piece NewPiece(std::size_t capacity) noexcept;
  static void Free(Piece& piece);
  // MoveInto's way when the text cannot be allocated beside the pieces.
  void MoveIntoShort(std::string& text) noexcept;

  // How many of the next `want` bytes may be kept; takes what that needs
  // from the budget (held in granted_ until Commit).
  std::size_t Allow(std::size_t want);
  // `used` of the bytes last allowed were kept; the rest of the grant goes
  // back to the budget.
  void Commit(std::size_t allowed, std::size_t used);
  // Room for `n` more bytes: the spare room of the last piece, and a new
  // piece for what does not fit there. False when memory for it is short.
  bool MakeRoom(std::size_t n) noexcept;
  // Reads and discards at most `n` bytes (at least one pipe's worth when
  // `n` is 0) from `fd`.
  ssize_t Drop(int fd, std::size_t n);
  // Records a failed read (error number `err`) and drains on by dropping.
  ssize_t ReadFailed(int fd, int err);

  std::size_t limit_ = std::numeric_limits<std::size_t>::max();
  OutputBudget* budget_ = nullptr;
  int dropFd_ = -1;
  PiecePool* pool_ = nullptr;
  bool cut_ = false;        // a byte was dropped: nothing more is kept
  bool spliceFails_ = false;
  bool memoryShort_ = false;
  int readError_ = 0;
  std::size_t granted_ = 0;  // taken from the budget for the bytes allowed last
  std::uint64_t kept_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<Piece> pieces_;
  std::unique_ptr<char[]> discard_;
};

}  // namespace orvel::cluster
