// Preloaded by bench/malloc_windows.sh: malloc and its kin fail on the process's main
// thread for FAIL_MS milliseconds every PERIOD_MS, from START_MS after start.
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>
#include <sys/syscall.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static int64_t start_ms = -1;
static int64_t now_ms(void) {
  struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}
static int failing(void) {
  static int period = -1, fail, startAt;
  if (period < 0) {
    const char* p = getenv("PERIOD_MS"); const char* f = getenv("FAIL_MS"); const char* s = getenv("START_MS");
    fail = f ? atoi(f) : 50; period = p ? atoi(p) : 500; startAt = s ? atoi(s) : 1000;
    start_ms = now_ms();
  }
  if (syscall(SYS_gettid) != getpid()) return 0;
  const int64_t t = now_ms() - start_ms;
  return t >= startAt && (t % period) < fail;
}
void* malloc(size_t n) { if (failing()) { errno = ENOMEM; return NULL; } return __libc_malloc(n); }
void* calloc(size_t a, size_t b) { if (failing()) { errno = ENOMEM; return NULL; } return __libc_calloc(a, b); }
void* realloc(void* p, size_t n) { if (n && failing()) { errno = ENOMEM; return NULL; } return __libc_realloc(p, n); }
void* memalign(size_t a, size_t n) { if (failing()) { errno = ENOMEM; return NULL; } return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) { void* p = memalign(a, n); if (!p) return ENOMEM; *out = p; return 0; }
