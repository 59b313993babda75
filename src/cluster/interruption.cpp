/*
 * Ends the process groups of a run in two stages: the first signal sends SIGTERM and starts a
 * grace period, and SIGKILL follows when that expires or another signal comes. OnSignal only sets
 * the deadline, so KillIfDue has to be called repeatedly for the kill to happen. EndGroups does
 * this itself while it waits for the groups to empty, then reaps their leaders. The functions
 * share the signal, deadline and killed state without a lock.
 */
#include "cluster/interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace orvel::cluster {

// The span does not own the groups, so they must outlive this object. A negative abandonFd means
// that nobody is notified of the kill.
Interruption::Interruption(std::span<ChildGroup> groups, int abandonFd, std::chrono::milliseconds grace)
    : groups_(groups), abandonFd_(abandonFd), grace_(grace) {}

// With a grace of 5 s, a signal at 0 s sets the kill for 5 s; a second at 2 s moves it to 2 s. The
// first signal's number is kept.
void Interruption::OnSignal(int sig) {
  if (signal_ == 0) {
    signal_ = sig;
    for (ChildGroup& group : groups_) group.Interrupt(SIGTERM);
    killAt_ = Clock::now() + grace_;
  } else if (!killed_) {
    killAt_ = Clock::now();
  }
}

void Interruption::KillIfDue() {
  if (signal_ == 0 || killed_ || Clock::now() < killAt_) return;
  killed_ = true;
  for (ChildGroup& group : groups_) group.Interrupt(SIGKILL);
  if (abandonFd_ >= 0) {
    const std::uint64_t one = 1;
    while (::write(abandonFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void Interruption::EndGroups(CompletionQueue& queue, std::vector<pid_t>& held) {
  held.clear();
  for (const ChildGroup& group : groups_) {
    // Never grows the vector: the caller's reserved capacity limits how many groups are waited
    // for. Leaders beyond it are still reaped below.
    if (held.size() == held.capacity()) break;
    if (const pid_t leader = group.HeldLeader()) held.push_back(leader);
  }
  constexpr auto kScanPeriod = std::chrono::milliseconds(50);
  // A killed process may take a moment to leave; bounded, so that one that
  // cannot (stuck in the kernel) does not keep the tool.
  constexpr auto kAfterKill = std::chrono::seconds(2);
  Clock::time_point giveUp = Clock::time_point::max();
  while (AnyGroupMemberAlive(held)) {
    if (killed_) {
      if (giveUp == Clock::time_point::max()) giveUp = Clock::now() + kAfterKill;
      if (Clock::now() >= giveUp) break;
    }
    // After the kill killAt_ lies in the past, and waking by it would make this loop spin.
    const Clock::time_point wake = killed_ ? Clock::now() + kScanPeriod : std::min(Clock::now() + kScanPeriod, killAt_);
    const CompletionQueue::Taken taken = queue.TakeUntil(wake);
    if (taken.Signal != 0) OnSignal(taken.Signal);
    KillIfDue();
  }
  // Reaping comes last because an unreaped leader keeps its pid, and so the group's id, from being
  // reused during the scans.
  for (ChildGroup& group : groups_) group.ReapHeldLeader();
}

bool AnyGroupMemberAlive(const std::vector<pid_t>& groups) {
  if (groups.empty()) return false;
  DIR* dir = ::opendir("/proc");
  // Unknown counts as alive, so the caller keeps waiting up to its own limit.
  if (dir == nullptr) return true;
  bool alive = false;
  char path[300];
  char buf[512];
  while (!alive) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, ")" too.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    // Zombies are skipped, or an ended but unreaped leader would make its own group look alive.
    if (state == 'Z' || state == 'X') continue;
    for (pid_t group : groups) {
      if (pgrp == group) alive = true;
    }
  }
  ::closedir(dir);
  return alive;
}

}  // namespace orvel::cluster
