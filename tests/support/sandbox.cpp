/*
 * Lets a test drive a group of sandbox hosts through the script that Script() names. The
 * constructor makes a directory, has the script bring the hosts up in it, reads back the host
 * table and the env file, and checks that the hosts are kept apart from the machine before a test
 * can use them. Later calls build an argument list around that directory and pass it through
 * Invoke, the single way to the script. up_ records that there is something to tear down; Down
 * clears it, and the destructor calls Down if the test has not.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string_view>

namespace orvel::testing {
namespace {

// Bringing a sandbox up takes seconds; the bound is for a machine that is
// very busy, not for a normal run.
constexpr std::chrono::milliseconds kUpTimeout = std::chrono::minutes(5);

// The text for exceptions and messages, starting for example "sandbox down /tmp/x: exit status 1",
// then both outputs.
std::string Describe(const std::vector<std::string>& args, const RunResult& r) {
  std::ostringstream out;
  out << "sandbox";
  for (const auto& a : args) out << ' ' << a;
  out << ": exit status " << r.ExitStatus;
  if (r.Signal) out << ", signal " << r.Signal;
  if (r.TimedOut) out << ", timed out";
  out << "\nstdout:\n" << r.Stdout << "\nstderr:\n" << r.Stderr;
  return out.str();
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Found on PATH or in the system directories, which a root shell has on
// PATH but a test runner's environment may not.
bool Findable(const std::string& name) {
  // A name with a slash, such as /usr/sbin/sshd, is tested as it stands and not searched for.
  if (name.find('/') != std::string::npos) return Executable(name);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty part of PATH would mean the current directory to a shell; here it is passed over.
    if (!dir.empty() && Executable(dir + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

// Returns the first reason found, or nothing when all checks pass. Being root comes first, so
// without it nothing is started.
std::optional<std::string> CheckMachine() {
  if (::geteuid() != 0) return "needs root (network, mount and UTS namespaces)";
  for (const char* program : {"ip", "nsenter", "unshare", "flock", "setsid", "ssh", "ssh-keygen", "rsync",
                              "/usr/sbin/sshd"}) {
    if (!Findable(program)) return std::string("missing program ") + program;
  }
  RunOptions o;
  o.Timeout = std::chrono::seconds(30);
  // The release's PostgreSQL server, whichever version: the fixture finds it.
  RunResult pg = Run({std::string(ORVEL_FIXTURES_DIR) + "/pgserver", "bindir"}, o);
  // A run that is timed out or killed has ExitStatus -1, so it counts as a failure here too.
  if (pg.ExitStatus != 0) return "no PostgreSQL server: " + pg.Stderr;
  // Root in a container without the capability cannot make namespaces.
  RunResult r = Run({"unshare", "--net", "--mount", "--uts", "true"}, o);
  if (r.ExitStatus != 0) return "cannot create namespaces: " + r.Stderr;
  return std::nullopt;
}

// Keeps empty parts and gives at least one: "" becomes one empty part, and "a\n" split at line
// feeds becomes "a" and "". Callers may thus use the first part without a check.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Decodes in one pass, so an escaped backslash followed by s stays a backslash and an s. An
// unknown escape, or a single backslash at the end, is kept as written.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 's':
        out += ' ';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

// A file's identity as stat(1) -L -c %d:%i prints it, or "missing".
std::string DevIno(const std::string& path) {
  // The keyword is needed because the function stat hides the type of the same name.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Zero and negative values give "0"; 1.5 gives "1.500".
std::string SleepText(double seconds) {
  if (seconds <= 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

}  // namespace

// Each line is one call: the arguments parted by spaces, then a tab before each NAME=value.
// Spaces, tabs and line feeds inside values are escaped, so the text is split first and decoded
// after. The first field "cp a\sb \e" gives the arguments "cp", "a b" and an empty one.
std::vector<StandInCall> ParseStandInCalls(const std::string& text) {
  std::vector<StandInCall> calls;
  for (const std::string& line : Split(text, '\n')) {
    // The line feed after the last record leaves an empty piece, which is no call.
    if (line.empty()) continue;
    std::vector<std::string> fields = Split(line, '\t');
    StandInCall call;
    // Splitting an empty field would give one empty word, so a call without arguments is told
    // apart here; a real empty argument is written \e.
    if (!fields[0].empty()) {
      for (const std::string& word : Split(fields[0], ' ')) call.Args.push_back(word == "\\e" ? "" : Unescape(word));
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::size_t eq = fields[i].find('=');
      if (eq == std::string::npos) throw std::runtime_error("stand-in record without NAME=: " + line);
      call.Env[fields[i].substr(0, eq)] = Unescape(std::string_view(fields[i]).substr(eq + 1));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::optional<std::string> Sandbox::Unavailable() {
  // The checks run once, on the first call, and later calls get the same answer. The object is
  // never deleted, so it can still be read while the process shuts down.
  static const auto* const why = new std::optional<std::string>(CheckMachine());
  return *why;
}

std::string Sandbox::Script() { return std::string(ORVEL_SOURCE_DIR) + "/tests/sandbox/sandbox"; }

// Starts the script without a shell, so arguments need no quoting. The exit status is left to the
// caller.
RunResult Sandbox::Invoke(const std::vector<std::string>& args, const std::optional<std::string>& input,
                          std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv{Script()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.Timeout = timeout;
  o.Stdin = input;
  // Qualified, because the member Sandbox::Run would otherwise be found first.
  return testing::Run(argv, o);
}

void Sandbox::MustInvoke(const std::vector<std::string>& args, const std::optional<std::string>& input) const {
  RunResult r = Invoke(args, input);
  // Also throws after a timeout or a signal, where ExitStatus is -1.
  if (r.ExitStatus != 0) throw std::runtime_error(Describe(args, r));
}

// The destructor does not run for an object whose constructor throws, so each failure after the
// directory is made has to clean up before throwing.
Sandbox::Sandbox(const SandboxOptions& options) : hosts_(options.Hosts) {
  if (hosts_.empty()) throw std::invalid_argument("a sandbox needs at least one host");
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/orvel-sandbox-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  dir_ = tmpl;

  // The names travel as one argument, "a b" for the hosts a and b, so a name cannot contain a
  // space.
  std::string hostList;
  for (const auto& h : hosts_) hostList += (hostList.empty() ? "" : " ") + h;
  std::vector<std::string> args{"up", dir_, "--hosts", hostList, "--owner-pid", std::to_string(::getpid())};
  for (const auto& h : options.PasswordOnly) {
    args.push_back("--password-only");
    args.push_back(h);
  }
  if (options.SshdOnMaster) args.push_back("--sshd-on-master");
  // Any other layout value adds no option.
  if (options.Layout == SandboxLayout::kDefault) {
    args.insert(args.end(), {"--layout", "default"});
  } else if (options.Layout == SandboxLayout::kStandbyShared) {
    args.insert(args.end(), {"--layout", "standby-shared"});
  }
  RunResult r = Invoke(args, std::nullopt, kUpTimeout);
  // up_ is still false, so Down would return without doing anything; the script is therefore
  // called directly.
  if (r.ExitStatus != 0) {
    // A failed up has torn itself down; a timed-out one may not have.
    Invoke({"down", dir_});
    ::rmdir(dir_.c_str());
    throw std::runtime_error(Describe(args, r));
  }
  // Has to be set before the checks below, whose calls to Down depend on it.
  up_ = true;

  RunResult hosts = Invoke({"hosts", dir_});
  for (const std::string& line : Split(hosts.Stdout, '\n')) {
    std::vector<std::string> f = Split(line, ' ');
    // A row is name, address and network namespace. Others, such as the empty piece after the last
    // line feed, are skipped.
    if (f.size() == 3) addresses_[f[0]] = {f[1], f[2]};
  }
  for (const std::string& line : Split(ReadFileOrEmpty(dir_ + "/env"), '\n')) {
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The status of the hosts command is not looked at above; a failure shows here as too few
  // addresses. PgPort relies on PGPORT being present.
  if (addresses_.size() != hosts_.size() || !env_.contains("PGPORT")) {
    std::string what = "sandbox up gave no host table or env file in " + dir_;
    Down();
    throw std::runtime_error(what);
  }
  if (std::optional<std::string> fault = IsolationFault()) {
    Down();
    throw std::runtime_error("sandbox in " + dir_ + ": " + *fault);
  }
}

// The script checks the same before it starts anything; this check is the
// test's own, through the way tests enter a host, so that a fault of the
// script cannot let a test write the machine's files.
std::optional<std::string> Sandbox::IsolationFault() const {
  const passwd* root = ::getpwuid(0);
  const std::string machineHome = DevIno("/root");
  // The user database may have no entry for user 0, in which case root is null.
  const std::string machineRootHome = root ? DevIno(root->pw_dir) : "missing";
  const std::string machinePasswd = DevIno("/etc/passwd");
  const std::string machineRun = DevIno("/run");
  std::set<std::string> runs;
  for (const auto& host : hosts_) {
    // Prints device and inode of four paths as seen inside the host, in the form DevIno uses, so
    // the two sides compare as plain text.
    RunResult r = Run(host, {"/bin/bash", "-c",
                             "stat -L -c %d:%i \"$HOME\" \"$(getent passwd root | cut -d: -f6)\" /etc/passwd /run"});
    std::vector<std::string> seen = Split(r.Stdout, '\n');
    // Four lines and the empty piece after the last line feed make five.
    if (r.ExitStatus != 0 || seen.size() != 5) {
      return "host " + host + " cannot be checked: " + r.Stdout + r.Stderr;
    }
    const std::string& home = seen[0];
    const std::string& passwdHome = seen[1];
    const std::string& passwdFile = seen[2];
    const std::string& run = seen[3];
    // The host's home looked up from outside; it must be the same directory that the host sees as
    // its own.
    const std::string own = DevIno(HomeView(host));
    // Checks both $HOME and the home from the user database, since programs may go by either, each
    // against /root and the home of the machine's root user.
    if (home == machineHome || home == machineRootHome || passwdHome == machineHome || passwdHome == machineRootHome) {
      return "host " + host + " has the machine's home as its own";
    }
    if (home != own || passwdHome != own) return "host " + host + "'s home is not " + HomeView(host);
    if (passwdFile == machinePasswd || passwdFile != DevIno(PasswdView(host))) {
      return "host " + host + "'s /etc/passwd is not " + PasswdView(host);
    }
    if (run == machineRun) return "host " + host + " has the machine's /run";
    // insert reports false when an earlier host gave the same identity, so each host must have a
    // /run of its own.
    if (!runs.insert(run).second) return "host " + host + " shares its /run with another host";
  }
  return std::nullopt;
}

Sandbox::~Sandbox() {
  // Records a test failure rather than throwing, which a destructor must not do.
  if (up_ && !Down()) ADD_FAILURE() << "the sandbox in " << dir_ << " was not torn down completely";
}

// May be called again after success and then just returns true. After a failure up_ stays set, so
// the destructor makes another attempt.
bool Sandbox::Down() {
  if (!up_) return true;
  std::vector<std::string> args{"down", dir_};
  RunResult r = Invoke(args, std::nullopt, kUpTimeout);
  if (r.ExitStatus != 0) {
    std::fprintf(stderr, "%s\n", Describe(args, r).c_str());
    return false;
  }
  up_ = false;
  ::rmdir(dir_.c_str());
  return true;
}

// Puts the environment changes before "--", so that dashes in `argv` belong to the program. A set
// to 1 and B removed give: run, directory, host, --env A=1 --unset B -- and the program.
RunResult Sandbox::Run(const std::string& host, const std::vector<std::string>& argv, const EnvChanges& env,
                       const std::optional<std::string>& input, std::chrono::milliseconds timeout) const {
  std::vector<std::string> args{"run", dir_, host};
  for (const auto& [name, value] : env) {
    if (value) {
      args.push_back("--env");
      args.push_back(name + "=" + *value);
    } else {
      args.push_back("--unset");
      args.push_back(name);
    }
  }
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return Invoke(args, input, timeout);
}

void Sandbox::Behave(const std::string& host, const StandInBehaviour& b) const {
  // Passes all five settings on each call, those left at their defaults too, so the request does
  // not depend on an earlier one.
  MustInvoke({"behave", dir_, host, "--exit", std::to_string(b.Exit), "--stdout", b.Stdout, "--stderr", b.Stderr,
              "--sleep", SleepText(b.SleepSeconds), "--exec", b.Exec});
}

void Sandbox::BehaveBuiltin(const std::string& host) const { MustInvoke({"behave", dir_, host, "--builtin"}); }

std::vector<StandInCall> Sandbox::Calls(const std::string& host) const {
  std::vector<std::string> args{"calls", dir_, host};
  // Not MustInvoke, because the output is needed for parsing.
  RunResult r = Invoke(args);
  if (r.ExitStatus != 0) throw std::runtime_error(Describe(args, r));
  return ParseStandInCalls(r.Stdout);
}

void Sandbox::ClearCalls(const std::string& host) const { MustInvoke({"calls", dir_, host, "--clear"}); }

// The rows go to the script on its standard input.
void Sandbox::Layout(const std::string& rows) const { MustInvoke({"layout", dir_, "-"}, rows); }

void Sandbox::LayoutDefault(bool standbyShared) const {
  if (standbyShared) {
    MustInvoke({"layout-default", dir_, "--standby-shared"});
  } else {
    MustInvoke({"layout-default", dir_});
  }
}

// Does not throw when the statement fails; the caller has to look at the result.
RunResult Sandbox::Psql(const std::string& sql) const { return Invoke({"psql", dir_, "-At", "-c", sql}); }

std::string Sandbox::Address(const std::string& host) const {
  auto it = addresses_.find(host);
  if (it == addresses_.end()) throw std::out_of_range("no host " + host + " in the sandbox");
  // The first of the pair stored by the constructor is the address, the second the network
  // namespace.
  return it->second.first;
}

std::string Sandbox::Netns(const std::string& host) const {
  auto it = addresses_.find(host);
  if (it == addresses_.end()) throw std::out_of_range("no host " + host + " in the sandbox");
  return it->second.second;
}

// The constructor has made sure that PGPORT is there; stoi throws if it is not a number.
int Sandbox::PgPort() const { return std::stoi(env_.at("PGPORT")); }

}  // namespace orvel::testing
