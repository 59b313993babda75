#include "support/throwaway_user.h"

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

#include "support/run.h"

namespace orvel::testing {
namespace {

// useradd and userdel give up at once when another one holds the lock on
// the user database; they say so, and a later try succeeds.
bool LockBusy(const RunResult& r) {
  return r.Stderr.find("try again later") != std::string::npos || r.Stderr.find("cannot lock") != std::string::npos;
}

constexpr int kAttempts = 200;

void Pause(std::mt19937& rng) {
  std::uniform_int_distribution<int> ms(20, 120);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

std::mt19937& Rng() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// Removes `name`; true when it is gone (or was never there).
bool DeleteUser(const std::string& name) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    RunResult r = Run({"userdel", name});
    // 6: no such user.
    if (r.ExitStatus == 0 || r.ExitStatus == 6) return true;
    if (!LockBusy(r)) return false;
    Pause(Rng());
  }
  return false;
}

// Users of this helper whose process is gone: names are
// <prefix><pid>_<counter>_<random>.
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
  static std::atomic<int> counter{0};
  static std::once_flag swept;
  std::call_once(swept, SweepLeftovers);

  std::string lastError;
  for (int attempt = 0; attempt < kAttempts && name_.empty(); ++attempt) {
    std::uniform_int_distribution<int> part(0, 0xffff);
    std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                       std::to_string(part(Rng()));
    // -M: the home directory is the caller's business; -N: the default
    // group, so no group file entry needs making and removing.
    RunResult r = Run({"useradd", "-M", "-N", "-d", home_, "-s", "/bin/sh", name});
    if (r.ExitStatus == 0) {
      name_ = name;
      break;
    }
    lastError = r.Stderr;
    // 9: the name is taken; anything else but a busy lock is final.
    if (r.ExitStatus != 9 && !LockBusy(r)) break;
    Pause(Rng());
  }
  if (name_.empty()) throw std::runtime_error("useradd failed: " + lastError);

  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    DeleteUser(name_);
    throw std::runtime_error("new user " + name_ + " is not in the user database");
  }
  uid_ = pw.pw_uid;
  gid_ = pw.pw_gid;
}

ThrowawayUser::~ThrowawayUser() { DeleteUser(name_); }

std::vector<std::string> ThrowawayUser::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace orvel::testing
