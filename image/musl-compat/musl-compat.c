/* The definitions behind musl-compat.h, and the symbols the machine's C++ headers and
 * libgcc refer to in glibc that musl 1.2.3 does not define. Built with the 486 path's
 * programs (image/build-486.sh), linked after them, before musl's libc.a. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct statx;

/* glibc's flag for a process that has never started a thread: 0, never so sure, which
 * keeps every reference count atomic. */
char __libc_single_threaded = 0;

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *result) {
  long r = syscall(SYS_statx, dirfd, path, flags, mask, result);
  return r < 0 ? -1 : (int)r;
}

/* The unwinder's fast lookup of a program counter's object: none here (a static program
 * has no other), so it takes its slower path. */
struct dl_find_object;
int _dl_find_object(void *pc, struct dl_find_object *result) {
  (void)pc;
  (void)result;
  return -1;
}

/* Random bits from the kernel (getrandom), /dev/urandom where that call is missing. */
uint32_t arc4random(void) {
  uint32_t value = 0;
  if (syscall(SYS_getrandom, &value, sizeof value, 0) == (long)sizeof value) return value;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &value, sizeof value) != (ssize_t)sizeof value) value = 0;
    close(fd);
  }
  return value;
}

/* A deadline on `clock` as one on the system's clock, which musl's timed waits take. */
static struct timespec on_realtime(clockid_t clock, const struct timespec *until) {
  struct timespec now, real, at;
  if (clock == CLOCK_REALTIME) return *until;
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  int64_t ns = (int64_t)(until->tv_sec - now.tv_sec) * 1000000000 + (until->tv_nsec - now.tv_nsec) +
               (int64_t)real.tv_sec * 1000000000 + real.tv_nsec;
  at.tv_sec = (time_t)(ns / 1000000000);
  at.tv_nsec = (long)(ns % 1000000000);
  return at;
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *until) {
  struct timespec at = on_realtime(clock, until);
  return pthread_cond_timedwait(cond, mutex, &at);
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *until) {
  struct timespec at = on_realtime(clock, until);
  return pthread_mutex_timedlock(mutex, &at);
}
