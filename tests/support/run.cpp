/*
 * Starts child processes for tests, either a program through posix_spawnp or a function in a fork,
 * and holds the file, text and /proc helpers that go with them. Both kinds of child pass through
 * the same steps: Collect moves the data until the output ends or the deadline passes, a child cut
 * short is killed, CloseAll drops the descriptors, and Reap records how the child ended within the
 * same deadline. That order matters, since the kill must come before the closing. InFork and
 * InChild are thin layers over ForkedChild, and TempDir removes its directory through Run.
 */
#include "support/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace orvel::testing {
namespace {

// Merges through a map, so each name appears once in the result. With PATH=/bin inherited and the
// changes PATH removed and A set to 1, the child gets A=1 and no PATH.
std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The first '=' ends the name, so A=b=c is the variable A with the value b=c.
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.Env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The posix_spawn family returns the error number instead of setting errno, so rc itself goes to
// strerror.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

struct Reading {
  int fd;
  std::string* into;
};

enum class Stop { kEnded, kEnough, kTimedOut };

// Reads each of `readings` into its text until its end, writing `input` to
// `inFd` (non-blocking; -1 for none) meanwhile, until all have ended,
// `enough` (asked each time the first one's text grows, given all of it) is
// true, or `deadline` passes. Each descriptor is closed at its end and set
// to -1; those still open when it stops short are the caller's to close,
// once it has killed the process (a terminal closed first would hang the
// child up before it is killed).
Stop Collect(std::vector<Reading>& readings, int& inFd, std::string_view input,
             std::chrono::steady_clock::time_point deadline, const std::function<bool(const std::string&)>& enough) {
  std::size_t written = 0;
  // A blocking write of more than the pipe holds could wait for a child that is itself waiting for
  // its output to be read.
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  // Closing at once gives the child its end of input; there is nothing to wait for with POLLOUT.
  if (inFd >= 0 && input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  Stop stop = Stop::kEnded;
  // Looks at the outputs only: once they have ended the loop stops, even with input left
  // unwritten.
  auto open = [&] {
    for (const Reading& r : readings)
      if (r.fd >= 0) return true;
    return false;
  };
  while (open()) {
    // The cast cuts off fractions, so less than one millisecond left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop = Stop::kTimedOut;
      break;
    }
    // Rebuilt each round without the closed descriptors, so positions shift. When readings[0] has
    // ended, p[0] belongs to readings[1] and which[0] is 1.
    std::vector<pollfd> p;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < readings.size(); ++i) {
      if (readings[i].fd < 0) continue;
      p.push_back({readings[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    // The input, if still open, comes right after the outputs. With inFd at -1 no k reaches this
    // index.
    const std::size_t inIndex = p.size();
    if (inFd >= 0) p.push_back({inFd, POLLOUT, 0});
    bool more = false;  // the first one's text grew
    // Waits at most a second at a time, which also keeps the value within an int: 60000 ms left
    // becomes a wait of 1000.
    const int r = ::poll(p.data(), p.size(), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    // With r at 0 (nothing ready) or -1 (interrupted) the results are not looked at, and the next
    // round checks the deadline again.
    for (std::size_t k = 0; k < p.size() && r > 0; ++k) {
      if (!p[k].revents) continue;
      if (k == inIndex) {
        const ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error that a retry cannot cure counts the rest as written, so the descriptor is
        // closed below while the outputs are still read.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        // The input has no entry in which, so going on would index past its end.
        continue;
      }
      Reading& reading = readings[which[k]];
      char buf[65536];
      const ssize_t got = ::read(reading.fd, buf, sizeof buf);
      if (got > 0) {
        reading.into->append(buf, static_cast<std::size_t>(got));
        more = more || which[k] == 0;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The end, or EIO from a terminal whose other side is closed.
        ::close(reading.fd);
        reading.fd = -1;
      }
    }
    // Asked after the whole round, so the second text is also up to date when the loop stops here.
    if (more && enough && enough(*readings.front().into)) {
      stop = Stop::kEnough;
      break;
    }
  }
  return stop;
}

// Setting each descriptor to -1 makes a second call harmless and skips those that Collect has
// closed.
void CloseAll(std::vector<Reading>& readings, int& inFd) {
  for (Reading& r : readings) {
    if (r.fd >= 0) ::close(r.fd);
    r.fd = -1;
  }
  if (inFd >= 0) ::close(inFd);
  inFd = -1;
}

// Just one of the two tests holds for an ended process. An exit with 3 gives ExitStatus 3 and
// Signal 0; a SIGKILL leaves ExitStatus at -1 and sets Signal to 9.
void Ended(int status, RunResult& result) {
  if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
}

// Waits for `pid`, which has been killed or is ending; records how it ended.
void ReapNow(pid_t pid, RunResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Any other error means there is no child to wait for; the result then keeps ExitStatus -1 and
    // Signal 0.
    if (errno != EINTR) return;
  }
  Ended(status, result);
}

// Waits for `pid` until `deadline`, then kills `target` (the process or its
// group; TimedOut) and waits on; records how it ended.
void Reap(pid_t pid, pid_t target, std::chrono::steady_clock::time_point deadline, RunResult& result) {
  // Doubles from 100 microseconds up to 20 milliseconds: a child that ends at once is noticed
  // quickly, and a slow one is not polled hard.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return Ended(status, result);
    if (got < 0 && errno != EINTR) return;
    // Checked after waitpid, so a child that has already ended is recorded as such even when the
    // deadline is past.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  result.TimedOut = true;
  ::kill(target, SIGKILL);
  ReapNow(pid, result);
}

// The child's side of ForkedChild: runs `body`, hands its text over on
// `fd` and ends, without the test process's exit handlers.
[[noreturn]] void RunBodyAndExit(const std::function<std::string()>& body, int fd) {
  // Catches everything, because an exception leaving here would unwind into the child's copy of
  // the test runner's stack.
  int status = 0;
  std::string text;
  try {
    text = body();
  } catch (const std::exception& e) {
    text = std::string("exception: ") + e.what();
    status = 1;
  } catch (...) {
    text = "exception";
    status = 1;
  }
  // A write may take only part of the text, so it goes on from where the last one stopped. Empty
  // text writes nothing, and the reader sees just the end.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::_exit(status);
}

}  // namespace

// Throws when the pipes or the spawn fail; a program that starts and then fails is reported in the
// result only. `argv` must hold at least the program name.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (options.Stdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t fa;
  Check(posix_spawn_file_actions_init(&fa), "file actions");
  if (options.Stdin) {
    // The pipe ends are close-on-exec, but the copies made by dup2 are not. The program thus keeps
    // only 0, 1 and 2, and no stray write end that would hold its own output open.
    Check(posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0), "dup2 stdin");
  } else {
    Check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0), "open stdin");
  }
  Check(posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1), "dup2 stdout");
  Check(posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2), "dup2 stderr");
  if (!options.WorkDir.empty())
    Check(posix_spawn_file_actions_addchdir_np(&fa, options.WorkDir.c_str()), "chdir");
  posix_spawnattr_t attr;
  Check(posix_spawnattr_init(&attr), "attr");
  // A group of its own, so a run that is over its time is ended whole.
  Check(posix_spawnattr_setpgroup(&attr, 0), "setpgroup");
  // Ignored signals stay ignored across exec, so these three are put back to their default action
  // whatever the test process has set.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  Check(posix_spawnattr_setsigdefault(&attr, &def), "sigdefault");
  // The signal mask is inherited too; an empty one keeps signals blocked in the calling thread
  // from staying blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  Check(posix_spawnattr_setsigmask(&attr, &none), "sigmask");
  Check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "flags");

  // The pointer arrays point into envStrings and argvCopy, which must stay alive and unchanged
  // until the spawn returns.
  std::vector<std::string> envStrings = BuildEnv(options);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  // The program is looked up on the test process's own PATH; a PATH in options.Env reaches the
  // child but does not change this search.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the test holds a write end itself, reading would never come to an end.
  close(outPipe[1]);
  close(errPipe[1]);
  if (options.Stdin) close(inPipe[0]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (options.Stdin) close(inPipe[1]);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }

  RunResult result;
  const std::string input = options.Stdin.value_or("");
  // One deadline for both Collect and Reap, so the two together stay within the timeout.
  const auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  std::vector<Reading> readings = {{outPipe[0], &result.Stdout}, {errPipe[0], &result.Stderr}};
  int inFd = options.Stdin ? inPipe[1] : -1;
  const Stop stop = Collect(readings, inFd, input, deadline, nullptr);
  // A group of its own: what it started goes with it.
  if (stop != Stop::kEnded) ::kill(-pid, SIGKILL);
  CloseAll(readings, inFd);
  // Set before Reap, which only ever turns it on. A program that closes both outputs and runs on
  // gives kEnded here and gets TimedOut from Reap.
  result.TimedOut = stop == Stop::kTimedOut;
  Reap(pid, -pid, deadline, result);
  return result;
}

