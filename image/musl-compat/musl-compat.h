// What the machine's C++ headers, configured for glibc, and the program ask of the C
// library that musl 1.2.3 does not have. Included ahead of every C++ file of the 486
// path's programs (image/musl-i486.cmake); the definitions are in musl-compat.c.
#pragma once

#ifdef __cplusplus

#include <pthread.h>
#include <time.h>
// The kernel's struct statx and its STATX_* masks and attributes.
#include <linux/stat.h>

// bits/os_defines.h asks which glibc it is on, for features musl has as glibc 2.34 has
// them: pthread_self() and every pthread function in the C library itself, no gets(),
// no obsolete isinf/isnan functions.
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) ((major) < 2 || ((major) == 2 && (minor) <= 34))
#endif

extern "C" {
// bits/c++locale.h names glibc's locale type; musl's locale_t is the same pointer.
typedef struct __locale_struct* __locale_t;

// Declared by std::mutex and std::condition_variable's headers for waits on a clock
// other than the system's.
int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* until);
int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                            const struct timespec* until);

// statx(2), which musl has from 1.2.5 on: the system call itself.
int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* result);
}

#endif
