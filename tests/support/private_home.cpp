/*
 * Wraps a command in the fixture script so that it runs with a temporary directory as the user's
 * home. Command builds the wrapped argument list and Run executes it; Unavailable uses the same
 * path for a trial lookup, so it tests the mechanism that the tests then rely on.
 */
#include "support/private_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace orvel::testing {

std::string PrivateHome::Script() { return std::string(ORVEL_FIXTURES_DIR) + "/private-home"; }

std::optional<std::string> PrivateHome::Unavailable() {
  // Set up by the first call and never freed, so later calls share one answer.
  static const std::optional<std::string>* const why = [] {
    try {
      PrivateHome probe;
      const std::string uid = std::to_string(::getuid());
      RunResult r = probe.Run({"getent", "passwd", uid});
      // name:password:uid:gid:gecos:home:shell
      std::vector<std::string> fields;
      std::istringstream entry(r.Stdout);
      for (std::string field; std::getline(entry, field, ':');) fields.push_back(field);
      // In u:x:1000:1000::/tmp/h:/bin/sh the home is field 5, counted from 0; the empty gecos
      // still counts as a field, and getent's newline stays on the shell.
      if (r.ExitStatus == 0 && fields.size() >= 6 && fields[5] == probe.Home()) {
        return new std::optional<std::string>();
      }
      return new std::optional<std::string>("user " + uid + " is not given the private home (status " +
                                            std::to_string(r.ExitStatus) + "): " + r.Stdout + r.Stderr);
    } catch (const std::exception& e) {
      return new std::optional<std::string>(e.what());
    }
  }();
  return *why;
}

bool PrivateHome::MaySkip() { return ::geteuid() != 0; }

PrivateHome::PrivateHome() : home_(dir_.Path() + "/home") {
  if (::mkdir(home_.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + home_);
}

std::string PrivateHome::LogFile(std::time_t t) const { return DayLogFile(home_, t); }

std::vector<std::string> PrivateHome::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {Script(), dir_.Path(), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult PrivateHome::Run(const std::vector<std::string>& argv, const RunOptions& options) const {
  // Qualified, because a plain Run would find this method and call itself without end.
  return testing::Run(Command(argv), options);
}

}  // namespace orvel::testing
