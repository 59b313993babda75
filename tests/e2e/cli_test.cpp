// The front door of the built binary: help, usage, version and parser error
// texts byte for byte, the stream each goes to, the exit status, and the
// day's log file that every invocation leaves in place.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/private_home.h"
#include "support/run.h"

namespace orvel::testing {
namespace {

// The two lines every usage text starts with.
const std::string kUsage =
    "Usage: orvel cluster <command>\n"
    "       orvel cluster {-h | --help}\n";

// These strings are built at program start from kUsage and from each other, in order of
// definition, so each must stay below the ones it uses and above kCases, which copies them. This
// one doubles as the usage text after a bad flag at the root.
const std::string kRootHelp = kUsage +
                              "\n"
                              "List of Commands:\n"
                              "  cluster     Perform <command> on each segment host in the cluster\n"
                              "\n"
                              "Flags:\n"
                              "  -h, --help      help for orvel\n"
                              "  -v, --version   show the version of ORVEL server\n"
                              "\n"
                              "Use \"orvel [command] --help\" for more information about a command.\n"
                              "\n";

// Kept apart from the description line because a flag error on cluster prints this part alone,
// while help prints both.
const std::string kClusterUsage =
    kUsage +
    "\n"
    "List of Commands:\n"
    "  init        Initialize the ORVEL server instance and install ORVEL extension under $MZHOME on master, "
    "standby master, and all segment hosts. Use --skip-register to skip ORVEL extension installation\n"
    "  register    Install ORVEL extension under $MZHOME on all segment hosts\n"
    "  reset       Reset ORVEL (undo initialization) on all segment hosts\n"
    "  restart     Restart the ORVEL server on all segment hosts\n"
    "  start       Start the ORVEL server instances on all segment hosts\n"
    "  status      Get status of ORVEL servers on all segment hosts\n"
    "  stop        Stop the ORVEL server instances on all segment hosts\n"
    "  sync        Sync ORVEL configs from master to standby master and all segment hosts. Use --delete to delete "
    "extraneous remote files\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for cluster\n"
    "\n"
    "Use \"orvel cluster [command] --help\" for more information about a command.\n"
    "\n";

// Also the expected output of a bare "cluster" and of "cluster" followed by an unknown word, both
// with status 0.
const std::string kClusterHelp = "Perform <command> on each segment host in the cluster\n\n" + kClusterUsage;

// Descriptions line up three spaces after the longest flag, so the -h line here is padded further
// than in commands that have no other flag. A longer flag would shift every line of the block.
const std::string kInitUsage = kUsage +
                               "\n"
                               "Flags:\n"
                               "  -h, --help            help for init\n"
                               "  -s, --skip-register   skips ORVEL extension installation during the ORVEL "
                               "initialization process\n"
                               "\n";
const std::string kInitHelp =
    "Initialize the ORVEL server instance and install ORVEL extension under $MZHOME on master, standby master, and "
    "all segment hosts. Use --skip-register to skip ORVEL extension installation\n\n" +
    kInitUsage;

// Used twice: inside the sync help, and after the error for a bad --delete value.
const std::string kSyncUsage = kUsage +
                               "\n"
                               "Flags:\n"
                               "  -d, --delete   delete extraneous files on remote host\n"
                               "  -h, --help     help for sync\n"
                               "\n";
const std::string kSyncHelp =
    "Sync ORVEL configs from master to standby master and all segment hosts. Use --delete to delete extraneous "
    "remote files\n\n" +
    kSyncUsage;

// Separate from the help because several flag-error cases on start expect it without the
// description.
const std::string kStartUsage = kUsage +
                                "\n"
                                "Flags:\n"
                                "  -h, --help   help for start\n"
                                "\n";
const std::string kStartHelp = "Start the ORVEL server instances on all segment hosts\n\n" + kStartUsage;

// This help and the four below are written in one piece, as no case expects their usage part
// alone.
const std::string kStopHelp = "Stop the ORVEL server instances on all segment hosts\n\n" + kUsage +
                              "\n"
                              "Flags:\n"
                              "  -h, --help   help for stop\n"
                              "\n";
const std::string kStatusHelp = "Get status of ORVEL servers on all segment hosts\n\n" + kUsage +
                                "\n"
                                "Flags:\n"
                                "  -h, --help   help for status\n"
                                "\n";
const std::string kResetHelp = "Reset ORVEL (undo initialization) on all segment hosts\n\n" + kUsage +
                               "\n"
                               "Flags:\n"
                               "  -h, --help   help for reset\n"
                               "\n";
const std::string kRegisterHelp = "Install ORVEL extension under $MZHOME on all segment hosts\n\n" + kUsage +
                                  "\n"
                                  "Flags:\n"
                                  "  -h, --help   help for register\n"
                                  "\n";
const std::string kRestartHelp = "Restart the ORVEL server on all segment hosts\n\n" + kUsage +
                                 "\n"
                                 "Flags:\n"
                                 "  -h, --help   help for restart\n"
                                 "\n";

// Holds the version number literally, so it must change together with the one the binary prints.
const std::string kVersionLine = "ORVEL version 5.16.0\n";

// quotedWord comes with its quotes and escapes already in place, so a case spells out exactly what
// must be printed: the argument a"b, tab, c is passed as "a\"b\tc". With suggestCluster the hint
// block goes between the error and the closing line, as for "Cluster" and "clu" but not for
// "frobnicate".
std::string UnknownCommand(const std::string& quotedWord, bool suggestCluster) {
  std::string out = "Error: unknown command " + quotedWord + " for \"orvel\"\n";
  if (suggestCluster) out += "\nDid you mean this?\n\tcluster\n\n";
  return out + "Run 'orvel --help' for usage.\n";
}

// The usage texts already end in an empty line, and the newline added here makes a second one.
// Dropping either breaks the byte-for-byte comparison.
std::string FlagError(const std::string& message, const std::string& usage) {
  return "Error: " + message + "\n" + usage + "\n";
}

// The table fills this by position, so the order of the fields matters. An empty Stdout or Stderr
// is an expectation too: that stream must stay silent.
struct CliCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters and
  // digits.
  const char* Name;
  // The words after the program name; RunOrvel puts the binary in front.
  std::vector<std::string> Args;
  std::string Stdout;
  std::string Stderr;
  int Status;
};

// Test listings name a case by its name, not by a dump of its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.Name; }

// Help, version and no-help cases end with status 0, errors with 1 and their text on standard
// error. Some pairs show one rule from both sides: "-sh" is help for init, which has an -s flag,
// but fails on the 's' for start, which has none. A subcommand without a help flag or an error,
// which would really run, is left to CliRunTest.
const CliCase kCases[] = {
    {"RootNoArgs", {}, kRootHelp, "", 0},
    {"RootShortHelp", {"-h"}, kRootHelp, "", 0},
    {"RootLongHelp", {"--help"}, kRootHelp, "", 0},
    {"ShortVersion", {"-v"}, kVersionLine, "", 0},
    {"LongVersion", {"--version"}, kVersionLine, "", 0},

    {"Cluster", {"cluster"}, kClusterHelp, "", 0},
    {"ClusterLongHelp", {"cluster", "--help"}, kClusterHelp, "", 0},
    {"ClusterShortHelp", {"cluster", "-h"}, kClusterHelp, "", 0},
    {"ClusterUnknownWordIsIgnored", {"cluster", "bogus"}, kClusterHelp, "", 0},

    {"InitHelp", {"cluster", "init", "--help"}, kInitHelp, "", 0},
    {"InitCombinedLettersHelp", {"cluster", "init", "-sh"}, kInitHelp, "", 0},
    {"StartHelp", {"cluster", "start", "--help"}, kStartHelp, "", 0},
    {"StartHelpWithExtraWords", {"cluster", "start", "now", "-h"}, kStartHelp, "", 0},
    {"StopHelp", {"cluster", "stop", "--help"}, kStopHelp, "", 0},
    {"StatusHelp", {"cluster", "status", "-h"}, kStatusHelp, "", 0},
    {"SyncHelp", {"cluster", "sync", "--help"}, kSyncHelp, "", 0},
    {"ResetHelp", {"cluster", "reset", "--help"}, kResetHelp, "", 0},
    {"RegisterHelp", {"cluster", "register", "--help"}, kRegisterHelp, "", 0},
    {"RestartHelp", {"cluster", "restart", "--help"}, kRestartHelp, "", 0},

    {"UnknownCapitalisedCluster", {"Cluster"}, "", UnknownCommand("\"Cluster\"", true), 1},
    {"UnknownPrefixOfCluster", {"clu"}, "", UnknownCommand("\"clu\"", true), 1},
    {"UnknownTypo", {"frobnicate"}, "", UnknownCommand("\"frobnicate\"", false), 1},
    {"UnknownHelpWord", {"help"}, "", UnknownCommand("\"help\"", false), 1},
    {"UnknownSubcommandAtRoot", {"start"}, "", UnknownCommand("\"start\"", false), 1},
    {"UnknownWordIsQuoted", {"a\"b\tc"}, "", UnknownCommand("\"a\\\"b\\tc\"", false), 1},

    {"FlagOfAnotherCommand", {"cluster", "start", "--delete"}, "", FlagError("unknown flag: --delete", kStartUsage), 1},
    {"VersionOnlyOnRoot", {"cluster", "--version"}, "", FlagError("unknown flag: --version", kClusterUsage), 1},
    {"BadBooleanValue",
     {"cluster", "sync", "--delete=maybe"},
     "",
     FlagError("invalid argument \"maybe\" for \"-d, --delete\" flag: parsing \"maybe\": invalid syntax", kSyncUsage),
     1},
    {"ThreeDashes", {"cluster", "start", "---x"}, "", FlagError("bad flag syntax: ---x", kStartUsage), 1},
    {"UnknownLetterInGroup",
     {"cluster", "start", "-sh"},
     "",
     FlagError("unknown shorthand flag: 's' in -sh", kStartUsage),
     1},
    {"UnknownRootFlag", {"--bogus=1"}, "", FlagError("unknown flag: --bogus", kRootHelp), 1},

    {"NoHelp", {"no-help"}, "", "", 0},
    {"NoHelpWithMoreWords", {"no-help", "extra", "--bogus"}, "", "", 0},
};

// False for any failure of stat, not just a missing path, and true for directories as well as
// files.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A loopback TCP port that is bound but not listening: a connection to it
// is refused for as long as the socket is open.
class ClosedPort {
 public:
  // The port in the zeroed address is 0, which makes bind pick a free one; getsockname then reads
  // back which. On failure the test is marked failed but goes on, with port_ still 0.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the size of the buffer and comes back as the size of the address, so it must be
    // set before getsockname.
    socklen_t len = sizeof addr;
    // The order matters: each call runs only if the one before it succeeded, and getsockname has
    // no port to report until bind is done.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot reserve a loopback port";
      return;
    }
    // The address holds the port in network byte order. Without the conversion, 5432 (0x1538)
    // would read as 14357 (0x3815) on a little-endian machine.
    port_ = ntohs(addr.sin_port);
  }
  // Also covers a socket that was created but could not be bound. From here on another process may
  // take the port.
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Any database the binary might try is a refused loopback port, and $HOME
// points away from the home directory of the user database (where the log
// file must still land: a private one, so the real user's log is left
// alone).
RunOptions Isolated(const ClosedPort& closed, const TempDir& fakeHome) {
  // Only the port number and the path are copied into the options, so both arguments must outlive
  // the runs that use them: a released port could be taken by a real server, and the directory is
  // inspected after the run.
  RunOptions options;
  // A numeric address needs no name lookup, and it keeps a PostgreSQL client on TCP instead of a
  // Unix socket.
  options.Env["PGHOST"] = "127.0.0.1";
  options.Env["PGPORT"] = std::to_string(closed.Port());
  options.Env["PGUSER"] = "orvel_test";
  options.Env["HOME"] = fakeHome.Path();
  return options;
}

