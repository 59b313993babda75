// The sandbox cluster that the end-to-end tests of the cluster commands run
// on: hosts that are separate machines as far as the tool can tell (host
// name, addresses, files, sshd), a real ssh login and rsync between them,
// the stand-in control program, the master database, and a tear-down that
// leaves nothing behind, also when bringing it up fails half-way.
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_home.h"
#include "support/run.h"

namespace orvel::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kSshTimeout{60};

std::vector<std::string> SshWords(const std::string& host, const std::string& text) {
  return {"ssh", "-o", "StrictHostKeyChecking=accept-new", "root@" + host, text};
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Relative path -> content of every regular file under `root`.
std::map<std::string, std::string> FilesUnder(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = ReadFileOrEmpty(entry.path());
  }
  return files;
}

std::string Cmdline(long pid) {
  std::string raw = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

// The fields of /proc/<pid>/stat after the command name, or nothing.
std::vector<std::string> StatFields(long pid) {
  std::string stat = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  std::vector<std::string> fields;
  std::istringstream in(stat.substr(close + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// A process by its pid and start time: a pid may be given to someone else.
struct ProcessId {
  long Pid = 0;
  std::string StartTime;
  std::string Cmdline;  // for messages
};

ProcessId IdOf(long pid) {
  std::vector<std::string> f = StatFields(pid);
  return {pid, f.size() > 19 ? f[19] : "", Cmdline(pid)};
}

// Still there, the same process, and not merely waiting to be reaped.
bool StillRunning(const ProcessId& p) {
  std::vector<std::string> f = StatFields(p.Pid);
  return f.size() > 19 && f[19] == p.StartTime && f[0] != "Z";
}

bool NetnsExists(const std::string& name) {
  RunResult r = testing::Run({"ip", "netns", "list"});
  std::size_t start = 0;
  while (start < r.Stdout.size()) {
    std::size_t end = r.Stdout.find('\n', start);
    if (end == std::string::npos) end = r.Stdout.size();
    std::string line = r.Stdout.substr(start, end - start);
    if (line.substr(0, line.find(' ')) == name) return true;
    start = end + 1;
  }
  return false;
}

// "orvsb7-mdw" -> "orvsb7": the sandbox's namespace prefix.
std::string PrefixOf(const Sandbox& sb) {
  std::string ns = sb.Netns(sb.Master());
  return ns.substr(0, ns.size() - sb.Master().size() - 1);
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_SKIP_UNLESS_SANDBOX();
    sb_ = std::make_unique<Sandbox>();
  }
  std::unique_ptr<Sandbox> sb_;
};

TEST_F(SandboxTest, EveryHostHasItsNameAndEveryOtherHostLogsInOverSsh) {
  for (const auto& host : sb_->Hosts()) {
    RunResult self = sb_->Run(host, {"hostname"});
    EXPECT_EQ(self.Stdout, host + "\n") << host;
    if (host == sb_->Master()) continue;
    // Standard input is /dev/null and there is no terminal: a prompt would
    // end the login, not wait for an answer.
    RunResult r = sb_->Run(sb_->Master(), SshWords(host, "hostname"), {}, std::nullopt, kSshTimeout);
    EXPECT_FALSE(r.TimedOut) << host;
    EXPECT_EQ(r.ExitStatus, 0) << host << ": " << r.Stderr;
    EXPECT_EQ(r.Stdout, host + "\n");
    EXPECT_EQ(r.Stderr, "") << "no warning on the first contact either";
  }
  // The names resolve to the sandbox's own addresses.
  RunResult r = sb_->Run(sb_->Master(), {"getent", "hosts", "sdw3"});
  EXPECT_EQ(r.Stdout.substr(0, r.Stdout.find_first_of(" \t")), sb_->Address("sdw3"));
}

TEST_F(SandboxTest, RunPassesInputEnvironmentAndExitStatusThrough) {
  RunResult r = sb_->Run("sdw3",
                         {"bash", "-c",
                          "read -r answer; echo \"answer=$answer\"; echo \"home=$ORVEL_HOME host=${PGHOST-unset}\"; "
                          "echo \"user=$PGUSER\"; exec 3</dev/tty || echo 'no terminal' >&2; exit 42"},
                         {{"ORVEL_HOME", "/elsewhere"}, {"PGHOST", std::nullopt}}, std::string("y\n"));
  EXPECT_EQ(r.ExitStatus, 42);
  EXPECT_EQ(r.Stdout, "answer=y\nhome=/elsewhere host=unset\nuser=" + sb_->Env().at("PGUSER") + "\n");
  EXPECT_NE(r.Stderr.find("no terminal"), std::string::npos) << "ssh must never be able to ask for a password";
}

TEST_F(SandboxTest, EachHostKeepsItsOwnOrvelDirectoriesAndHome) {
  RunResult w = sb_->Run("sdw1", {"bash", "-c", "echo only-sdw1 >\"$ORVEL_CONF/marker\" && echo x >~/home-marker"});
  ASSERT_EQ(w.ExitStatus, 0) << w.Stderr;
  EXPECT_EQ(ReadFileOrEmpty(sb_->OrvelConfView("sdw1") + "/marker"), "only-sdw1\n");
  EXPECT_TRUE(fs::exists(sb_->HomeView("sdw1") + "/home-marker"));

  for (const std::string host : {"sdw2", "mdw"}) {
    RunResult r = sb_->Run(host, {"bash", "-c", "ls -A \"$ORVEL_CONF\"; test -e ~/home-marker && echo home"});
    EXPECT_EQ(r.Stdout.find("marker"), std::string::npos) << host << " sees sdw1's file: " << r.Stdout;
    EXPECT_FALSE(fs::exists(sb_->OrvelConfView(host) + "/marker")) << host;
  }
  // The machine's own paths are untouched.
  EXPECT_FALSE(fs::exists(sb_->OrvelConf() + "/marker"));
  if (fs::exists("/root/home-marker")) {
    fs::remove("/root/home-marker");
    ADD_FAILURE() << "a host's home was the machine's /root";
  }
}

TEST_F(SandboxTest, RsyncFromTheMasterCopiesTheConfigurationToOneHost) {
  const std::string c = sb_->OrvelConf();
  const std::string text = "rsync -az -e 'ssh -o StrictHostKeyChecking=accept-new' '" + c + "/conf' '" + c + "/lib' '" +
                           c + "/servers' 'sdw2:" + c + "'";
  auto master = FilesUnder(sb_->OrvelConfView("mdw"));
  ASSERT_TRUE(master.contains("conf/orvel.properties") && master.contains("lib/orvel-api.jar") &&
              master.contains("servers/default/server.properties"));
  ASSERT_TRUE(FilesUnder(sb_->OrvelConfView("sdw2")).empty());

  RunResult r = sb_->Run("mdw", {"bash", "-c", text}, {}, std::nullopt, kSshTimeout);
  ASSERT_EQ(r.ExitStatus, 0) << r.Stderr;
  EXPECT_EQ(FilesUnder(sb_->OrvelConfView("sdw2")), master);
  EXPECT_TRUE(FilesUnder(sb_->OrvelConfView("sdw1")).empty());
}

// How a call reaches the stand-in, what it answers, and what it records.
struct StandInCase {
  std::string Name;
  std::string Host;
  StandInBehaviour Behaviour;
  std::string Options;  // after ".../bin/orvel "
  std::string Prefix;   // assignments before the program
  StandInCall Expected;
};

TEST_F(SandboxTest, StandInRecordsEachCallAndAnswersAsSetUp) {
  const std::string program = sb_->OrvelHome() + "/bin/orvel";
  const auto& env = sb_->Env();
  const std::vector<StandInCase> cases = {
      {"one line of output", "sdw1", {0, "started\n", "", 0}, "start", "", {{"start"}, {}}},
      {"several lines on standard error",
       "sdw2",
       {1, "", "first problem\nsecond problem\n", 0},
       "init --skip-register",
       "MZHOME=/mz ORVEL_CONF=/conf JAVA_HOME=/java ",
       {{"init", "--skip-register"}, {{"MZHOME", "/mz"}, {"ORVEL_CONF", "/conf"}, {"JAVA_HOME", "/java"}}}},
      {"standard output only, no line feed", "sdw3", {7, "not ready", "", 0}, "status", "", {{"status"}, {}}},
      {"a short while, an empty and a blank value",
       "smdw",
       {0, "", "", 0.2},
       "reset --force 'two words' ''",
       "MZHOME= ",
       {{"reset", "--force", "two words", ""}, {{"MZHOME", ""}}}},
      // On the master the tool runs the text through bash: the stand-in
      // sees the tool's own environment.
      {"locally on the master",
       "mdw",
       {0, "local\n", "", 0},
       "register",
       "",
       {{"register"},
        {{"MZHOME", env.at("MZHOME")},
         {"ORVEL_HOME", env.at("ORVEL_HOME")},
         {"ORVEL_CONF", env.at("ORVEL_CONF")},
         {"JAVA_HOME", env.at("JAVA_HOME")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    sb_->Behave(c.Host, c.Behaviour);
    std::string text = c.Prefix + program + " " + c.Options;
    RunResult r = c.Host == sb_->Master()
                      ? sb_->Run(c.Host, {"bash", "-c", text})
                      : sb_->Run(sb_->Master(), SshWords(c.Host, text), {}, std::nullopt, kSshTimeout);
    EXPECT_EQ(r.ExitStatus, c.Behaviour.Exit) << r.Stderr;
    EXPECT_EQ(r.Stdout, c.Behaviour.Stdout);
    EXPECT_EQ(r.Stderr, c.Behaviour.Stderr);
    EXPECT_EQ(sb_->Calls(c.Host), std::vector<StandInCall>{c.Expected});
  }
  // A command in the stand-in's place, after the call was recorded: the
  // texts and status set beside it are not used.
  StandInBehaviour replaced{9, "unused\n", "unused\n", 0, "echo replaced; echo on stderr >&2; exit 4"};
  sb_->Behave("sdw4", replaced);
  RunResult r = sb_->Run(sb_->Master(), SshWords("sdw4", program + " status"), {}, std::nullopt, kSshTimeout);
  EXPECT_EQ(r.ExitStatus, 4);
  EXPECT_EQ(r.Stdout, "replaced\n");
  EXPECT_EQ(r.Stderr, "on stderr\n");
  EXPECT_EQ(sb_->Calls("sdw4"), (std::vector<StandInCall>{{{"status"}, {}}}));
  // Calls pile up until cleared, one record each.
  sb_->Run(sb_->Master(), SshWords("sdw1", program + " stop"), {}, std::nullopt, kSshTimeout);
  EXPECT_EQ(sb_->Calls("sdw1").size(), 2u);
  sb_->ClearCalls("sdw1");
  EXPECT_TRUE(sb_->Calls("sdw1").empty());
}

TEST_F(SandboxTest, StandInWithoutSetUpModelsARunningService) {
  const std::string program = sb_->OrvelHome() + "/bin/orvel";
  auto call = [&](const std::string& word) {
    return sb_->Run(sb_->Master(), SshWords("sdw4", program + " " + word), {}, std::nullopt, kSshTimeout);
  };
  RunResult before = call("status");
  EXPECT_EQ(before.ExitStatus, 1);
  EXPECT_EQ(before.Stderr, "ORVEL server is not running on sdw4\n");
  EXPECT_EQ(call("start").Stdout, "ORVEL server started on sdw4\n");
  RunResult running = call("status");
  EXPECT_EQ(running.ExitStatus, 0);
  EXPECT_EQ(running.Stdout, "ORVEL server is running on sdw4\n");
  call("stop");
  EXPECT_EQ(call("status").ExitStatus, 1);
  // Set-up answers win until the built-in model is asked for again.
  sb_->Behave("sdw4", {3, "", "", 0});
  EXPECT_EQ(call("start").ExitStatus, 3);
  sb_->BehaveBuiltin("sdw4");
  EXPECT_EQ(call("start").ExitStatus, 0);
}

TEST_F(SandboxTest, MasterDatabasePresentsMarzel6WithTheLayoutRows) {
  // Through the env file, host name and port as the tool gets them.
  auto sql = [&](const std::string& q) {
    return sb_->Run(sb_->Master(), {"psql", "-X", "-At", "-d", "postgres", "-c", q});
  };
  RunResult version = sql("SELECT pg_catalog.version()");
  ASSERT_EQ(version.ExitStatus, 0) << version.Stderr;
  EXPECT_NE(version.Stdout.find("(Marzel Database 6."), std::string::npos) << version.Stdout;

  const std::string query =
      "SELECT dbid, content, role, port, hostname, datadir FROM mz_segment_configuration ORDER BY content, role DESC";
  const std::string port = std::to_string(sb_->PgPort());
  EXPECT_EQ(sql(query).Stdout, "1|-1|p|" + port + "|mdw|/data/master/mzseg-1\n" + "10|-1|m|" + port +
                                   "|smdw|/data/master/mzseg-1\n"
                                   "2|0|p|6000|sdw1|/data/primary/mzseg0\n"
                                   "6|0|m|7000|sdw2|/data/mirror/mzseg0\n"
                                   "3|1|p|6000|sdw2|/data/primary/mzseg1\n"
                                   "7|1|m|7000|sdw3|/data/mirror/mzseg1\n"
                                   "4|2|p|6000|sdw3|/data/primary/mzseg2\n"
                                   "8|2|m|7000|sdw4|/data/mirror/mzseg2\n"
                                   "5|3|p|6000|sdw4|/data/primary/mzseg3\n"
                                   "9|3|m|7000|sdw1|/data/mirror/mzseg3\n");

  sb_->LayoutDefault(/*standbyShared=*/true);
  EXPECT_EQ(Trimmed(sql("SELECT hostname FROM mz_segment_configuration WHERE content = -1 AND role = 'm'").Stdout),
            "sdw1");

  // A layout of one's own replaces every row; the data directory is the
  // rest of the line and \N is NULL.
  sb_->Layout(
      "# master and one segment\n"
      "1 -1 p 5432 mdw /data/master dir\n"
      "\n"
      "2 0 p 6000 \\N /data/it's\\here\n");
  EXPECT_EQ(sql(query + " NULLS FIRST").Stdout,
            "1|-1|p|5432|mdw|/data/master dir\n"
            "2|0|p|6000||/data/it's\\here\n");
  EXPECT_EQ(Trimmed(sql("SELECT count(*) FROM mz_segment_configuration WHERE hostname IS NULL").Stdout), "1");
}

// Host names that no other test uses: a slot that a tear-down frees may be
// taken at once by a sandbox of a test running in parallel, which then makes
// namespaces of the same prefix, but never of these names.
std::vector<std::string> HostsOfThisProcess(std::initializer_list<const char*> roles) {
  std::vector<std::string> hosts;
  for (const char* role : roles) hosts.push_back(std::string(role) + std::to_string(::getpid()));
  return hosts;
}

// The sandbox's namespaces and /etc/netns entries that are left.
std::vector<std::string> LeftOf(const std::string& prefix, const std::vector<std::string>& hosts) {
  std::vector<std::string> left;
  std::vector<std::string> names{prefix + "_hub_" + hosts.front()};
  for (const auto& host : hosts) names.push_back(prefix + "-" + host);
  for (const auto& ns : names) {
    if (NetnsExists(ns)) left.push_back("netns " + ns);
    if (fs::exists("/etc/netns/" + ns)) left.push_back("/etc/netns/" + ns);
  }
  return left;
}

TEST(SandboxDown, EndsEveryProcessAndRemovesEverything) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  SandboxOptions options;
  options.Hosts = HostsOfThisProcess({"m", "a", "b"});
  options.Layout = SandboxLayout::kEmpty;
  Sandbox sb(options);
  const std::string& master = options.Hosts[0];
  const std::string& a = options.Hosts[1];
  const std::string& b = options.Hosts[2];
  const std::string prefix = PrefixOf(sb);
  const std::string dir = sb.Dir();

  // What must end: the sshds, the database server, the watcher, a process
  // left behind on a host and a stand-in in the middle of its answer.
  std::map<long, ProcessId> processes;
  for (const auto& entry : fs::directory_iterator(dir + "/run")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".launched") || name == "watcher.pid") {
      long pid = std::stol(ReadFileOrEmpty(entry.path()));
      processes[pid] = IdOf(pid);
    }
  }
  long pg = std::stol(ReadFileOrEmpty(dir + "/pg/pid"));
  processes[pg] = IdOf(pg);
  RunResult stray = sb.Run(a, {"bash", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!"});
  long sleeper = std::stol(stray.Stdout);
  processes[sleeper] = IdOf(sleeper);
  ASSERT_EQ(processes.size(), 5u) << "two sshds, the watcher, postgres, the stray process";

  sb.Behave(b, {0, "too late\n", "", 600});
  std::atomic<bool> answered{false};
  RunResult sleeping;
  std::thread caller([&] {
    sleeping =
        sb.Run(master, SshWords(b, sb.OrvelHome() + "/bin/orvel start"), {}, std::nullopt, std::chrono::minutes(3));
    answered = true;
  });
  // The call is on record before its answer.
  for (int i = 0; i < 600 && sb.Calls(b).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sb.Calls(b).size(), 1u);
  EXPECT_FALSE(answered);
  for (const auto& [pid, p] : processes) EXPECT_TRUE(StillRunning(p)) << pid << " " << p.Cmdline;
  // Every host's namespace and /etc/netns entry, and the bridge's namespace.
  ASSERT_EQ(LeftOf(prefix, options.Hosts).size(), 2 * options.Hosts.size() + 1);

  ASSERT_TRUE(sb.Down());
  caller.join();
  EXPECT_FALSE(sleeping.TimedOut);
  EXPECT_EQ(sleeping.Stdout, "") << "the stand-in was ended before it answered";

  for (const auto& [pid, p] : processes) EXPECT_FALSE(StillRunning(p)) << pid << " " << p.Cmdline;
  EXPECT_EQ(LeftOf(prefix, options.Hosts), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir));

  // Again: nothing to do, and no complaint.
  RunResult again = testing::Run({Sandbox::Script(), "down", dir});
  EXPECT_EQ(again.ExitStatus, 0) << again.Stderr;
}

TEST(SandboxUp, FailureHalfWayTearsDownWhatWasMade) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  TempDir tmp;
  // A database fixture that fails once the namespaces and the sshds exist,
  // after noting what the sandbox had made by then.
  const std::string fake = tmp.Path() + "/pgserver";
  WriteFileOrDie(fake,
                 "#!/bin/bash\n"
                 "[ \"$1\" = start ] || exit 0\n"
                 "sb=$(dirname \"$2\")\n"
                 "cp \"$sb/sandbox.state\" " +
                     tmp.Path() +
                     "/state\n"
                     "cat \"$sb\"/run/sshd-*.launched >" +
                     tmp.Path() +
                     "/sshd-pids\n"
                     "echo 'cannot start' >&2\n"
                     "exit 1\n",
                 0755);
  const std::string dir = tmp.Path() + "/sandbox";
  RunOptions o;
  o.Env["ORVEL_PGSERVER"] = fake;
  o.Timeout = std::chrono::minutes(5);
  const std::vector<std::string> hosts = HostsOfThisProcess({"m", "a", "b"});
  RunResult r = testing::Run({Sandbox::Script(), "up", dir, "--hosts", hosts[0] + " " + hosts[1] + " " + hosts[2]}, o);
  EXPECT_EQ(r.ExitStatus, 1);
  EXPECT_NE(r.Stderr.find("cannot start"), std::string::npos) << r.Stderr;
  EXPECT_NE(r.Stderr.find("tearing down"), std::string::npos) << r.Stderr;

  std::string state = ReadFileOrEmpty(tmp.Path() + "/state");
  std::size_t at = state.find("PREFIX=");
  ASSERT_NE(at, std::string::npos) << "the fake fixture never ran: " << r.Stderr;
  std::string prefix = state.substr(at + 7, state.find('\n', at) - at - 7);
  std::string pids = ReadFileOrEmpty(tmp.Path() + "/sshd-pids");
  EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 2) << "both sshds had been started";
  for (std::size_t start = 0; start < pids.size();) {
    std::size_t end = pids.find('\n', start);
    long pid = std::stol(pids.substr(start, end - start));
    std::string cmdline = Cmdline(pid);
    for (const auto& host : hosts) {
      EXPECT_EQ(cmdline.find("/etc/netns/" + prefix + "-" + host + "/"), std::string::npos)
          << "sshd " << pid << " is left";
    }
    start = end + 1;
  }
  EXPECT_EQ(LeftOf(prefix, hosts), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SandboxUp, PasswordOnlyHostRefusesTheKeyWithoutWaiting) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  SandboxOptions options;
  options.Hosts = {"mdw", "sdw1", "sdw2"};
  options.PasswordOnly = {"sdw2"};
  options.Layout = SandboxLayout::kEmpty;
  Sandbox sb(options);
  RunResult ok = sb.Run("mdw", SshWords("sdw1", "true"), {}, std::nullopt, kSshTimeout);
  EXPECT_EQ(ok.ExitStatus, 0) << ok.Stderr;
  RunResult refused = sb.Run("mdw", SshWords("sdw2", "true"), {}, std::nullopt, kSshTimeout);
  EXPECT_FALSE(refused.TimedOut);
  EXPECT_EQ(refused.ExitStatus, 255);
  EXPECT_NE(refused.Stderr.find("Permission denied"), std::string::npos) << refused.Stderr;
}

TEST(SandboxUp, TwoSandboxesAtOnceKeepApart) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  SandboxOptions options;
  options.Hosts = {"mdw", "sdw1"};
  options.Layout = SandboxLayout::kEmpty;
  Sandbox a(options);
  Sandbox b(options);
  EXPECT_NE(PrefixOf(a), PrefixOf(b));
  EXPECT_NE(a.Address("sdw1"), b.Address("sdw1"));
  ASSERT_EQ(a.Run("sdw1", {"bash", "-c", "echo a >\"$ORVEL_CONF/which\""}).ExitStatus, 0);
  for (const Sandbox* sb : {&a, &b}) {
    const std::string file = sb->OrvelConf() + "/which";
    RunResult r =
        sb->Run("mdw", SshWords("sdw1", "cat " + file + " 2>/dev/null || echo none"), {}, std::nullopt, kSshTimeout);
    EXPECT_EQ(r.Stdout, sb == &a ? "a\n" : "none\n");
  }
}

// A host whose namespaces came up without being its own fails `up` before
// anything runs there, and `up` tears down what it made. A real mount does
// not succeed without taking effect, so a stand-in for mount(8) on PATH
// skips one of the host's mounts and reports success.
TEST(SandboxUp, AHostThatIsNotIsolatedFailsUpAndIsTornDown) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  struct Case {
    std::string Name;
    std::string Skipped;  // a shell pattern for the arguments of the mount that does nothing
    std::string Message;
  };
  const std::vector<Case> cases = {
      {"root's home is the machine's /root", R"(--bind\ */home\ /root)", "is not isolated"},
      {"the user database is the machine's", R"(--bind\ */etc/passwd\ /etc/passwd)", "is not isolated"},
      {"/run is the machine's", R"(-t\ tmpfs\ *run-*\ /run)", "is not a fresh tmpfs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    fs::create_directory(tmp.Path() + "/bin");
    WriteFileOrDie(tmp.Path() + "/bin/mount",
                   "#!/bin/sh\ncase \"$*\" in " + c.Skipped + ") exit 0 ;; esac\nexec /usr/bin/mount \"$@\"\n", 0755);
    RunOptions o;
    o.Env["PATH"] = tmp.Path() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    o.Timeout = std::chrono::minutes(5);
    const std::vector<std::string> hosts = HostsOfThisProcess({"m", "a"});
    const std::string dir = tmp.Path() + "/sandbox";
    RunResult r = testing::Run({Sandbox::Script(), "up", dir, "--hosts", hosts[0] + " " + hosts[1]}, o);
    EXPECT_EQ(r.ExitStatus, 1);
    EXPECT_NE(r.Stderr.find(c.Message), std::string::npos) << r.Stderr;
    EXPECT_NE(r.Stderr.find("tearing down"), std::string::npos) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("sshd"), std::string::npos) << "nothing ran on a host: " << r.Stderr;
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists("/run/orvel-sandbox-host")) << "the mark went into the machine's /run";
    // The host names are this process's own: whatever prefix the slot gave.
    const std::string netns = testing::Run({"ip", "netns", "list"}).Stdout;
    for (const auto& host : hosts) {
      EXPECT_EQ(netns.find("-" + host), std::string::npos) << netns;
      for (const auto& entry : fs::directory_iterator("/etc/netns")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with("-" + host)) << entry.path();
      }
    }
  }
}

