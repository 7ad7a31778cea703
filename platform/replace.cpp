// A file replaced whole: a temporary file beside it, then a rename (internal/replace.h).
#include "platform/internal/replace.h"

#include "platform/internal/faults.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file's own name: short, so that any name the system allows for the
// file works beside it, and unlikely to be taken (another try follows if it is).
void temporary_name(char (&name)[16]) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
                        static_cast<std::uint64_t>(::getpid()) << 20;
    for (unsigned char& r : random) r = static_cast<unsigned char>(mix >>= 8);
  }
  std::snprintf(name, sizeof name, ".txbtest-");
  for (int i = 0; i < 6; ++i) name[9 + i] = letters[random[i] % (sizeof letters - 1)];
  name[15] = '\0';
}

constexpr int name_tries = 100;

// True, with errno set, where a test has made `call` fail (internal/faults.h).
bool made_to_fail(FaultCall call) {
  const int error = fault_of(call);
  if (error) errno = error;
  return error != 0;
}

Replacement open_temporary(int dir) {
  Replacement t;
  t.fd = made_to_fail(fault_tmpfile) ? -1 : ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (t.fd >= 0) std::snprintf(t.proc, sizeof t.proc, "/proc/self/fd/%d", t.fd);
  if (t.fd >= 0 && ::faccessat(AT_FDCWD, t.proc, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    t.unnamed = true;
    return t;
  }
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  for (int i = 0; i < name_tries && t.fd < 0; ++i) {
    temporary_name(t.name);
    t.fd = ::openat(dir, t.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0 && errno != EEXIST) break;
  }
  if (t.fd < 0) t.name[0] = '\0';
  return t;
}

// Gives the unnamed file a temporary name in the directory.
int link_unnamed(int dir, Replacement* t) {
  for (int i = 0; i < name_tries; ++i) {
    temporary_name(t->name);
    if (!made_to_fail(fault_linkat) && ::linkat(AT_FDCWD, t->proc, dir, t->name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  t->name[0] = '\0';
  return error;
}

// The mode the new file gets: the permission bits of the file it replaces, or those a
// new file would get.
mode_t replaced_mode(const OutputFile* f) {
  struct stat st;
  if (::fstatat(f->dir_fd, f->base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 0777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

bool replace_begin(OutputFile* f, Replacement* r) {
  *r = open_temporary(f->dir_fd);
  if (r->fd < 0) {
    output_fail(f, errno);
    return false;
  }
  f->fd = r->fd;
  if (::fchmod(f->fd, replaced_mode(f)) != 0) output_fail(f, errno);
  return true;
}

bool replace_finish(OutputFile* f, Replacement* r) {
  // On the disk before it takes the file's name: a reader never sees half of one.
  if (!output_failed(f) && (made_to_fail(fault_fsync) || ::fsync(f->fd) != 0)) output_fail(f, errno);
  if (!output_failed(f) && r->unnamed) {
    const int error = link_unnamed(f->dir_fd, r);
    if (error) output_fail(f, error);
  }
  output_close(f);
  if (!output_failed(f) &&
      (made_to_fail(fault_rename) || ::renameat(f->dir_fd, r->name, f->dir_fd, f->base) != 0))
    output_fail(f, errno);
  if (output_failed(f) && r->name[0]) ::unlinkat(f->dir_fd, r->name, 0);
  return !output_failed(f);
}