RunResult RunOrvel(const PrivateHome& home, const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv = {ORVEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return home.Run(argv, options);
}

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, WritesExactTextsAndStatus) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  const CliCase& c = GetParam();
  ClosedPort closed;
  TempDir fakeHome;
  PrivateHome home;
  RunOptions options = Isolated(closed, fakeHome);

  // Read before the run so that, with the second reading afterwards, both possible days are
  // covered: a run from 23:59:59 to 00:00:01 may log under either date.
  const std::time_t before = std::time(nullptr);
  RunResult r = RunOrvel(home, c.Args, options);

  // After a timeout the texts and the status say nothing about the command, so the test stops
  // here.
  ASSERT_FALSE(r.TimedOut);
  // A death by signal is checked on its own, so that a crash is not taken for an ordinary exit.
  EXPECT_EQ(r.Signal, 0);
  EXPECT_EQ(r.Stdout, c.Stdout);
  EXPECT_EQ(r.Stderr, c.Stderr);
  EXPECT_EQ(r.ExitStatus, c.Status);

  // Every invocation, help and errors included, leaves the day's log file
  // under the home of the user database. The day may have turned during the
  // run; then the new day's file counts.
  EXPECT_TRUE(Exists(home.LogFile(before)) || Exists(home.LogFile(std::time(nullptr))))
      << home.LogFile(before) << " is missing";
  // The directory would appear here if the binary took its log location from $HOME.
  EXPECT_FALSE(Exists(fakeHome.Path() + "/mzAdminLogs")) << "logged under $HOME";
}

