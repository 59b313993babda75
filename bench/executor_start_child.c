/* The command of executor_bench's start-spread case: records the moment it
 * starts ($BENCH_START_LOG, bench/fanout/start_record.h), then sleeps half a
 * second, as a host's program would still be running while the last ones
 * start. Static, so that its start costs no dynamic loading. */
#include <errno.h>
#include <time.h>

#include "fanout/start_record.h"

int main(void) {
  RecordStart();
  struct timespec t = {0, 500 * 1000 * 1000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  return 0;
}
