// The private user databases that keep test runs away from the real user's
// files (tests/fixtures/private-home, through PrivateHome and ThrowawayUser):
// what a run sees, that nothing else changes, that a bad request runs
// nothing, and that useradd and userdel running meanwhile cannot put the
// real database back under a run. Root only (mount namespaces, useradd),
// skipped otherwise, but for what a private home shows, which also runs
// where user namespaces give one. The real /etc is never written: useradd
// and userdel run in a mount namespace of the test's own whose /etc is a
// scratch copy.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/private_home.h"
#include "support/run.h"
#include "support/throwaway_user.h"

namespace orvel::testing {
namespace {

std::vector<std::string> Fields(const std::string& entry) {
  std::vector<std::string> fields;
  std::istringstream in(entry);
  for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
  return fields;
}

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: mount namespaces, users of the test's own"

// ---- concurrent useradd and userdel --------------------------------------------

// Runs in a mount namespace of its own: $1 a directory, $2 the number of
// rounds, $3 the user the checker looks up, then the checker's command. /etc
// becomes a scratch copy, so that useradd and userdel rewrite that copy (by
// renaming a new passwd over the old one, as they do on the real one) and
// never the machine's. The checker is started once, and asked before, and
// after each of, a useradd and a userdel of a user of the round: it answers
// with the home that the user database then gives.
constexpr const char* kRenameRounds = R"script(set -euo pipefail
w=$1 rounds=$2 probe=$3
shift 3
mkdir "$w/etc"
mount -t tmpfs -o mode=0755 scratch-etc "$w/etc"
# Sandboxes of other tests come and go under /etc/netns meanwhile; nothing
# here needs them.
shopt -s nullglob dotglob
for f in /etc/*; do
  [ "$f" = /etc/netns ] || cp -a "$f" "$w/etc/"
done
touch "$w/etc/.orvel-scratch"
mount --bind "$w/etc" /etc
[ -e /etc/.orvel-scratch ] || { echo "the scratch /etc is not in place" >&2; exit 1; }
coproc CHECK { "$@" sh -c 'while read -r what; do echo "$what $(getent passwd "$0" | cut -d: -f6)"; done' "$probe"; }
ask() {
  echo "$1" >&"${CHECK[1]}"
  IFS= read -r -t 60 answer <&"${CHECK[0]}" || { echo "no answer from the checker to $1" >&2; exit 1; }
  echo "$answer"
}
for ((r = 1; r <= rounds; r++)); do
  ask "$r:before"
  useradd -l -M -N -d /nonexistent -s /usr/sbin/nologin "orvel_race_$r"
  ask "$r:added"
  userdel "orvel_race_$r"
  ask "$r:removed"
done
)script";

struct RenameCase {
  const char* name;
  bool throwawayUser;  // the checker runs as a ThrowawayUser, or with a PrivateHome
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class RenamesOfPasswd : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenamesOfPasswd, ByUseraddAndUserdelLeaveARunningCommandItsPrivateHome) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  PrivateHome home;
  const std::string userHome = dir.Path() + "/user-home";
  ASSERT_EQ(::mkdir(userHome.c_str(), 0755), 0);
  ThrowawayUser user(userHome);

  const bool asUser = GetParam().throwawayUser;
  const std::string probe = asUser ? user.Name() : std::to_string(::getuid());
  const std::string expected = asUser ? user.Home() : home.Home();
  // Everything before the checker's own words.
  std::vector<std::string> wrapper = asUser ? user.Command({}) : home.Command({});
  constexpr int kRounds = 4;
  std::vector<std::string> argv = {
      "unshare", "--mount",  "--propagation",         "private", "--", "bash", "-c", kRenameRounds,
      "bash",    dir.Path(), std::to_string(kRounds), probe};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  RunOptions options;
  options.Timeout = std::chrono::milliseconds(300000);
  RunResult r = orvel::testing::Run(argv, options);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;

  std::string want;
  for (int round = 1; round <= kRounds; ++round) {
    for (const char* step : {"before", "added", "removed"}) {
      want += std::to_string(round) + ":" + step + " " + expected + "\n";
    }
  }
  EXPECT_EQ(r.Stdout, want) << r.Stderr;
  // The renames happened in the scratch copy only.
  EXPECT_EQ(::getpwnam("orvel_race_1"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Checker, RenamesOfPasswd,
                         ::testing::Values(RenameCase{"PrivateHome", false}, RenameCase{"ThrowawayUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what a run sees --------------------------------------------------------------

// The whole database as a run sees it is the real one with one home
// changed; the working directory and the environment stay.
TEST(PrivateUserDatabase, APrivateHomeChangesTheCurrentUsersHomeAndNothingElse) {
  ORVEL_SKIP_UNLESS_PRIVATE_HOME();
  PrivateHome home;
  RunOptions options;
  options.WorkDir = home.Home();
  options.Env["ORVEL_PRIVATE_HOME_TEST"] = "kept";
  RunResult inside =
      home.Run({"sh", "-c", "pwd; echo \"$ORVEL_PRIVATE_HOME_TEST\"; id -u; getent passwd; getent group"}, options);
  ASSERT_EQ(inside.ExitStatus, 0) << inside.Stderr;
  RunResult outside = orvel::testing::Run({"sh", "-c", "getent passwd; getent group"});
  ASSERT_EQ(outside.ExitStatus, 0) << outside.Stderr;

  std::vector<std::string> want = {home.Home(), "kept", std::to_string(::getuid())};
  bool changed = false;
  for (const std::string& line : Lines(outside.Stdout)) {
    std::vector<std::string> f = Fields(line);
    if (!changed && f.size() == 7 && f[2] == std::to_string(::getuid())) {
      f[5] = home.Home();
      changed = true;
      std::string entry = f[0];
      for (std::size_t i = 1; i < f.size(); ++i) entry += ":" + f[i];
      want.push_back(entry);
    } else {
      want.push_back(line);
    }
  }
  EXPECT_TRUE(changed) << outside.Stdout;
  EXPECT_EQ(Lines(inside.Stdout), want);
}

TEST(PrivateUserDatabase, AThrowawayUserIsKnownOnlyToItsRunsAndRunsWithItsOwnIds) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  ThrowawayUser user(dir.Path() + "/home");
  ThrowawayUser other(dir.Path() + "/other");
  EXPECT_NE(user.Uid(), other.Uid());
  EXPECT_NE(user.Name(), other.Name());
  for (uid_t id : {user.Uid(), other.Uid()}) EXPECT_EQ(::getpwuid(id), nullptr) << id;

  RunResult r = orvel::testing::Run(user.Command({"sh", "-c",
                                                  "id -u; id -g; id -G; getent passwd \"$0\"; getent group \"$0\"; "
                                                  "getent passwd \"$1\" || echo no other",
                                                  user.Name(), other.Name()}));
  ASSERT_EQ(r.ExitStatus, 0) << r.Stderr;
  const std::string uid = std::to_string(user.Uid()), gid = std::to_string(user.Gid());
  EXPECT_EQ(Lines(r.Stdout), (std::vector<std::string>{
                                 uid,
                                 gid,
                                 gid,
                                 user.Name() + ":x:" + uid + ":" + gid + ":orvel test user:" + user.Home() + ":/bin/sh",
                                 user.Name() + ":x:" + gid + ":",
                                 "no other",
                             }));
}

// A container's /etc/hosts or /etc/resolv.conf is a mount beneath /etc; the
// overlay alone would hide it behind the file under it.
TEST(PrivateUserDatabase, MountsBeneathEtcStayInSight) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  PrivateHome home;
  WriteFileOrDie(dir.Path() + "/hostname", "mounted-over\n");
  const std::string mountOver = "mount --bind \"$0\" /etc/hostname && exec \"$@\"";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation",         "private", "--", "sh",
                                   "-c",      mountOver, dir.Path() + "/hostname"};
  for (const std::string& word : home.Command(
           {"sh", "-c", "cat /etc/hostname; getent passwd \"$0\" | cut -d: -f6", std::to_string(::getuid())})) {
    argv.push_back(word);
  }
  RunResult r = orvel::testing::Run(argv);
  EXPECT_EQ(r.ExitStatus, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "mounted-over\n" + home.Home() + "\n");
}

// ---- requests that cannot be met run nothing ------------------------------------

struct RefusalCase {
  const char* name;
  std::vector<std::string> before;  // the words between the script and "--"; "DIR" is a fresh directory
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, ExitWith125AndRunNothing) {
  SKIP_UNLESS_ROOT();
  TempDir dir;
  const std::string marker = dir.Path() + "/ran";
  std::vector<std::string> argv = {PrivateHome::Script()};
  for (const std::string& word : GetParam().before) argv.push_back(word == "DIR" ? dir.Path() + "/db" : word);
  for (const char* word : {"--", "touch"}) argv.push_back(word);
  argv.push_back(marker);
  RunResult r = orvel::testing::Run(argv);
  EXPECT_EQ(r.ExitStatus, 125) << r.Stderr;
  EXPECT_TRUE(r.Stderr.starts_with("private-home: ")) << r.Stderr;
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    PrivateHomeScript, Refusals,
    ::testing::Values(RefusalCase{"RelativeDirectory", {"db"}}, RefusalCase{"ColonInTheDirectory", {"/tmp/a:b"}},
                      RefusalCase{"UserWithoutFields", {"DIR", "--user", "orvt_a"}},
                      RefusalCase{"UserWithAnExtraField", {"DIR", "--user", "orvt_a:1073741000:1073741000:/h:x"}},
                      RefusalCase{"UserNameWithASpace", {"DIR", "--user", "orvt a:1073741000:1073741000:/h"}},
                      RefusalCase{"UserIdZero", {"DIR", "--user", "orvt_a:0:1073741000:/h"}},
                      RefusalCase{"RelativeUserHome", {"DIR", "--user", "orvt_a:1073741000:1073741000:h"}},
                      RefusalCase{"ANameThatIsTaken", {"DIR", "--user", "root:1073741000:1073741000:/h"}},
                      RefusalCase{"AUserIdThatIsTaken", {"DIR", "--user", "orvt_a:1:1073741000:/h"}},
                      RefusalCase{"AGroupIdThatIsTaken", {"DIR", "--user", "orvt_a:1073741000:1:/h"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvel::testing
