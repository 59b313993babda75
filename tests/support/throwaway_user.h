// A throwaway operating-system user for end-to-end tests that must run the
// binary as somebody other than root. The user exists only in the private
// user database of the runs made through Command() (tests/fixtures/
// private-home with --user): a passwd entry with the home directory given and
// a group of its own, under ids that no real user or group has. No useradd,
// no userdel: the machine's /etc/passwd is never rewritten, so nothing is
// left in it when a test is killed, and no other test's private user
// database is disturbed.
//
// Root only. Several tests may make users at the same time: names and ids
// are unique among the live processes (they hold the process id). The files
// the user must own are the caller's to chown to Uid() and Gid(). Users left
// in /etc/passwd by older versions of this helper (which used useradd) whose
// process is gone are swept away by the first user a process makes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace orvel::testing {

class ThrowawayUser {
 public:
  // Throws std::runtime_error when the user cannot be made.
  explicit ThrowawayUser(const std::string& home);
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::string& Home() const { return home_; }

  // `argv` run as this user (real and effective ids, no supplementary
  // groups) in a user database that holds it, with Home() as its home; the
  // environment is left as the caller sets it, and the process started for
  // it becomes `argv` itself (the same process id).
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;

  // The prefix of every name this helper makes (and made with useradd).
  static constexpr const char* kPrefix = "orvt_";

 private:
  TempDir dir_;  // the private user database's files
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace orvel::testing
