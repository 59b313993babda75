// A throwaway operating-system user for end-to-end tests that must run the
// binary as somebody other than root: made with useradd (no home directory
// is created; its user-database home is the path given), and removed with
// userdel when the object goes, on every path.
//
// Root only. Several tests may make users at the same time: names are unique
// (prefix, process id, a counter and a random part), and useradd and userdel
// are retried while another one holds the user database's lock. Users left
// behind by a test process that was killed are swept away by the next one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orvel::testing {

class ThrowawayUser {
 public:
  // Throws std::runtime_error when the user cannot be made.
  explicit ThrowawayUser(const std::string& home);
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  const std::string& Name() const { return name_; }
  uid_t Uid() const { return uid_; }
  gid_t Gid() const { return gid_; }
  const std::string& Home() const { return home_; }

  // `argv` run as this user (real and effective ids, no supplementary
  // groups); the environment is left as the caller sets it.
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;

  // The prefix of every name this helper makes.
  static constexpr const char* kPrefix = "orvt_";

 private:
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace orvel::testing
