/* The floor of a fan-out on this machine: one thread starts every stand-in
 * ssh at once with posix_spawn (the same argument vector the tool uses),
 * reads all their pipes with one epoll set, counting bytes and discarding
 * them, and reaps them. No fan-out limit, nothing kept.
 *   floor <hosts file> <user> <command text> <bytes expected per host>
 * Prints "floor: <hosts> hosts, <failed> failed" and exits 1 when any failed
 * (a non-zero status, not exactly the expected bytes on standard output, or
 * no pipe or process to be had).
 *
 * Every host's two pipe ends are open at once. Where the open-file limit
 * cannot hold them in one descriptor table (a container may forbid raising
 * the hard limit), the hosts are split into slices before any pipe exists:
 * this process runs the first, and one forked process of the same kind runs
 * each other slice, so each stays one thread with one table. Its own CPU and
 * memory are then the first slice's; all CPU counts every slice. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct Host {
  pid_t pid;
  long long outBytes;
  int failed;
};

static char* FindInPath(const char* name) {
  const char* path = getenv("PATH");
  if (!path) return NULL;
  char* copy = strdup(path);
  for (char* dir = strtok(copy, ":"); dir; dir = strtok(NULL, ":")) {
    char* full;
    if (asprintf(&full, "%s/%s", dir, name) < 0) break;
    if (access(full, X_OK) == 0) {
      free(copy);
      return full;
    }
    free(full);
  }
  free(copy);
  return NULL;
}

/* Runs hosts [first, last): spawns them all, reads every pipe, reaps them;
 * returns how many failed. */
static size_t RunSlice(char** names, size_t first, size_t last, const char* ssh, const char* user,
                       const char* text, long long expected) {
  const size_t n = last - first;
  struct Host* hosts = calloc(n, sizeof *hosts);
  int* fds = malloc(n * 2 * sizeof *fds); /* per host: standard output, standard error */
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (!hosts || !fds || ep < 0) {
    perror("floor: setting up");
    return n;
  }
  size_t openPipes = 0, failed = 0;
  for (size_t i = 0; i < n; ++i) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      hosts[i].failed = 1;
      continue;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      hosts[i].failed = 1;
      continue;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char* dest;
    if (asprintf(&dest, "%s@%s", user, names[first + i]) < 0) return n;
    char* args[] = {"ssh", "-o", "StrictHostKeyChecking=accept-new", dest, (char*)text, NULL};
    int rc = posix_spawn(&hosts[i].pid, ssh, &fa, NULL, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    free(dest);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      hosts[i].failed = 1;
      hosts[i].pid = 0;
      close(out[0]);
      close(err[0]);
      continue;
    }
    /* data: host index * 2 + (1 for standard error) */
    struct epoll_event ev = {.events = EPOLLIN};
    ev.data.u64 = i * 2;
    epoll_ctl(ep, EPOLL_CTL_ADD, out[0], &ev);
    ev.data.u64 = i * 2 + 1;
    epoll_ctl(ep, EPOLL_CTL_ADD, err[0], &ev);
    fds[i * 2] = out[0];
    fds[i * 2 + 1] = err[0];
    openPipes += 2;
  }
  static char buf[65536];
  struct epoll_event events[256];
  while (openPipes > 0) {
    int got = epoll_wait(ep, events, 256, -1);
    if (got < 0) {
      if (errno == EINTR) continue;
      perror("floor: epoll_wait");
      return n;
    }
    for (int k = 0; k < got; ++k) {
      size_t slot = events[k].data.u64;
      size_t i = slot / 2;
      ssize_t r = read(fds[slot], buf, sizeof buf);
      if (r > 0) {
        if (slot % 2 == 0) hosts[i].outBytes += r;
        continue;
      }
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      epoll_ctl(ep, EPOLL_CTL_DEL, fds[slot], NULL);
      close(fds[slot]);
      --openPipes;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (hosts[i].pid <= 0) {
      ++failed;
      continue;
    }
    int status;
    while (waitpid(hosts[i].pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || hosts[i].outBytes != expected) ++failed;
  }
  close(ep);
  free(fds);
  free(hosts);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: floor <hosts file> <user> <command text> <bytes per host>\n");
    return 2;
  }
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  FILE* f = fopen(argv[1], "r");
  if (!f) {
    perror(argv[1]);
    return 2;
  }
  const long long expected = atoll(argv[4]);
  char** names = NULL;
  size_t n = 0, cap = 0;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = '\0';
    if (!line[0]) continue;
    if (n == cap) {
      cap = cap ? cap * 2 : 1024;
      names = realloc(names, cap * sizeof *names);
    }
    names[n++] = strdup(line);
  }
  fclose(f);
  char* ssh = FindInPath("ssh");
  if (!ssh) {
    fprintf(stderr, "floor: ssh not found in PATH\n");
    return 2;
  }
  /* Hosts per slice: two descriptors each, and a few for this program. */
  size_t perSlice = n ? n : 1;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur > 64 &&
      (lim.rlim_cur - 32) / 2 < perSlice)
    perSlice = (lim.rlim_cur - 32) / 2;
  const size_t slices = n ? (n + perSlice - 1) / perSlice : 1;
  /* Each slice's failures, written by its process before it exits. */
  size_t* failedIn = mmap(NULL, slices * sizeof *failedIn, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (failedIn == MAP_FAILED) {
    perror("floor: mmap");
    return 2;
  }
  pid_t* helpers = calloc(slices, sizeof *helpers);
  for (size_t s = 1; s < slices; ++s) {
    const size_t first = n * s / slices, last = n * (s + 1) / slices;
    failedIn[s] = last - first; /* unless its process says otherwise */
    pid_t pid = fork();
    if (pid == 0) {
      failedIn[s] = RunSlice(names, first, last, ssh, argv[2], argv[3], expected);
      _exit(0);
    }
    if (pid < 0) perror("floor: fork");
    helpers[s] = pid;
  }
  failedIn[0] = RunSlice(names, 0, n / slices, ssh, argv[2], argv[3], expected);
  size_t failed = failedIn[0];
  for (size_t s = 1; s < slices; ++s) {
    if (helpers[s] > 0) {
      int status;
      while (waitpid(helpers[s], &status, 0) < 0 && errno == EINTR) {
      }
    }
    failed += failedIn[s];
  }
  printf("floor: %zu hosts, %zu failed\n", n, failed);
  return failed ? 1 : 0;
}
