// A small but real cluster for one test, through tests/sandbox/sandbox: the
// constructor brings it up (network, mount and UTS namespaces per host, sshd
// on the hosts, the PostgreSQL fixture presenting a Marzel 6.x master, the
// stand-in control program on every host), the destructor tears it down,
// also when the test fails; should the test process die without unwinding,
// the sandbox's watcher tears it down. Before the constructor returns it
// checks through Run, as a test enters a host, that every host's home,
// /etc/passwd and /run are its own and not the machine's; a sandbox that
// fails the check is torn down and the constructor throws.
//
// Needs root. Tests start with ORVEL_SKIP_UNLESS_SANDBOX(), which skips them
// when the machine cannot host one (not root, a program missing).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvel::testing {

// What the rows of mz_segment_configuration are right after Up.
enum class SandboxLayout {
  kEmpty,          // no rows
  kDefault,        // master alone on mdw, standby alone on smdw, sdw1..sdw4 with primaries and mirrors
  kStandbyShared,  // the same with the standby beside the segments of sdw1
};

struct SandboxOptions {
  // The first host is the master: PostgreSQL and the tool run there, and it
  // runs no sshd unless SshdOnMaster.
  std::vector<std::string> Hosts{"mdw", "smdw", "sdw1", "sdw2", "sdw3", "sdw4"};
  // Hosts whose sshd takes nothing but a password (which root does not have).
  std::vector<std::string> PasswordOnly;
  bool SshdOnMaster = false;
  SandboxLayout Layout = SandboxLayout::kDefault;
};

// How a host's stand-in answers every call until changed.
struct StandInBehaviour {
  int Exit = 0;
  std::string Stdout;  // written byte for byte
  std::string Stderr;
  double SleepSeconds = 0;  // before answering
  // When not empty: shell text that the stand-in runs in its place after
  // the sleep (bash -c), instead of the answer above.
  std::string Exec;
};

// One recorded call of a host's stand-in.
struct StandInCall {
  std::vector<std::string> Args;  // the word and its options
  // Those of MZHOME, ORVEL_HOME, ORVEL_CONF and JAVA_HOME that were set.
  std::map<std::string, std::string> Env;
  bool operator==(const StandInCall&) const = default;
};

// Variables to set (a value) or to remove (std::nullopt) for one Run.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Sandbox {
 public:
  // Why no sandbox can come up here, or nothing when one can.
  static std::optional<std::string> Unavailable();
  // The script behind it.
  static std::string Script();

  // Throws std::runtime_error with the script's output when up fails, or
  // with what a host shares with the machine when it is not isolated.
  explicit Sandbox(const SandboxOptions& options = {});
  // Tears down unless Down() already did; records a test failure when
  // something is left.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Tears down now; true when nothing is left. Later calls do nothing.
  bool Down();

  // Runs argv on `host` (its namespaces, the env file applied, then `env`),
  // without a controlling terminal. Standard input is `input` or /dev/null.
  RunResult Run(const std::string& host, const std::vector<std::string>& argv, const EnvChanges& env = {},
                const std::optional<std::string>& input = std::nullopt,
                std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;

  void Behave(const std::string& host, const StandInBehaviour& behaviour) const;
  // Back to the stand-in's built-in model (start/stop/status keep a state).
  void BehaveBuiltin(const std::string& host) const;
  std::vector<StandInCall> Calls(const std::string& host) const;
  void ClearCalls(const std::string& host) const;

  // Replaces every row: lines of "dbid content role port hostname datadir".
  void Layout(const std::string& rows) const;
  void LayoutDefault(bool standbyShared = false) const;
  // psql as the superuser on the database postgres (unaligned, tuples only).
  RunResult Psql(const std::string& sql) const;

  const std::string& Dir() const { return dir_; }
  const std::vector<std::string>& Hosts() const { return hosts_; }
  const std::string& Master() const { return hosts_.front(); }
  std::string Address(const std::string& host) const;
  std::string Netns(const std::string& host) const;
  // The env file: PGHOST PGPORT PGUSER ORVEL_HOME ORVEL_CONF MZHOME JAVA_HOME.
  const std::map<std::string, std::string>& Env() const { return env_; }
  int PgPort() const;

  // The paths every host sees as its own, and where a host's copy of them
  // is seen from outside (to check files without entering the host).
  std::string OrvelHome() const { return env_.at("ORVEL_HOME"); }
  std::string OrvelConf() const { return env_.at("ORVEL_CONF"); }
  std::string OrvelHomeView(const std::string& host) const { return HostView(host) + "/orvel_home"; }
  std::string OrvelConfView(const std::string& host) const { return HostView(host) + "/orvel_conf"; }
  // Root's home directory on the host (the tool's log directory is there).
  std::string HomeView(const std::string& host) const { return HostView(host) + "/home"; }
  // The host's /etc/passwd (root's home in it: /root).
  std::string PasswdView(const std::string& host) const { return HostView(host) + "/etc/passwd"; }
  std::string HostView(const std::string& host) const { return dir_ + "/hosts/" + host; }

 private:
  RunResult Invoke(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt,
                   std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;
  void MustInvoke(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) const;
  // What makes a host less than a machine of its own, or nothing.
  std::optional<std::string> IsolationFault() const;

  std::string dir_;
  std::vector<std::string> hosts_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::pair<std::string, std::string>> addresses_;  // host -> {address, netns}
  bool up_ = false;
};

// The calls file format of the stand-in, parsed (exposed for its own test).
std::vector<StandInCall> ParseStandInCalls(const std::string& text);

}  // namespace orvel::testing

#define ORVEL_SKIP_UNLESS_SANDBOX()                                         \
  do {                                                                      \
    if (auto orvel_sandbox_why = ::orvel::testing::Sandbox::Unavailable())  \
      GTEST_SKIP() << "no sandbox on this machine: " << *orvel_sandbox_why; \
  } while (0)
