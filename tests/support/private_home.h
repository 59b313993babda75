// Running the built binary as the current user without touching that
// user's files. The tool writes its daily log under the home directory that
// the user database gives (not under $HOME), so a test that runs it as
// itself would append to the real ~/mzAdminLogs. Through PrivateHome each
// run sees a user database in which the current user's home is a fresh
// temporary directory (tests/fixtures/private-home: a private mount
// namespace with an overlay over /etc whose passwd is a copy, which no
// useradd or userdel elsewhere can undo); the user, the environment and every
// other file stay as they are. The directory goes with the object.
//
// Needs root, or user namespaces. Tests start with
// ORVEL_SKIP_UNLESS_PRIVATE_HOME(): without root it skips them where no
// private home can be given (they would otherwise write the real log); as
// root, where it always works, a failure to give one fails the test.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvel::testing {

class PrivateHome {
 public:
  // Why no private home can be given here, or nothing when it can. Checked
  // once per process, by looking the user up through one.
  static std::optional<std::string> Unavailable();
  // Whether a test that needs a private home may be skipped when there is
  // none: only without root, where user namespaces may be turned off. As
  // root the mechanism is always there, so its failure is a fault to show.
  static bool MaySkip();
  // The script behind it.
  static std::string Script();

  // Makes the (empty) home directory; throws std::runtime_error when it
  // cannot.
  PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  // The home directory that the runs see, at the same path from here, so a
  // test can prepare it or look into it.
  const std::string& Home() const { return home_; }
  // The tool's log file of the day of `t` under Home().
  std::string LogFile(std::time_t t = std::time(nullptr)) const;

  // `argv` wrapped so that it runs with Home() as its user's home; the
  // process started for it becomes `argv` itself (the same process id).
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;
  RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) const;

 private:
  TempDir dir_;
  std::string home_;
};

}  // namespace orvel::testing

#define ORVEL_SKIP_UNLESS_PRIVATE_HOME()                                                                          \
  do {                                                                                                            \
    if (auto orvel_private_home_why = ::orvel::testing::PrivateHome::Unavailable()) {                             \
      if (::orvel::testing::PrivateHome::MaySkip())                                                               \
        GTEST_SKIP() << "cannot keep the tool's log away from the real user's home: " << *orvel_private_home_why; \
      GTEST_FAIL() << "no private home for the tool's log, as root: " << *orvel_private_home_why;                 \
    }                                                                                                             \
  } while (0)
