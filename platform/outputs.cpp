// The run's output files (see platform/internal/outputs.h): opened together before any
// is truncated, checked at every write and close, and accounted for at exit.
#include "platform/internal/outputs.h"

#include "platform/internal/faults.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal/args.h"

namespace {

// The first n bytes of `text` into `out` of `size` bytes, cut to fit, NUL-terminated;
// false when they did not fit whole. (A bounded copy, which paths take often: snprintf's
// "%s" costs ten times as much.)
bool copy_string(char* out, std::size_t size, const char* text, std::size_t n) {
  const std::size_t kept = n < size ? n : size - 1;
  std::memcpy(out, text, kept);
  out[kept] = '\0';
  return kept == n;
}

template <std::size_t N>
bool copy_string(char (&out)[N], const char* text) {
  return copy_string(out, N, text, std::strlen(text));
}

// Links followed before a path is taken as too deep a chain, as the kernel counts them.
constexpr int max_link_hops = 40;

// Follows the symbolic link that `path`'s last part is, in place, as an open that creates
// the file would follow it (the directories on the way are left to the kernel): 0 when
// it followed one, `at_end` when the last part is no link (or is missing), else the
// errno of a link that cannot be followed.
constexpr int at_end = -1;
int follow_link(char (&path)[PATH_MAX]) {
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return at_end;
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path, target, sizeof target);
  if (n < 0) return errno;
  if (n == 0) return ENOENT;
  if (static_cast<std::size_t>(n) == sizeof target) return ENAMETOOLONG;
  target[n] = '\0';
  // A relative target is taken from the link's own directory.
  char* slash = std::strrchr(path, '/');
  const std::size_t keep = target[0] == '/' || !slash ? 0 : static_cast<std::size_t>(slash + 1 - path);
  if (keep + static_cast<std::size_t>(n) >= sizeof path) return ENAMETOOLONG;
  std::memcpy(path + keep, target, static_cast<std::size_t>(n) + 1);
  return 0;
}

// `path` with the symbolic links of its last part followed to the end, dangling ones
// too. 0, or the errno of a link that cannot be followed.
int follow_links(const char* path, char (&out)[PATH_MAX]) {
  if (!copy_string(out, path)) return ENAMETOOLONG;
  for (int hops = 0; hops <= max_link_hops; ++hops) {
    const int step = follow_link(out);
    if (step != 0) return step == at_end ? 0 : step;
  }
  return ELOOP;
}

// Splits a path into its directory ("." for a bare name, "/" at the root) and its last
// part ("." when it ends in '/', so that opening it names a directory). 0 or
// ENAMETOOLONG.
int split_path(const char* path, char (&dir)[PATH_MAX], char (&base)[NAME_MAX + 1]) {
  const char* slash = std::strrchr(path, '/');
  if (!slash) copy_string(dir, ".");
  else if (slash == path) copy_string(dir, "/");
  else if (!copy_string(dir, sizeof dir, path, static_cast<std::size_t>(slash - path)))
    return ENAMETOOLONG;
  const char* name = slash ? slash + 1 : path;
  return copy_string(base, *name ? name : ".") ? 0 : ENAMETOOLONG;
}

// The descriptor of this process that `path` names, or -1: a path whose directory is
// this process's (or this thread's) descriptor directory in /proc, reached by any way
// (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N) or through
// links to one. Such a name is a magic link to the open file, which a path cannot be
// followed to (a pipe's target reads "pipe:[N]"), so each step is looked at before its
// link is followed.
int descriptor_at(const char* path) {
  char dir[PATH_MAX], base[NAME_MAX + 1], real[PATH_MAX];
  if (split_path(path, dir, base) != 0 || !*base || std::strlen(base) > 9) return -1;
  for (const char* c = base; *c; ++c)
    if (*c < '0' || *c > '9') return -1;
  if (!::realpath(dir, real)) return -1;
  char own[64], thread[96];
  std::snprintf(own, sizeof own, "/proc/%ld/fd", static_cast<long>(::getpid()));
  std::snprintf(thread, sizeof thread, "/proc/%ld/task/%ld/fd", static_cast<long>(::getpid()),
                static_cast<long>(::gettid()));
  if (std::strcmp(real, own) != 0 && std::strcmp(real, thread) != 0) return -1;
  return std::atoi(base);
}

