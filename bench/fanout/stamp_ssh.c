/* Installed as `ssh` first on PATH for the start-spread benchmark over real
 * ssh: records the moment it starts (start_record.h), then becomes the real
 * OpenSSH client (BENCH_REAL_SSH, fixed when it is built) with the same
 * arguments. Static, so the extra exec costs no dynamic loading. */
#include <stdio.h>
#include <unistd.h>

#include "start_record.h"

#ifndef BENCH_REAL_SSH
#error "define BENCH_REAL_SSH as the path of the real ssh"
#endif

int main(int argc, char** argv) {
  (void)argc;
  RecordStart();
  execv(BENCH_REAL_SSH, argv);
  perror("stamp ssh: exec " BENCH_REAL_SSH);
  return 255;
}