// Brought up inside a mount namespace other than the machine's first one
// (as in a container, or under tests/fixtures/private-home), the sandbox
// comes up every time, and every host's home, user database and /run are
// its own: not the machine's, not the caller's, not another host's. Only
// identities are compared (device and inode): nothing is written to a home
// that might be the machine's. Several rounds, since each is a new
// namespace whose id the kernel hands out at random against the caller's.
TEST(SandboxUp, InsideAPrivateMountNamespaceComesUpWithHostsOfTheirOwn) {
  ORVEL_SKIP_UNLESS_SANDBOX();
  const std::vector<std::string> hosts = HostsOfThisProcess({"m", "a", "b"});
  const std::string body = R"sh(s=$1 sb=$2; shift 2
    trap '"$s" down "$sb" >/dev/null' EXIT
    "$s" up "$sb" --hosts "$*" --owner-pid $$ >&2 || exit 1
    ids() { stat -L -c %d:%i "$@" 2>/dev/null | tr '\n' ' '; }
    echo "caller $(ids "$(getent passwd root | cut -d: -f6)" /etc/passwd /run)"
    for h; do
      echo "own $h $(ids "$sb/hosts/$h/home" "$sb/hosts/$h/etc/passwd")"
      echo "seen $h $("$s" run "$sb" "$h" -- /bin/bash -c \
        'stat -L -c %d:%i ~ "$(getent passwd root | cut -d: -f6)" /etc/passwd /run' | tr '\n' ' ')"
    done)sh";
  auto id = [](const std::string& path) {
    RunResult r = testing::Run({"stat", "-L", "-c", "%d:%i", path});
    return r.Stdout.substr(0, r.Stdout.find('\n'));
  };
  const std::string machineRoot = id("/root");
  const std::string machinePasswd = id("/etc/passwd");
  const std::string machineRun = id("/run");

  constexpr int kRounds = 3;
  int up = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir tmp;
    std::vector<std::string> argv{PrivateHome::Script(), tmp.Path() + "/private", "--", "/bin/bash", "-c", body,
                                  "_", Sandbox::Script(), tmp.Path() + "/sandbox"};
    argv.insert(argv.end(), hosts.begin(), hosts.end());
    RunOptions o;
    o.Timeout = std::chrono::minutes(5);
    RunResult r = testing::Run(argv, o);
    EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
    EXPECT_FALSE(fs::exists(tmp.Path() + "/sandbox")) << "torn down inside the namespace";
    if (r.ExitStatus != 0) continue;
    ++up;

    std::map<std::string, std::vector<std::string>> words;  // "caller", "own <host>", "seen <host>"
    for (std::size_t start = 0; start < r.Stdout.size();) {
      std::size_t end = r.Stdout.find('\n', start);
      std::istringstream line(r.Stdout.substr(start, end - start));
      std::string kind, host;
      line >> kind;
      if (kind != "caller") line >> host;
      for (std::string w; line >> w;) words[kind + (host.empty() ? "" : " " + host)].push_back(w);
      start = end == std::string::npos ? end : end + 1;
    }
    const std::vector<std::string> caller = words["caller"];
    ASSERT_EQ(caller.size(), 3u) << r.Stdout;  // root's home, /etc/passwd, /run
    std::set<std::string> runs;
    for (const auto& host : hosts) {
      const std::vector<std::string> own = words["own " + host];
      const std::vector<std::string> seen = words["seen " + host];  // ~, root's home, /etc/passwd, /run
      ASSERT_EQ(seen.size(), 4u) << host << "\n" << r.Stdout;
      for (int i : {0, 1}) {
        EXPECT_NE(seen[i], machineRoot) << host << ": the machine's /root is the host's home";
        EXPECT_NE(seen[i], caller[0]) << host << ": the caller's home is the host's home";
      }
      EXPECT_NE(seen[2], machinePasswd) << host << ": the machine's /etc/passwd";
      EXPECT_NE(seen[2], caller[1]) << host << ": the caller's /etc/passwd";
      EXPECT_NE(seen[3], machineRun) << host << ": the machine's /run";
      EXPECT_NE(seen[3], caller[2]) << host << ": the caller's /run";
      EXPECT_TRUE(runs.insert(seen[3]).second) << host << ": another host's /run";
      if (own.size() != 2) {
        ADD_FAILURE() << host << ": no home and user database of its own\n" << r.Stdout;
        continue;
      }
      EXPECT_EQ(seen[0], own[0]) << host << ": ~ is not the host's home";
      EXPECT_EQ(seen[1], own[0]) << host << ": root's home is not the host's";
      EXPECT_EQ(seen[2], own[1]) << host << ": the host's /etc/passwd is not its own";
    }
  }
  EXPECT_EQ(up, kRounds);
}

}  // namespace
}  // namespace orvel::testing