int descriptor_named(const char* path) {
  if (!path || std::strcmp(path, "-") == 0) return -1;
  char at[PATH_MAX];
  if (!copy_string(at, path)) return -1;
  for (int hops = 0; hops <= max_link_hops; ++hops) {
    const int fd = descriptor_at(at);
    if (fd >= 0 || follow_link(at) != 0) return fd;
  }
  return -1;
}

// An output as outputs_check compares it with the others.
struct Named {
  const char* name;  // "--trace", or "standard output"
  const char* path;  // null for standard output
  bool exists;
  bool device;  // a character device, where several writers are usual (/dev/null, a tty)
  dev_t dev;
  ino_t ino;
  // A file not yet there: its directory (when it exists) and its name there, or the
  // whole path with its links followed.
  bool dir_known;
  dev_t dir_dev;
  ino_t dir_ino;
  char base[NAME_MAX + 1];
  char full[PATH_MAX];
};

// An output named on the command line, or (a null path) standard output.
void name_output(Named* n, const char* name, const char* path) {
  *n = Named{};
  n->name = name;
  n->path = path;
  struct stat st;
  const int descriptor = descriptor_named(path);
  if (!path || descriptor >= 0) {  // standard output, or another open descriptor
    n->exists = ::fstat(path ? descriptor : 1, &st) == 0;
    if (!n->exists) copy_string(n->full, path ? path : "");
  } else {
    if (follow_links(path, n->full) != 0) copy_string(n->full, path);
    n->exists = ::stat(n->full, &st) == 0;
  }
  if (n->exists) {
    n->device = S_ISCHR(st.st_mode);
    n->dev = st.st_dev;
    n->ino = st.st_ino;
    return;
  }
  if (!path) return;
  char dir[PATH_MAX];
  struct stat d;
  if (split_path(n->full, dir, n->base) == 0 && ::stat(dir, &d) == 0) {
    n->dir_known = true;
    n->dir_dev = d.st_dev;
    n->dir_ino = d.st_ino;
  }
}

bool same_file(const Named& a, const Named& b) {
  if (a.exists != b.exists || (!a.path && !a.exists) || (!b.path && !b.exists)) return false;
  if (a.exists) return !a.device && !b.device && a.dev == b.dev && a.ino == b.ino;
  if (a.dir_known && b.dir_known)
    return a.dir_dev == b.dir_dev && a.dir_ino == b.dir_ino && std::strcmp(a.base, b.base) == 0;
  return std::strcmp(a.full, b.full) == 0;
}

void describe(const Named& n, char* out, std::size_t size) {
  ArgShown shown;
  if (n.path) std::snprintf(out, size, "%s '%s'", n.name, arg_shown(n.path, shown));
  else std::snprintf(out, size, "%s", n.name);
}

void reset_file(OutputFile* f, const char* what, const char* path,
                const volatile std::sig_atomic_t* break_pending) {
  f->what = what;
  f->path = path;
  f->fd = f->dir_fd = -1;
  f->base[0] = '\0';
  f->created = f->regular = f->atomic = f->to_stdout = f->descriptor = false;
  f->error.store(0, std::memory_order_relaxed);
  f->break_pending = break_pending;
}

bool refuse(const OutputFile* f, const char* reason, char* message, std::size_t size) {
  ArgShown shown;
  std::snprintf(message, size, "cannot write the %s '%s': %s", f->what,
                arg_shown(f->path, shown), reason);
  return false;
}

// Opens the directory that holds the output, its links followed, and keeps the file's
// name in it.
bool open_directory(OutputFile* f, char* message, std::size_t size) {
  char full[PATH_MAX], dir[PATH_MAX];
  int error = follow_links(f->path, full);
  if (error == 0) error = split_path(full, dir, f->base);
  if (error != 0) return refuse(f, std::strerror(error), message, size);
  f->dir_fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f->dir_fd < 0) return refuse(f, std::strerror(errno), message, size);
  return true;
}

