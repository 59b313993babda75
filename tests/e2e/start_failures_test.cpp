// The built orvel on the master of a sandbox cluster when the commands for
// the hosts cannot even be started on the tool's own side: too few open
// files for their pipes, no ssh in PATH, a host name longer than the system
// takes as an argument. Every entry of the report, on standard error and in
// the log file, says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/sandbox.h"

namespace orvel::testing {
namespace {

class StartFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_UNLESS_SANDBOX();
    sb_ = std::make_unique<Sandbox>();
  }

  // Runs `prefix` `orvel cluster status` on the master; returns the result
  // and what the day's log file gained.
  std::pair<RunResult, std::string> Status(const std::vector<std::string>& prefix, const EnvChanges& env = {}) const {
    const std::string logPath = DayLogFile(sb_->HomeView(sb_->Master()));
    const std::size_t before = ReadFileOrEmpty(logPath).size();
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {ORVEL_BINARY, "cluster", "status"});
    RunResult r = sb_->Run(sb_->Master(), argv, env);
    const std::string log = ReadFileOrEmpty(logPath);
    return {r, log.size() >= before ? log.substr(before) : log};
  }

  std::unique_ptr<Sandbox> sb_;
};

TEST_F(StartFailures, EveryEntrySaysWhyItsCommandDidNotStart) {
  // A PATH with bash but without ssh.
  const std::string bin = sb_->Dir() + "/bash-only";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/bin/bash", (bin + "/bash").c_str()), 0);

  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    EnvChanges env;
    std::string cause;
  };
  const Case cases[] = {
      {"too few open files for the pipes", {"prlimit", "--nofile=9:9"}, {}, "pipe: too many open files"},
      {"no ssh in PATH", {"env", "PATH=" + bin}, {}, "exec: \"ssh\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [r, log] = Status(c.prefix, c.env);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_EQ(r.Stdout,
              "Checking status of ORVEL servers on 4 segment hosts...\n"
              "ERROR: ORVEL is not running on 4 out of 4 hosts\n");
    std::string entries;
    for (const char* host : {"sdw1", "sdw2", "sdw3", "sdw4"}) entries += std::string(host) + " ==> " + c.cause + "\n";
    EXPECT_EQ(r.Stderr, entries);
    EXPECT_EQ(log, r.Stdout + entries);
  }
  // Nothing ran on any host.
  for (const char* host : {"sdw1", "sdw2", "sdw3", "sdw4"}) EXPECT_THAT(sb_->Calls(host), ::testing::IsEmpty()) << host;
}

TEST_F(StartFailures, HostNameLongerThanTheArgumentLimit) {
  // ssh's destination "root@<name>" is one argument; the system takes at
  // most 128 KiB for one.
  const std::string longName(140000, 'h');
  sb_->Layout("1 -1 p " + std::to_string(sb_->PgPort()) + " mdw /data/master\n2 0 p 6000 sdw1 /data/p0\n3 1 p 6000 " +
              longName + " /data/p1\n");
  sb_->Behave("sdw1", {0, "running\n", "", 0});
  RunResult ssh = sb_->Run(sb_->Master(), {"bash", "-c", "command -v ssh"});
  ASSERT_EQ(ssh.ExitStatus, 0);
  const auto [r, log] = Status({});
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_EQ(r.Stdout,
            "Checking status of ORVEL servers on 2 segment hosts...\n"
            "ERROR: ORVEL is not running on 1 out of 2 hosts\n");
  EXPECT_TRUE(r.Stderr == longName + " ==> fork/exec " + ssh.Stdout.substr(0, ssh.Stdout.size() - 1) +
                              ": argument list too long\n")
      << r.Stderr.substr(longName.size());
  EXPECT_EQ(log, r.Stdout + r.Stderr);
}

}  // namespace
}  // namespace orvel::testing
