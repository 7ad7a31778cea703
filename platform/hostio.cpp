// The host PC's I/O ports and the process's standing on Linux: port permissions from
// the kernel, the drivers' claims in /proc/ioports, real-time scheduling with locked
// memory, and the privileges given up once those are in place. Nothing here allocates.
#include "platform/internal/hostio.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool has_effective(int capability) {
  __user_cap_data_struct data[2]{};
  return capabilities(data) && (data[capability / 32].effective >> (capability % 32)) & 1;
}

bool failed(char* message, std::size_t size, const char* what, int error) {
  std::snprintf(message, size, "cannot give up privileges (%s: %s)", what, std::strerror(error));
  return false;
}

#if defined(__x86_64__) || defined(__i386__)
// Calls ioperm for each contiguous run of the granted ports. On a refusal the runs
// already granted are taken back and the refused run and its errno are given.
int request_ports(unsigned* refused_first, unsigned* refused_last) {
  std::size_t start = 0;
  for (std::size_t i = 1; i <= hostio_granted_count; ++i) {
    if (i < hostio_granted_count && hostio_granted_ports[i] == hostio_granted_ports[i - 1] + 1)
      continue;
    const unsigned first = hostio_granted_ports[start], count = static_cast<unsigned>(i - start);
    if (syscall(SYS_ioperm, first, count, 1) != 0) {
      const int error = errno;
      if (start > 0)  // one span off: none of its other ports was on
        syscall(SYS_ioperm, hostio_granted_ports[0],
                hostio_granted_ports[start - 1] - hostio_granted_ports[0] + 1, 0);
      *refused_first = first;
      *refused_last = first + count - 1;
      return error;
    }
    start = i;
  }
  return 0;
}
#endif

}  // namespace

int hostio_acquire(char* message, std::size_t size) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned first = 0, last = 0;
  const int error = request_ports(&first, &last);
  if (error == 0) return 0;
  const char* why = std::strerror(error);
  if (error == ENOSYS) {
    std::snprintf(message, size, "this kernel gives no access to I/O ports (ioperm: %s): "
                  "run on a kernel built with ioperm support (CONFIG_X86_IOPL_IOPERM)", why);
    return exit_unavailable;
  }
  if (error == EPERM && !has_effective(CAP_SYS_RAWIO)) {
    std::snprintf(message, size, "no permission to use the I/O ports (ioperm: %s): "
                  "run as root", why);
    return exit_no_permission;
  }
  if (error == EPERM) {  // privileged, yet refused: the kernel is locked down
    std::snprintf(message, size, "the kernel's lockdown forbids access to I/O ports "
                  "(ioperm: %s): boot a kernel without lockdown", why);
    return exit_unavailable;
  }
  std::snprintf(message, size, "the kernel gives no access to I/O ports 0x%03X-0x%03X "
                "(ioperm: %s): run on an x86 PC whose kernel allows ioperm", first, last, why);
  return exit_unavailable;
#else
  std::snprintf(message, size, "this processor has no x86 I/O ports: run on an x86 PC");
  return exit_unavailable;
#endif
}

namespace {

struct IoportsLine {
  std::size_t depth;  // leading spaces: a line nests inside the one above it with fewer
  unsigned long first, last;
  const char* name;
  std::size_t name_length;
};

bool parse_hex(const char*& p, const char* end, unsigned long* value) {
  const char* start = p;
  *value = 0;
  for (; p < end && p - start < 8; ++p) {
    const char c = *p, lower = static_cast<char>(c | 0x20);  // 'A' to 'F' as 'a' to 'f'
    const int digit = c >= '0' && c <= '9' ? c - '0'
                      : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
    if (digit < 0) break;
    *value = *value * 16 + static_cast<unsigned long>(digit);
  }
  return p > start;
}

// "  0238-023f : name" from `p` to `end`; false for any other line.
bool parse_line(const char* p, const char* end, IoportsLine* line) {
  const char* const start = p;
  while (p < end && *p == ' ') ++p;
  line->depth = static_cast<std::size_t>(p - start);
  if (!parse_hex(p, end, &line->first) || p == end || *p++ != '-') return false;
  if (!parse_hex(p, end, &line->last) || line->last < line->first) return false;
  if (end - p < 3 || std::strncmp(p, " : ", 3) != 0) return false;
  p += 3;
  while (end > p && (end[-1] == ' ' || end[-1] == '\r' || end[-1] == '\t')) --end;
  line->name = p;
  line->name_length = static_cast<std::size_t>(end - p);
  return true;
}

bool holds_card_port(const IoportsLine& line) {
  for (std::uint16_t port : hostio_granted_ports)
    if (hostio_card_port(port) && line.first <= port && port <= line.last) return true;
  return false;
}

// A bus's window holds the ports of every device behind it; it claims none itself.
bool bus_window(const IoportsLine& line) {
  return line.name_length >= 7 && std::strncmp(line.name, "PCI Bus", 7) == 0;
}

// The entry's name as a message shows it: control characters escaped (\r, \t, else
// \xHH), so that a message naming the driver stays one line; cut to fit at a whole byte.
void copy_name(char (&out)[sizeof HostioClaim::name], const char* name, std::size_t length) {
  static const char hex[] = "0123456789ABCDEF";
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    char piece[4] = {static_cast<char>(c)};
    std::size_t n = 1;
    if (c < 0x20 || c == 0x7F) {
      piece[0] = '\\';
      if (c == '\r' || c == '\t') piece[1] = c == '\r' ? 'r' : 't', n = 2;
      else piece[1] = 'x', piece[2] = hex[c >> 4], piece[3] = hex[c & 15], n = 4;
    }
    if (used + n >= sizeof out) break;
    for (std::size_t k = 0; k < n; ++k) out[used++] = piece[k];
  }
  out[used] = '\0';
}

}  // namespace