// The report, to a regular file (`existing`) or one not yet there: written at exit to a
// temporary file beside it and renamed, so that its directory must take a new file and
// let this user rename over the old one. What that rename will need is checked now,
// with the rights the exit will have (no run keeps CAP_FOWNER), so that a run is not
// lost at its end for what could be seen at its start.
bool plan_atomic(OutputFile* f, const struct stat* existing, char* message, std::size_t size) {
  f->atomic = true;
  if (::faccessat(f->dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return refuse(f, std::strerror(errno), message, size);
  struct statx dir{};
  if (::statx(f->dir_fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &dir) != 0)
    return refuse(f, std::strerror(errno), message, size);
  if (dir.stx_attributes & dir.stx_attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE))
    return refuse(f, "its directory is append-only, and no file can be renamed in it", message,
                  size);
  if (!existing) return true;
  // The sticky rule (as in /tmp): only the file's owner or the directory's replaces it.
  const uid_t user = ::geteuid();
  if ((dir.stx_mode & S_ISVTX) && existing->st_uid != user && dir.stx_uid != user)
    return refuse(f, "it is another user's file in a sticky directory, where only its owner "
                  "may replace it", message, size);
  struct statx file{};
  if (::statx(f->dir_fd, f->base, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &file) == 0 &&
      (file.stx_attributes & file.stx_attributes_mask &
       (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)))
    return refuse(f, "the file is immutable or append-only, and cannot be replaced", message,
                  size);
  return true;
}

// An output named by one of the process's open descriptors (/dev/stderr,
// /proc/self/fd/N): written directly, through a copy of the descriptor, at the file's
// offset, never truncated or replaced: whoever opened it chose how.
bool open_descriptor(OutputFile* f, int descriptor, char* message, std::size_t size) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  char reason[96];
  if (flags < 0 || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY) {
    std::snprintf(reason, sizeof reason, "descriptor %d is not open%s", descriptor,
                  flags < 0 ? "" : " for writing");
    return refuse(f, reason, message, size);
  }
  f->fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (f->fd < 0) return refuse(f, std::strerror(errno), message, size);
  f->descriptor = true;
  struct stat st;
  f->regular = ::fstat(f->fd, &st) == 0 && S_ISREG(st.st_mode);
  return true;
}

// Opens an output without truncating it and without waiting for a FIFO's reader, then
// sets it back to blocking.
bool open_file(OutputFile* f, char* message, std::size_t size) {
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::openat(f->dir_fd, f->base, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(f->dir_fd, f->base, flags | O_CREAT | O_EXCL, 0644);
    f->created = fd >= 0;
  }
  if (fd < 0) {
    struct stat st;
    if (errno == ENXIO && ::fstatat(f->dir_fd, f->base, &st, 0) == 0 && S_ISFIFO(st.st_mode))
      return refuse(f, "a FIFO with no reader (start its reader first)", message, size);
    return refuse(f, std::strerror(errno), message, size);
  }
  f->fd = fd;
  struct stat st;
  f->regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return true;
}

// Standard output ("-", /dev/stdout) takes only the report, after the run's text; any
// other open descriptor any output.
bool open_output(OutputFile* f, bool report, char* message, std::size_t size) {
  const int descriptor = std::strcmp(f->path, "-") == 0 ? 1 : descriptor_named(f->path);
  if (report && descriptor == 1) {
    f->to_stdout = true;
    return true;
  }
  if (descriptor >= 0) return open_descriptor(f, descriptor, message, size);
  if (!open_directory(f, message, size)) return false;
  if (report) {
    struct stat st;
    const bool exists = ::fstatat(f->dir_fd, f->base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return refuse(f, std::strerror(errno), message, size);
    if (!exists || S_ISREG(st.st_mode)) return plan_atomic(f, exists ? &st : nullptr, message, size);
  }
  return open_file(f, message, size);
}

void close_directory(OutputFile* f) {
  if (f->dir_fd >= 0) ::close(f->dir_fd);
  f->dir_fd = -1;
}

bool writable_now(int fd) {
  pollfd out{fd, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT);
}

}  // namespace

bool names_stdout(const char* path) {
  return path && (std::strcmp(path, "-") == 0 || descriptor_named(path) == 1);
}

void outputs_prepare() {
  faults_read();
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe: EPIPE, a write failure like any other
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit: EFBIG, the same
  // In order, so that each open takes the lowest free descriptor: the closed one.
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
      ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

bool outputs_check(const SimConfig& config, char* message, std::size_t size) {
  static Named n[4];
  int count = 0;
  if (config.trace_path) name_output(&n[count++], "--trace", config.trace_path);
  if (config.speaker_path) name_output(&n[count++], "--speaker", config.speaker_path);
  if (config.report_path && !names_stdout(config.report_path))
    name_output(&n[count++], "--report", config.report_path);
  name_output(&n[count++], "standard output", nullptr);
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      if (!same_file(n[i], n[j])) continue;
      char a[arg_shown_size + 32], b[arg_shown_size + 32];
      describe(n[i], a, sizeof a);
      describe(n[j], b, sizeof b);
      const bool on_screen = !n[j].path, report = std::strcmp(n[i].name, "--report") == 0;
      std::snprintf(message, size, "%s and %s are the same file%s", a, b,
                    !on_screen ? ""
                    : report   ? " (--report - writes the report there)"
                               : " (it carries the run's text)");
      return false;
    }
  return true;
}

