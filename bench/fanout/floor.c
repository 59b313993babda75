/* The floor of a fan-out on this machine: one thread starts every stand-in
 * ssh at once with posix_spawn (the same argument vector the tool uses),
 * reads all their pipes with one epoll set, counting bytes and discarding
 * them, and reaps them. No fan-out limit, nothing kept.
 *   floor <hosts file> <user> <command text> <bytes expected per host>
 * Prints "floor: <hosts> hosts, <failed> failed" and exits 1 when any failed
 * (a non-zero status, or not exactly the expected bytes on standard output). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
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
  struct Host* hosts = calloc(n, sizeof *hosts);
  int* fds = malloc(n * 2 * sizeof *fds); /* per host: standard output, standard error */
  int ep = epoll_create1(EPOLL_CLOEXEC);
  size_t openPipes = 0, failed = 0;
  for (size_t i = 0; i < n; ++i) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      perror("floor: pipe2");
      return 2;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    char* dest;
    if (asprintf(&dest, "%s@%s", argv[2], names[i]) < 0) return 2;
    char* args[] = {"ssh", "-o", "StrictHostKeyChecking=accept-new", dest, argv[3], NULL};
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
      return 2;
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
  printf("floor: %zu hosts, %zu failed\n", n, failed);
  return failed ? 1 : 0;
}
