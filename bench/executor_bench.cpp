// Wall time, CPU time and peak memory of MZDBExecutor::ExecuteClusterCommand
// over N local commands. Each configuration runs in a fresh process of its
// own, so that its peak resident size is not inherited from an earlier one.
//
//   executor_bench                 all configurations, one line each
//   executor_bench <N> <command>   one configuration: "sleep" (sleep 0.5),
//                                  "true", or "write" (100 KiB on standard
//                                  output, kept by the run)
//   executor_bench <N> spread      when the N commands start (each records
//                                  its start: executor_start_child)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/executor.h"
#include "cluster/shell_command.h"

extern char** environ;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

// The start spread of N commands: each records the moment it starts, and
// the figures are ms after the moment just before the run began.
int RunSpread(int n, const std::string& self) {
  using orvel::cluster::ShellCommand;
  const std::string dir = self.substr(0, self.rfind('/'));
  const std::string log = "/tmp/executor_bench_starts." + std::to_string(::getpid());
  ::unlink(log.c_str());
  ::setenv("BENCH_START_LOG", log.c_str(), 1);
  std::vector<ShellCommand> list;
  list.reserve(n);
  for (int i = 0; i < n; ++i) {
    list.push_back(orvel::cluster::NewShellCommand(orvel::cluster::ON_HOSTS, -2, "", {dir + "/executor_start_child"}));
  }
  timespec t0{};
  clock_gettime(CLOCK_REALTIME, &t0);
  const long long begin = static_cast<long long>(t0.tv_sec) * 1000000000LL + t0.tv_nsec;
  orvel::cluster::MZDBExecutor executor;
  orvel::cluster::RemoteOutput out = executor.ExecuteClusterCommand(orvel::cluster::ON_HOSTS, list);
  timespec t1{};
  clock_gettime(CLOCK_REALTIME, &t1);
  const long long end = static_cast<long long>(t1.tv_sec) * 1000000000LL + t1.tv_nsec;
  std::ifstream in(log);
  long long first = -1, last = -1, started = 0;
  for (long long t; in >> t; ++started) {
    if (first < 0 || t < first) first = t;
    if (t > last) last = t;
  }
  ::unlink(log.c_str());
  std::printf("%6d  %-10s first %8.1f ms  last %8.1f ms  end %8.1f ms  started %lld  errors %lld\n", n, "spread",
              (first - begin) / 1e6, (last - begin) / 1e6, (end - begin) / 1e6, started,
              static_cast<long long>(out.NumErrors));
  return out.NumErrors == 0 && started == n ? 0 : 1;
}

int RunOne(int n, const std::string& kind) {
  using orvel::cluster::ShellCommand;
  const std::vector<std::string> words = kind == "sleep"   ? std::vector<std::string>{"sleep", "0.5"}
                                         : kind == "write" ? std::vector<std::string>{"head", "-c", "102400", "/dev/zero"}
                                                           : std::vector<std::string>{"true"};
  const long baseKiB = StatusKiB("VmRSS");
  rusage before{}, after{}, children{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::vector<ShellCommand> list;
  list.reserve(n);
  for (int i = 0; i < n; ++i) list.push_back(orvel::cluster::NewShellCommand(orvel::cluster::ON_HOSTS, -2, "", words));
  const auto built = std::chrono::steady_clock::now();
  orvel::cluster::MZDBExecutor executor;
  orvel::cluster::RemoteOutput out = executor.ExecuteClusterCommand(orvel::cluster::ON_HOSTS, list);
  const auto done = std::chrono::steady_clock::now();
  getrusage(RUSAGE_SELF, &after);
  getrusage(RUSAGE_CHILDREN, &children);
  const long peakKiB = StatusKiB("VmHWM");
  double keptMiB = 0;
  for (const ShellCommand& c : list) keptMiB += static_cast<double>(c.Stdout.size() + c.Stderr.size()) / (1 << 20);
  const double cpu =
      Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) - Seconds(before.ru_stime);
  std::printf("%6d  %-10s %9.3f %9.3f %9.3f %10.3f %11.1f %9.1f %11.1f %7lld\n", n,
              kind == "sleep" ? "sleep 0.5" : kind == "write" ? "100 KiB" : "true",
              std::chrono::duration<double>(done - built).count(), std::chrono::duration<double>(built - start).count(),
              cpu, Seconds(children.ru_utime) + Seconds(children.ru_stime), peakKiB / 1024.0, keptMiB,
              static_cast<double>(peakKiB - baseKiB) / n, static_cast<long long>(out.NumErrors));
  if (out.NumErrors > 0) std::fprintf(stderr, "first error: %s\n", out.FailedCommands[0]->Error->Text().c_str());
  return out.NumErrors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "spread") return RunSpread(std::atoi(argv[1]), argv[0]);
  if (argc == 3) return RunOne(std::atoi(argv[1]), argv[2]);
  std::printf("%6s  %-10s %9s %9s %9s %10s %11s %9s %11s %7s\n", "N", "command", "run s", "build s", "tool cpu",
              "child cpu", "peak MiB", "kept MiB", "KiB/command", "errors");
  int status = 0;
  for (const char* kind : {"sleep", "true", "write"}) {
    for (int n : {100, 1000, 5000}) {
      std::fflush(stdout);
      std::string nText = std::to_string(n);
      std::vector<char*> args = {argv[0], nText.data(), const_cast<char*>(kind), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) return 1;
      int st = 0;
      while (waitpid(pid, &st, 0) < 0) {
      }
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
  }
  return status;
}