// Returns in the test process only, with pid_ and fd_ set; the child leaves through RunBodyAndExit
// in both branches.
ForkedChild::ForkedChild(const std::function<std::string()>& body, const ForkOptions& options) {
  if (options.Terminal) {
    winsize size{};
    size.ws_col = options.Columns;
    size.ws_row = options.Rows;
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
      // In its usual mode a terminal turns each line feed into carriage return and line feed, so
      // the test would not read what the body wrote.
      termios raw{};
      if (::tcgetattr(0, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(0, TCSANOW, &raw);
      }
      RunBodyAndExit(body, 1);
    }
    // Not into what the test starts meanwhile: the child's terminal would
    // not end with the child.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    fd_ = master;
    return;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  pid_ = ::fork();
  if (pid_ < 0) {
    // Kept because the two closes may change errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    RunBodyAndExit(body, fds[1]);
  }
  ::close(fds[1]);
  fd_ = fds[0];
}

ForkedChild::~ForkedChild() {
  // Kill throws when there is no child, so the test keeps that exception out of the destructor.
  if (pid_ > 0) Kill();
  if (fd_ >= 0) ::close(fd_);
}

RunResult ForkedChild::Wait(std::chrono::milliseconds timeout, const std::function<bool(const std::string&)>& enough) {
  RunResult result;
  if (pid_ <= 0) throw std::logic_error("ForkedChild::Wait: the child is gone already");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Reading> readings = {{fd_, &result.Stdout}};
  // The descriptor now belongs to readings, so the destructor must not close it again.
  fd_ = -1;
  int noInput = -1;
  const Stop stop = Collect(readings, noInput, {}, deadline, enough);
  // Kills the process alone, unlike Run: a plain fork stays in the test's own process group and
  // leads none.
  if (stop != Stop::kEnded) ::kill(pid_, SIGKILL);
  CloseAll(readings, noInput);
  result.TimedOut = stop == Stop::kTimedOut;
  Reap(pid_, pid_, deadline, result);
  // Once reaped, the number may be given to another process, which a later Kill would hit.
  pid_ = -1;
  return result;
}

// Output not yet read is dropped, so the result tells only how the child ended. A child that had
// already exited keeps its own status.
RunResult ForkedChild::Kill() {
  RunResult result;
  if (pid_ <= 0) throw std::logic_error("ForkedChild::Kill: the child is gone already");
  ::kill(pid_, SIGKILL);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ReapNow(pid_, result);
  pid_ = -1;
  return result;
}

RunResult InFork(const std::function<std::string()>& body, std::chrono::milliseconds timeout,
                 const ForkOptions& options) {
  ForkedChild child(body, options);
  return child.Wait(timeout);
}

std::string InChild(const std::function<std::string()>& body, std::chrono::seconds timeout) {
  const RunResult r = InFork(body, timeout);
  // Comes first because a child killed for running over also has Signal 9. An exception "bad" in
  // the body gives "child ended with status 1; report: exception: bad".
  if (r.TimedOut) return "child timed out; so far: " + r.Stdout;
  if (r.Signal != 0) return "child ended by signal " + std::to_string(r.Signal) + "; report: " + r.Stdout;
  if (r.ExitStatus != 0) return "child ended with status " + std::to_string(r.ExitStatus) + "; report: " + r.Stdout;
  return r.Stdout;
}

TempDir::TempDir() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  // mkdtemp replaces the six X in place, so it needs a string that can be changed.
  std::string tmpl = base + "/orvel-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // mkdtemp gives access to the owner only; this lets processes of other users enter and read.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Bounded and without a shell: the path is ours.
  RunOptions o;
  o.Timeout = std::chrono::milliseconds(60000);
  // An exception must not leave a destructor; if rm cannot be started, the directory stays behind.
  try {
    Run({"rm", "-rf", "--", path_}, o);
  } catch (...) {
  }
}

std::string DayLogFile(const std::string& home, std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  return home + "/mzAdminLogs/orvel_cli_" + date + ".log";
}

// A file that is missing or cannot be opened reads the same as an empty one, so callers that must
// tell them apart need another check.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content, int mode) {
  {
    // The inner block closes the file, and so flushes it, before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  // Sets the exact mode, free of the umask, also on a file that existed before.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A last line feed adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A process that ends during the scan reads as empty files and is passed over. The kernel shows
// the environment as it was at exec, so later changes by the process do not count.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileOrEmpty("/proc/" + name + "/stat");
    // The name in parentheses may itself hold ')' or spaces, so the last ')' counts and the state
    // letter is two places on. In "42 (a) b) Z 1" they are at 8 and 10.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream vars(ReadFileOrEmpty("/proc/" + name + "/environ"));
    for (std::string var; std::getline(vars, var, '\0');) {
      // Compares the whole entry, so A=1 does not find A=10.
      if (var == entry) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace orvel::testing