// Words after a subcommand have no effect on its run, whatever the run
// does (here it cannot reach a database, so it fails).
TEST(CliRunTest, ExtraWordsRunLikeThePlainCommand) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  ClosedPort closed;
  TempDir fakeHome;
  PrivateHome home;
  RunOptions options = Isolated(closed, fakeHome);
  // Both runs share one port, one home and one set of options, so an error text that mentions any
  // of these still compares equal.
  RunResult plain = RunOrvel(home, {"cluster", "start"}, options);
  RunResult extra = RunOrvel(home, {"cluster", "start", "now"}, options);
  ASSERT_FALSE(plain.TimedOut);
  ASSERT_FALSE(extra.TimedOut);
  EXPECT_EQ(plain.ExitStatus, 1);
  // The wording of the failure is left open, but it must exist; otherwise the comparisons below
  // could pass on two silent runs.
  EXPECT_FALSE(plain.Stderr.empty());
  EXPECT_EQ(extra.ExitStatus, plain.ExitStatus);
  EXPECT_EQ(extra.Stdout, plain.Stdout);
  EXPECT_EQ(extra.Stderr, plain.Stderr);
}

// The last argument names each test after its case, giving
// Invocations/CliTest.WritesExactTextsAndStatus/RootNoArgs, where the default would be a bare
// index that shifts when a row is inserted.
INSTANTIATE_TEST_SUITE_P(Invocations, CliTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace orvel::testing
