/* Storage that fails on cue, for the tests: loaded with LD_PRELOAD into a
 * child R, it stands in front of read() and pread() and, for one file, makes
 * the N-th call fail the way storage fails: interrupted (EINTR), an I/O
 * error once or from then on (EIO), reads that bring fewer bytes than asked
 * for, one read that finds the end too early, or a file that grows under
 * the reader (another writer appends to it just before the read). It can
 * also say that none
 * of the file is in memory yet, so that a reader that asks first what the
 * system holds (preadv2 with RWF_NOWAIT) goes on as for a cold file.
 *
 * The child loads the same object with dyn.load() to steer it through .C():
 *   faults_set(path, kind, nth, cold)  from now on, for `path`: fault `kind`
 *                                      at call `nth` of read/pread, counted
 *                                      from 1 across every thread
 *   faults_calls(n)                    the calls counted since faults_set
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum { NONE, EINTR_ONCE, EIO_ONCE, EIO_FROM, SHORT_FROM, END_ONCE, GROW_ONCE };

static char target[PATH_MAX];
static int kind = NONE;
static long nth = 0;
static int cold = 0;
static long calls = 0;

void faults_set(char** path, int* k, int* n, int* c) {
  snprintf(target, sizeof target, "%s", path[0]);
  kind = *k;
  nth = *n;
  cold = *c;
  __atomic_store_n(&calls, 0, __ATOMIC_SEQ_CST);
}

void faults_calls(int* n) { *n = (int)__atomic_load_n(&calls, __ATOMIC_SEQ_CST); }

static int is_target(int fd) {
  char link[64], path[PATH_MAX];
  if (target[0] == '\0') return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  return strcmp(path, target) == 0;
}

/* What the call numbered `call` does: 0 to go ahead (with `*n` perhaps
 * made smaller), else -1 with errno set, or 1 for an early end. */
static int fault(long call, size_t* n) {
  switch (kind) {
    case EINTR_ONCE:
      if (call == nth) { errno = EINTR; return -1; }
      break;
    case EIO_ONCE:
      if (call == nth) { errno = EIO; return -1; }
      break;
    case EIO_FROM:
      if (call >= nth) { errno = EIO; return -1; }
      break;
    case SHORT_FROM:
      if (call >= nth && *n > 1) *n /= 2;
      break;
    case END_ONCE:
      if (call == nth) return 1;
      break;
    case GROW_ONCE:
      if (call == nth) {
        const int fd = open(target, O_WRONLY | O_APPEND);
        if (fd >= 0) {
          static const char more[64] = {0};
          if (write(fd, more, sizeof more) < 0) { /* the read goes on as it would */ }
          close(fd);
        }
      }
      break;
  }
  return 0;
}

#define NEXT(name, type) \
  static type next_##name; \
  if (!next_##name) next_##name = (type)dlsym(RTLD_NEXT, #name)

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);
typedef ssize_t (*preadv2_fn)(int, const struct iovec*, int, off_t, int);

static ssize_t faulty(int fd, size_t* n) {
  if (!is_target(fd)) return 0;
  const long call = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  const int what = fault(call, n);
  return what < 0 ? -1 : what > 0 ? -2 : 0;
}

ssize_t read(int fd, void* buf, size_t n) {
  NEXT(read, read_fn);
  const ssize_t f = faulty(fd, &n);
  if (f == -1) return -1;
  if (f == -2) return 0;
  return next_read(fd, buf, n);
}

/* Both names of a read at an offset fail alike. */
static ssize_t faulty_pread(pread_fn next, int fd, void* buf, size_t n, off_t at) {
  const ssize_t f = faulty(fd, &n);
  if (f == -1) return -1;
  if (f == -2) return 0;
  return next(fd, buf, n, at);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  NEXT(pread, pread_fn);
  return faulty_pread(next_pread, fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  NEXT(pread64, pread_fn);
  return faulty_pread(next_pread64, fd, buf, n, at);
}

/* A read that must not wait finds nothing in memory while the file is
 * to be cold. */
static int refused_cold(int fd, int flags) {
  if (!cold || !(flags & RWF_NOWAIT) || !is_target(fd)) return 0;
  errno = EAGAIN;
  return 1;
}

ssize_t preadv2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
  NEXT(preadv2, preadv2_fn);
  return refused_cold(fd, flags) ? -1 : next_preadv2(fd, iov, count, at, flags);
}

ssize_t preadv64v2(int fd, const struct iovec* iov, int count, off_t at, int flags) {
  NEXT(preadv64v2, preadv2_fn);
  return refused_cold(fd, flags) ? -1 : next_preadv64v2(fd, iov, count, at, flags);
}
