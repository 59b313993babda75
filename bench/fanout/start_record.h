/* The moment a process starts, for the start-spread benchmark
 * (bench/spread.sh): RecordStart appends the wall-clock time
 * (CLOCK_REALTIME, nanoseconds) as one line to the file named by
 * $BENCH_START_LOG, with one write on an O_APPEND descriptor, so a thousand
 * processes starting at once neither lose nor mix lines. Wall-clock time,
 * because the other end of the interval (measure --realtime) is taken in
 * another process. Nothing happens when the variable is unset. */
#ifndef BENCH_START_RECORD_H
#define BENCH_START_RECORD_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void RecordStart(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  const char* path = getenv("BENCH_START_LOG");
  if (!path || !path[0]) return;
  char line[32];
  int len = snprintf(line, sizeof line, "%lld\n", (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)len) != len) {
    /* A lost line shows as a host that never started. */
  }
  close(fd);
}

#endif
