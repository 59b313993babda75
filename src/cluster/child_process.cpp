#include "cluster/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include "mzlog/format.h"

extern char** environ;

namespace orvel::cluster {
namespace {

using operating::UniqueFd;

// posix_spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrRc_ = posix_spawnattr_init(&attr_);
    actionsRc_ = posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    if (attrRc_ == 0) posix_spawnattr_destroy(&attr_);
    if (actionsRc_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int InitError() const { return attrRc_ != 0 ? attrRc_ : actionsRc_; }
  posix_spawnattr_t* Attr() { return &attr_; }
  posix_spawn_file_actions_t* Actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  int attrRc_ = -1;
  int actionsRc_ = -1;
};

// A pipe end numbered 0, 1 or 2 (possible when the tool itself runs with a
// standard stream closed) would be overwritten by the child's own
// redirections before it is used, so it is moved above them.
int KeepAboveStdio(UniqueFd& fd) {
  if (fd.Get() > 2) return 0;
  int moved = ::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd.Reset(moved);
  return 0;
}

int MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  if (int rc = KeepAboveStdio(readEnd)) return rc;
  return KeepAboveStdio(writeEnd);
}

// The child's settings; the first failing call's error number, or 0.
int Configure(SpawnSetup& setup, int outFd, int errFd) {
  if (int rc = setup.InitError()) return rc;
  if (int rc = posix_spawn_file_actions_addopen(setup.Actions(), 0, "/dev/null", O_RDONLY, 0)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(setup.Actions(), outFd, 1)) return rc;
  if (int rc = posix_spawn_file_actions_adddup2(setup.Actions(), errFd, 2)) return rc;
  sigset_t none;
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigmask(setup.Attr(), &none)) return rc;
  // An ignored SIGPIPE would survive exec and change how a child's pipeline
  // ends; the children get the default action whatever the tool does with it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigdefault(setup.Attr(), &defaults)) return rc;
  return posix_spawnattr_setflags(setup.Attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

pid_t WaitForChild(pid_t pid, int* status) {
  pid_t got;
  do {
    got = ::waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

Expected<ChildProcess> ChildProcess::Start(const PreparedProcess& process, Output output) {
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (int rc = MakePipe(outRead, outWrite)) return Unexpected(Error("pipe: " + ErrnoText(rc), rc));
  if (output == Output::kSeparate) {
    if (int rc = MakePipe(errRead, errWrite)) return Unexpected(Error("pipe: " + ErrnoText(rc), rc));
  }
  const int errFd = output == Output::kSeparate ? errWrite.Get() : outWrite.Get();

  SpawnSetup setup;
  if (int rc = Configure(setup, outWrite.Get(), errFd)) {
    return Unexpected(PathError("fork/exec", process.Path, rc));
  }
  std::vector<char*> argv;
  argv.reserve(process.Args.size() + 1);
  for (const std::string& arg : process.Args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, process.Path.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ);
  if (rc != 0) return Unexpected(PathError("fork/exec", process.Path, rc));
  // Only the child writes into the pipes: once it has them, the tool's ends
  // go, so that end of file arrives when the child (and whatever it started
  // that kept its outputs) is done.
  return ChildProcess(pid, std::move(outRead), std::move(errRead));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)) {}

ChildProcess::~ChildProcess() { KillAndReap(); }

void ChildProcess::KillAndReap() {
  out_.Reset();
  err_.Reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  WaitForChild(pid_, &status);
  pid_ = -1;
}

MaybeError ChildProcess::Finish(std::string& out, std::string& err) {
  // Small enough for the executor's small worker stacks; a pipe hands over at
  // most its buffer size per read anyway.
  char buf[8192];
  UniqueFd* fds[2] = {&out_, &err_};
  std::string* sinks[2] = {&out, &err};
  for (;;) {
    pollfd polls[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->Valid()) continue;
      polls[n] = {fds[i]->Get(), POLLIN, 0};
      which[n++] = i;
    }
    if (n == 0) break;
    if (::poll(polls, n, -1) < 0) {
      if (errno == EINTR) continue;
      const int pollErr = errno;
      KillAndReap();
      return Error("poll: " + ErrnoText(pollErr), pollErr);
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polls[k].revents == 0) continue;
      UniqueFd& fd = *fds[which[k]];
      ssize_t got = ::read(fd.Get(), buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    }
  }
  int status = 0;
  pid_t got = WaitForChild(pid_, &status);
  const int waitErr = errno;
  pid_ = -1;
  if (got < 0) return Error("wait: " + ErrnoText(waitErr), waitErr);
  return WaitStatusError(status);
}

MaybeError WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error(mzlog::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(text);
  }
  return Error(mzlog::Sprintf("exit status unknown (wait status %d)", status));
}

std::string SignalDescription(int sig) {
  // sigdescr_np reads a constant table: safe from any worker thread, unlike
  // strsignal's buffer for unknown numbers.
  const char* descr = ::sigdescr_np(sig);
  if (descr == nullptr) return mzlog::Sprintf("signal %d", sig);
  std::string text = descr;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace orvel::cluster
