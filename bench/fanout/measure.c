/* Runs one command and measures it from outside:
 *   measure [--realtime] <limit seconds> <stdout file> <stderr file> <command> [args...]
 * Prints one line of key=value figures:
 *   wall_s        from just before the fork to the command's exit
 *   own_cpu_s     user + system time of the command's own process (all its
 *                 threads), read from /proc/<pid>/stat while it is a zombie
 *   all_cpu_s     user + system time of the command and every descendant it
 *                 waited for (wait4's rusage)
 *   own_peak_kib  the command's own peak resident set (VmHWM of its process,
 *                 sampled every millisecond until it exits; children not
 *                 included)
 *   tree_peak_kib wait4's ru_maxrss: the largest peak of the command and its
 *                 waited-for descendants
 *   status        the exit status (128 + signal for a signal)
 * and with --realtime two more, in wall-clock time (CLOCK_REALTIME, ns), to
 * set beside what the command's children record (bench/spread.sh):
 *   start_ns      just before the fork
 *   end_ns        when the command's exit was seen
 * The command's standard input is /dev/null. It runs in a process group of
 * its own, which is killed (SIGKILL) once the limit has passed, so a hung
 * tool ends the measurement (status 137) instead of the benchmark; so is it
 * when measure itself is interrupted (SIGINT, SIGTERM). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long RealtimeNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

/* Set by SIGINT or SIGTERM: the command's group is killed, then measure ends. */
static volatile sig_atomic_t stopRequested = 0;
static void RequestStop(int sig) {
  (void)sig;
  stopRequested = 1;
}

static long ReadHwm(int statusFd) {
  char buf[4096];
  ssize_t n = pread(statusFd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = strstr(buf, "VmHWM:");
  return p ? atol(p + 6) : -1;
}

int main(int argc, char** argv) {
  int realtime = 0;
  if (argc > 1 && strcmp(argv[1], "--realtime") == 0) {
    realtime = 1;
    --argc;
    ++argv;
  }
  if (argc < 5) {
    fprintf(stderr, "usage: measure [--realtime] <limit seconds> <stdout file> <stderr file> <command> [args...]\n");
    return 2;
  }
  const double limit = atof(argv[1]);
  ++argv;
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    perror("measure: open");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = RequestStop;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  const long long startNs = RealtimeNs();
  const double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(argv[3], argv + 3);
    perror("measure: exec");
    _exit(127);
  }
  setpgid(pid, pid); /* also here, so the group exists before any kill */
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    perror("measure: pidfd_open");
    kill(pid, SIGKILL);
    return 2;
  }
  int killed = 0;
  char path[64];
  long peak = 0;
  int statusFd = -1;
  /* Until the process has exec'd, its status is the fork of this program:
   * sample anyway, the figures only grow from the command's own. */
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  statusFd = open(path, O_RDONLY | O_CLOEXEC);
  double end = 0;
  long long endNs = 0;
  for (;;) {
    long hwm = statusFd >= 0 ? ReadHwm(statusFd) : -1;
    if (hwm > peak) peak = hwm;
    struct pollfd p = {pidfd, POLLIN, 0};
    int r = poll(&p, 1, 1);
    if (r > 0) {
      end = Now();
      endNs = RealtimeNs();
      break;
    }
    if (r < 0 && errno != EINTR) {
      perror("measure: poll");
      kill(-pid, SIGKILL);
      return 2;
    }
    if (!killed && (stopRequested || Now() - start > limit)) {
      kill(-pid, SIGKILL);
      killed = 1;
    }
  }
  /* The zombie still has its CPU times. */
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  double ownCpu = -1;
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* st = fopen(path, "r");
  if (st) {
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, st);
    text[n] = '\0';
    fclose(st);
    char* p = strrchr(text, ')');
    if (p) {
      /* fields after the command name: state(3) ... utime(14) stime(15) */
      unsigned long long utime = 0, stime = 0;
      int field = 2;
      for (char* tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
        ++field;
        if (field == 14) utime = strtoull(tok, NULL, 10);
        if (field == 15) {
          stime = strtoull(tok, NULL, 10);
          break;
        }
      }
      ownCpu = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
  }
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  /* Whatever the command left behind in its group goes with it. */
  kill(-pid, SIGKILL);
  const double allCpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("wall_s=%.4f own_cpu_s=%.2f all_cpu_s=%.3f own_peak_kib=%ld tree_peak_kib=%ld status=%d", end - start, ownCpu,
         allCpu, peak, ru.ru_maxrss, code);
  if (realtime) printf(" start_ns=%lld end_ns=%lld", startNs, endNs);
  printf("\n");
  return 0;
}
