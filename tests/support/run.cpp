/*
 * Runs a program as a child process with a chosen environment, input and time limit, collects its
 * output, and adds small helpers for files, directories and processes. Run prepares descriptors,
 * signals and strings before the spawn; then one poll loop feeds standard input and drains both
 * outputs together, so a child that fills one pipe does not stall on another. The child is reaped
 * last. TempDir's destructor removes its tree through Run as well, which bounds the time that
 * takes.
 */
#include "support/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvel::testing {
namespace {

// Starts from this process's environment and lays the options over it: a value sets or replaces a
// variable, an empty optional removes it. The map leaves one entry for each name.
std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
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

// The posix_spawn functions return the error number itself, so rc is what gets described, not
// errno.
void Check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of the child and of other programs started meanwhile; a
  // stray write end would hold back end of file. The copies that dup2 makes on 0, 1 and 2 lose the
  // flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  if (options.Stdin && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t fa;
  Check(posix_spawn_file_actions_init(&fa), "file actions");
  if (options.Stdin) {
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
  // Ignored signals and the signal mask survive an exec, so both are reset; otherwise the child
  // would inherit how the test process treats these signals.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  Check(posix_spawnattr_setsigdefault(&attr, &def), "sigdefault");
  sigset_t none;
  sigemptyset(&none);
  Check(posix_spawnattr_setsigmask(&attr, &none), "sigmask");
  Check(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "flags");

  std::vector<std::string> envStrings = BuildEnv(options);
  std::vector<char*> envp, args;
  // These are pointers into envStrings, and below into argvCopy, so neither vector may change or
  // go before the spawn.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the child's ends have to go, or the reads below would never see end of
  // file.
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
  std::string input = options.Stdin.value_or("");
  std::size_t written = 0;
  int inFd = options.Stdin ? inPipe[1] : -1;
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  // Empty input is closed at once, so that the child sees end of file straight away.
  if (inFd >= 0 && input.empty()) {
    close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* bufs[2] = {&result.Stdout, &result.Stderr};
  // Runs until both outputs reach end of file, not until the child exits: a background process
  // that inherited one of them keeps the loop going up to the deadline.
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      // The negative id addresses the whole process group, which carries the child's id because of
      // the setpgroup attribute above.
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p[3];
    int n = 0;
    // Maps a poll slot back to its stream, since closed streams get no slot. With stdout closed,
    // slot 0 is stderr, which[0] is 1 and standard input takes slot 1.
    int which[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int inIndex = -1;
    if (inFd >= 0) {
      p[n] = {inFd, POLLOUT, 0};
      inIndex = n++;
    }
    int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (k == inIndex) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Any other write error, such as a closed reader, counts as all written: the input is
        // closed while the output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        bufs[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (inFd >= 0) close(inFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only the field that fits the way the child ended is set; the other keeps its default.
  if (WIFEXITED(status)) result.ExitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.Signal = WTERMSIG(status);
  return result;
}

TempDir::TempDir() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/orvel-test-XXXXXX";
  // mkdtemp makes the directory with mode 0700; the chmod below opens it to other OS users, which
  // tests that run programs as another user need.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Bounded and without a shell: the path is ours.
  RunOptions o;
  o.Timeout = std::chrono::milliseconds(60000);
  try {
    Run({"rm", "-rf", "--", path_}, o);
  } catch (...) {
  }
}

// The day is taken in local time: for home /h and a time on 5 March 2024 the result is
// /h/mzAdminLogs/orvel_cli_20240305.log.
std::string DayLogFile(const std::string& home, std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  return home + "/mzAdminLogs/orvel_cli_" + date + ".log";
}

// A file that is missing or unreadable gives the same empty text as an empty one.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content, int mode) {
  {
    // The inner block closes the stream, so the content is flushed before the mode is set. The
    // chmod applies the mode to an existing file too, and free of the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives a, an
// empty string and b.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFileOrEmpty("/proc/" + name + "/stat");
    // The command name sits in parentheses and may itself contain one, so the last is searched
    // for. In "42 (sh) Z 1" it is at index 6 and the state at 8; Z marks a zombie, which is passed
    // over, as is a process that has gone and reads as empty.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::istringstream vars(ReadFileOrEmpty("/proc/" + name + "/environ"));
    // Entries in environ end with a NUL byte, and the whole NAME=value text must match, not just a
    // part of it.
    for (std::string var; std::getline(vars, var, '\0');) {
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
