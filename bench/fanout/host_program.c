/* The ORVEL control program of one simulated host (installed as
 * <home>/bin/orvel): with BENCH_SLEEP it sleeps half a second, then reports
 * one line; with BENCH_WRITE it writes 100 KiB to standard output at once
 * (1,024 lines of 100 bytes). The same lines on every host, so a tool's output
 * can be checked by counting lines per host. */
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
#if defined(BENCH_SLEEP)
  struct timespec t = {0, 500 * 1000 * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  static const char line[] = "ORVEL server is running\n";
  return WriteAll(line, sizeof line - 1);
#elif defined(BENCH_WRITE)
  static char buf[1024 * 100];
  for (size_t i = 0; i < sizeof buf; i += 100) {
    memset(buf + i, 'x', 99);
    buf[i + 99] = '\n';
  }
  return WriteAll(buf, sizeof buf);
#else
#error "define BENCH_SLEEP or BENCH_WRITE"
#endif
}
