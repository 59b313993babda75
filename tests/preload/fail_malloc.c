/* Test-only LD_PRELOAD interposer: makes one allocation on the main thread
 * of one program fail (malloc returns NULL with ENOMEM, so operator new
 * throws std::bad_alloc) right after that thread made a given call, so that
 * a test can fail an allocation at a chosen point of a run of the built tool.
 *
 *   FAIL_MALLOC_PROGRAM  the program's short name (others, such as the
 *                        shells the tool starts, are left alone)
 *   FAIL_MALLOC_AFTER    "signalfd" (the run's signal watch is set up) or
 *                        "kill" (the run signals a host's process group);
 *                        or "worker": from the start, every allocation on
 *                        any other thread than the main one fails (memory
 *                        gone for the run's workers), whatever the count
 *   FAIL_MALLOC_COUNT    how many allocations fail from then on (default 1)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);

static int active;
static int workers;
static const char* trigger;
static volatile int armed;
static volatile int left = 1;

__attribute__((constructor)) static void Init(void) {
  const char* program = getenv("FAIL_MALLOC_PROGRAM");
  trigger = getenv("FAIL_MALLOC_AFTER");
  const char* count = getenv("FAIL_MALLOC_COUNT");
  if (count != NULL) left = atoi(count);
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0 || program == NULL || trigger == NULL) return;
  exe[n] = '\0';
  const char* slash = strrchr(exe, '/');
  active = strcmp(slash != NULL ? slash + 1 : exe, program) == 0;
  workers = active && strcmp(trigger, "worker") == 0;
}

static int OnMainThread(void) { return gettid() == getpid(); }

static void Arm(const char* call) {
  if (active && !armed && strcmp(trigger, call) == 0 && OnMainThread()) armed = 1;
}

void* malloc(size_t size) {
  if (workers && !OnMainThread()) {
    errno = ENOMEM;
    return NULL;
  }
  if (armed && left > 0 && OnMainThread()) {
    --left;
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

int signalfd(int fd, const sigset_t* mask, int flags) {
  static int (*real)(int, const sigset_t*, int);
  /* POSIX's way to take a function from dlsym's pointer. */
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "signalfd");
  const int rc = real(fd, mask, flags);
  Arm("signalfd");
  return rc;
}

int kill(pid_t pid, int sig) {
  static int (*real)(pid_t, int);
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "kill");
  const int rc = real(pid, sig);
  Arm("kill");
  return rc;
}