bool hostio_find_claim(const char* text, HostioClaim* claim) {
  *claim = HostioClaim{};
  bool found = false;
  std::size_t found_depth = 0;
  for (const char* p = text; *p;) {
    const char* end = std::strchr(p, '\n');
    if (!end) end = p + std::strlen(p);
    IoportsLine line;
    if (parse_line(p, end, &line)) {
      if (found && line.depth <= found_depth) break;  // past the claim's nested lines
      if (line.first == 0 && line.last == 0) {
        claim->hidden = true;
      } else if (holds_card_port(line) && !bus_window(line)) {
        claim->first = static_cast<std::uint16_t>(line.first);
        claim->last = static_cast<std::uint16_t>(line.last > 0xFFFF ? 0xFFFF : line.last);
        copy_name(claim->name, line.name, line.name_length);
        found = true;
        found_depth = line.depth;
      }
    }
    p = *end ? end + 1 : end;
  }
  return found;
}

int hostio_check_claims(const char* path, char* message, std::size_t size) {
  if (size > 0) message[0] = '\0';
  char text[hostio_ioports_max + 1];
  std::size_t used = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : 0;
  while (fd >= 0 && used < sizeof text - 1) {
    n = read(fd, text + used, sizeof text - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (fd >= 0) close(fd);
  if (n < 0) {
    std::snprintf(message, size, "cannot read %s (%s): the drivers' claims on the card "
                  "ports were not checked", path, std::strerror(error));
    return 0;
  }
  if (used == sizeof text - 1)  // full: drop the last line, which may be cut short
    while (used > 0 && text[used - 1] != '\n') --used;
  text[used] = '\0';
  HostioClaim claim;
  if (hostio_find_claim(text, &claim)) {
    std::snprintf(message, size, "%s claims the I/O ports 0x%04X-0x%04X (%s), where the "
                  "program would look for a card", claim.name, claim.first, claim.last, path);
    return 1;
  }
  if (claim.hidden)
    std::snprintf(message, size, "%s shows this user no port ranges: the drivers' claims "
                  "on the card ports were not checked", path);
  return 0;
}

namespace {

bool future_locked = false;  // mlockall(MCL_FUTURE) is in force

// The user's own RLIMIT_MEMLOCK, while a lifted one is in force: given back when the
// privileges go, so that a set-user-ID run leaves no raised limit behind.
rlimit user_memlock{};
bool memlock_lifted = false;

// With MCL_FUTURE, each new mapping (the heap's growth, a file's buffer) must fit under
// RLIMIT_MEMLOCK unless CAP_IPC_LOCK is held, and with the whole program locked the
// usual 8 MiB is soon reached: a refused mapping is worse than a page fault. So a
// process that may lift the limit does so while it locks...
void lift_memlock_limit() {
  rlimit before{};
  if (getrlimit(RLIMIT_MEMLOCK, &before) != 0) return;
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    limit = before;
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur == before.rlim_cur || setrlimit(RLIMIT_MEMLOCK, &limit) != 0) return;
  }
  if (!memlock_lifted) user_memlock = before;
  memlock_lifted = true;
}

// ...and puts the user's limit back when it gives up its privileges (lowering a limit
// needs none).
void restore_memlock_limit() {
  if (memlock_lifted && setrlimit(RLIMIT_MEMLOCK, &user_memlock) == 0) memlock_lifted = false;
}

// A process that is, or is about to be, held to a limit (CAP_IPC_LOCK not held after,
// `privileged_after` false) keeps what it has locked and no longer locks what comes.
void keep_future_locks_within_limit(bool privileged_after) {
  rlimit limit{};
  if (!future_locked || privileged_after || getrlimit(RLIMIT_MEMLOCK, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY)
    return;
  if (mlockall(MCL_CURRENT) == 0) future_locked = false;
}

// Touches the stack the program is likely to use, so that it is there to be locked.
void prefault_stack() {
  volatile char stack[64 * 1024];
  for (std::size_t i = 0; i < sizeof stack; i += 4096) stack[i] = 0;
}

// The scheduler's system call: glibc's sched_setscheduler makes it, musl's only fails
// (ENOSYS), so there it is made directly.
int set_scheduler(int policy, const sched_param* param) {
#ifdef __GLIBC__
  return sched_setscheduler(0, policy, param);
#else
  return static_cast<int>(syscall(SYS_sched_setscheduler, 0, policy, param));
#endif
}

}  // namespace

bool realtime_enter(char* note, std::size_t size) {
  sched_param param{};
  param.sched_priority = hostio_realtime_priority;
  const bool scheduled = set_scheduler(SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
  const int schedule_error = errno;
  prefault_stack();
  lift_memlock_limit();
  const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
  const int lock_error = errno;
  if (locked) future_locked = true;
  keep_future_locks_within_limit(has_effective(CAP_IPC_LOCK));
  if (size > 0) note[0] = '\0';
  if (scheduled && locked) return true;
  char what[160];
  if (!scheduled && !locked)
    std::snprintf(what, sizeof what, "allows neither real-time scheduling "
                  "(sched_setscheduler: %s) nor locked memory (mlockall: %s)",
                  std::strerror(schedule_error), std::strerror(lock_error));
  else if (!scheduled)
    std::snprintf(what, sizeof what, "does not allow real-time scheduling "
                  "(sched_setscheduler: %s)", std::strerror(schedule_error));
  else
    std::snprintf(what, sizeof what, "does not allow locked memory (mlockall: %s)",
                  std::strerror(lock_error));
  std::snprintf(note, size, "the system %s: other work on the host may delay the "
                "measurement", what);
  return false;
}

void realtime_leave() {
  sched_param param{};
  set_scheduler(SCHED_OTHER, &param);
}

namespace {

bool capability_kept = false;  // privileges_drop kept one capability

// Set once the run is found to hold something to give up: from then on it stays out of
// reach of its user's debugger and of /proc/PID/mem, whatever the kernel's reset of the
// flag at each change of credentials (to fs.suid_dumpable, which an administrator may
// have set to 1).
bool undumpable = false;

void stay_undumpable() {
  if (undumpable) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Sets every capability set to `keep` alone (0: none) in effective and permitted, none
// inheritable, and clears the ambient set.
bool capabilities_set(std::uint64_t keep) {
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int i = 0; i < 2; ++i)
    data[i].effective = data[i].permitted = static_cast<std::uint32_t>(keep >> (32 * i));
  return syscall(SYS_capset, &header, data) == 0;
}

bool holds_only(std::uint64_t keep) {
  __user_cap_data_struct d[2]{};
  if (!capabilities(d)) return false;
  const std::uint64_t effective = d[0].effective | std::uint64_t{d[1].effective} << 32;
  const std::uint64_t permitted = d[0].permitted | std::uint64_t{d[1].permitted} << 32;
  return effective == keep && permitted == keep && (d[0].inheritable | d[1].inheritable) == 0;
}

}  // namespace

bool privileges_drop(char* message, std::size_t size, int keep_capability) {
  if (!undumpable) privileges_guard();  // a caller that did not guard first
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  // The bounding set while CAP_SETPCAP may still be held; where it is not, no_new_privs
  // alone keeps execve from giving capabilities.
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap)
    prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  restore_memlock_limit();
  keep_future_locks_within_limit(false);  // CAP_IPC_LOCK goes now
  // Each change of credentials is followed at once by the dumpable flag set again: the
  // kernel has just reset it (errno kept for the message).
  int error = setresgid(rgid, rgid, rgid) == 0 ? 0 : errno;
  stay_undumpable();
  if (error) return failed(message, size, "setresgid", error);
  error = setresuid(ruid, ruid, ruid) == 0 ? 0 : errno;
  stay_undumpable();
  if (error) return failed(message, size, "setresuid", error);
  const std::uint64_t keep =
      keep_capability >= 0 && has_effective(keep_capability) ? std::uint64_t{1} << keep_capability : 0;
  error = capabilities_set(keep) ? 0 : errno;
  stay_undumpable();
  if (error) return failed(message, size, "capset", error);
  capability_kept = keep != 0;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return failed(message, size, "prctl(PR_SET_NO_NEW_PRIVS)", errno);

  // Beyond regaining: no capability left but the one kept, and a former id cannot be
  // taken back.
  const bool caps_left = !holds_only(keep);
  const bool regained = (euid != ruid && setresuid(-1, euid, -1) == 0) ||
                        (suid != ruid && setresuid(-1, suid, -1) == 0) ||
                        (egid != rgid && setresgid(-1, egid, -1) == 0) ||
                        (sgid != rgid && setresgid(-1, sgid, -1) == 0);
  stay_undumpable();
  if (caps_left || regained) {
    std::snprintf(message, size, "cannot give up privileges (%s could still be had)",
                  caps_left ? "capabilities" : "the former user or group");
    return false;
  }
  return true;
}

void privileges_drop_kept() {
  if (capability_kept) capabilities_set(0);
  stay_undumpable();
  capability_kept = false;
}

bool privileges_held() {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  __user_cap_data_struct data[2]{};
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 ||
      !capabilities(data))
    return true;  // not known: taken as held
  return ruid != euid || ruid != suid || rgid != egid || rgid != sgid ||
         (data[0].permitted | data[1].permitted) != 0;
}

void privileges_guard() {
  if (!privileges_held()) return;
  undumpable = true;
  stay_undumpable();
}
