#include "support/throwaway_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/private_home.h"

namespace orvel::testing {
namespace {

// Ids far above those of real users and of the ranges that tools hand out
// by default, below 2^31 for the tools that keep an id in an int. Each
// process has kPerProcess ids of its own (a process id is below 2^22), so
// tests running side by side never share one.
constexpr uid_t kIdBase = uid_t{1} << 30;
constexpr unsigned kPerProcess = 64;

bool UserIdTaken(uid_t id) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwuid_r(id, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

bool GroupIdTaken(gid_t id) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  return ::getgrgid_r(id, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// ---- users left by the useradd-based helper of earlier versions --------------

// useradd and userdel give up at once when another one holds the lock on
// the user database; they say so, and a later try succeeds.
bool LockBusy(const RunResult& r) {
  return r.Stderr.find("try again later") != std::string::npos || r.Stderr.find("cannot lock") != std::string::npos;
}

void DeleteUser(const std::string& name) {
  std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 200; ++attempt) {
    RunResult r = Run({"userdel", name});
    // 6: no such user.
    if (r.ExitStatus == 0 || r.ExitStatus == 6 || !LockBusy(r)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
  }
}

// Their names were <prefix><pid>_<counter>_<random>; a user whose process
// is gone was left by a test that was killed. A machine that never ran
// them has none, and then nothing here rewrites /etc/passwd.
void SweepLeftovers() {
  std::ifstream passwd("/etc/passwd");
  std::vector<std::string> stale;
  for (std::string line; std::getline(passwd, line);) {
    std::string name = line.substr(0, line.find(':'));
    if (!name.starts_with(ThrowawayUser::kPrefix)) continue;
    std::string rest = name.substr(std::string(ThrowawayUser::kPrefix).size());
    pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  for (const auto& name : stale) DeleteUser(name);
}

}  // namespace

ThrowawayUser::ThrowawayUser(const std::string& home) : home_(home) {
  if (::geteuid() != 0) throw std::runtime_error("ThrowawayUser needs root");
  if (!home_.starts_with("/") || home_.find_first_of(":\n") != std::string::npos) {
    throw std::runtime_error("a home that cannot go into /etc/passwd: " + home_);
  }
  static std::once_flag swept;
  std::call_once(swept, SweepLeftovers);

  static std::atomic<unsigned> counter{0};
  const auto pid = static_cast<uid_t>(::getpid());
  for (unsigned attempt = 0; attempt < kPerProcess && name_.empty(); ++attempt) {
    const unsigned n = counter++ % kPerProcess;
    const uid_t id = kIdBase + pid * kPerProcess + n;
    if (UserIdTaken(id) || GroupIdTaken(id)) continue;
    name_ = std::string(kPrefix) + std::to_string(pid) + "_" + std::to_string(n);
    uid_ = id;
    gid_ = id;
  }
  if (name_.empty()) throw std::runtime_error("no free user id for a throwaway user");
}

std::vector<std::string> ThrowawayUser::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {PrivateHome::Script(), dir_.Path(), "--user",
                                  name_ + ":" + std::to_string(uid_) + ":" + std::to_string(gid_) + ":" + home_, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace orvel::testing