bool outputs_open(Outputs* o, const SimConfig& config,
                  const volatile std::sig_atomic_t* break_pending, char* message,
                  std::size_t size) {
  reset_file(&o->trace, "trace file", config.trace_path, break_pending);
  reset_file(&o->speaker, "speaker file", config.speaker_path, break_pending);
  reset_file(&o->report, "report file", config.report_path, break_pending);
  o->open = false;
  if (!outputs_check(config, message, size)) return false;
  OutputFile* files[] = {&o->trace, &o->speaker, &o->report};
  // The outputs named by open descriptors first, so that a descriptor named on the
  // command line is one the run was given, never one this start has just opened.
  for (bool by_descriptor : {true, false})
    for (OutputFile* f : files) {
      if (!f->path || (descriptor_named(f->path) >= 0) != by_descriptor) continue;
      if (!open_output(f, f == &o->report, message, size)) {
        outputs_abandon(o);
        return false;
      }
    }
  // Every output is open: only now is an old file emptied.
  for (OutputFile* f : files)
    if (f->fd >= 0 && f->regular && !f->descriptor && ::ftruncate(f->fd, 0) != 0) {
      refuse(f, std::strerror(errno), message, size);
      outputs_abandon(o);
      return false;
    }
  o->open = true;
  return true;
}

void outputs_abandon(Outputs* o) {
  for (OutputFile* f : {&o->trace, &o->speaker, &o->report}) {
    if (f->fd >= 0) ::close(f->fd);
    if (f->created) ::unlinkat(f->dir_fd, f->base, 0);
    f->fd = -1;
    f->created = false;
    close_directory(f);
  }
  o->open = false;
}

bool output_write(OutputFile* f, const void* data, std::size_t size) {
  if (f->error.load(std::memory_order_relaxed) != 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // A write that would wait for a reader (a FIFO, a pipe) gives way to a user break,
    // which must end the run: the rest of this output is lost, and said so at exit.
    if (f->break_pending && *f->break_pending && !f->regular && !writable_now(f->fd)) {
      output_fail(f, EINTR);
      return false;
    }
    const ssize_t n = ::write(f->fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // a descriptor left non-blocking by another: wait
      pollfd out{f->fd, POLLOUT, 0};
      ::poll(&out, 1, -1);
      continue;
    }
    if (n <= 0) {
      output_fail(f, n < 0 ? errno : EIO);
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void output_close(OutputFile* f) {
  if (f->fd < 0) return;
  if (::close(f->fd) != 0 && errno != EINTR) output_fail(f, errno);
  f->fd = -1;
}

void output_fail(OutputFile* f, int error) {
  int none = 0;
  f->error.compare_exchange_strong(none, error ? error : EIO, std::memory_order_relaxed);
}

bool output_failed(const OutputFile* f) { return f->error.load(std::memory_order_relaxed) != 0; }

bool outputs_failed(const Outputs* o) {
  return output_failed(&o->trace) || output_failed(&o->speaker) || output_failed(&o->report);
}

void output_describe_failure(char* line, std::size_t size, const char* what, const char* path,
                             int error) {
  const std::size_t used = std::strlen(line);
  ArgShown shown;
  const char* reason =
      error == EINTR ? "a user break came while it waited for its reader" : std::strerror(error);
  if (path && std::strcmp(path, "-") != 0)
    std::snprintf(line + used, size - used, "could not write the %s '%s': %s; ", what,
                  arg_shown(path, shown), reason);
  else
    std::snprintf(line + used, size - used, "could not write %s%s: %s; ",
                  path ? "the report to " : "", "standard output", reason);
}

void outputs_describe_failures(const Outputs* o, char* line, std::size_t size) {
  for (const OutputFile* f : {&o->trace, &o->speaker, &o->report})
    if (output_failed(f)) output_describe_failure(line, size, f->what, f->path, f->error.load());
}

void outputs_close_directories(Outputs* o) {
  for (OutputFile* f : {&o->trace, &o->speaker, &o->report}) close_directory(f);
}
