// A tracer for the console's tests: it runs a program and everything that program starts
// under ptrace and logs, in the order they happened, the system calls that decide what
// reaches a medium and what the screen says, so that a test can check their order
// (a report said saved only after its file system was written out) and, with --fail,
// what the console does when one of them fails.
//
//   console_syscalls LOG [--fail CALL SUFFIX N ERRNO] -- PROGRAM [ARG]...
//
// LOG gets one line per event; a call is logged when it returned, a write to a terminal
// when it was made (its text, escaped, at most 200 bytes):
//   PID exec PATH                   a program started (after execve)
//   PID rename OLD NEW = RET        rename, renameat, renameat2
//   PID syncfs PATH = RET           the descriptor's path
//   PID fsync PATH = RET            fsync and fdatasync
//   PID write PATH "TEXT"           writes to /dev/pts/* and /dev/tty*
//   PID exit STATUS                 a process ended (128 + N: killed by signal N)
// RET is the value the program saw: 0, or -ERRNO. --fail makes the Nth call (0: every
// call) of CALL (syncfs, fsync or rename) whose path (rename: its new path) ends in
// SUFFIX return -ERRNO after the kernel did its work, as a medium that failed would.
// The tracer ends with PROGRAM's exit status; 125 when it cannot trace (the reason on
// standard error), so that a test can tell that from the program's own end.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::FILE* log_file = nullptr;
std::string fail_call, fail_suffix;
long fail_nth = -1;  // -1: nothing fails
int fail_errno = 0;
long fail_seen = 0;

struct Entry {
  long nr = -1;
  unsigned long long args[6] = {};
  std::string what;  // the call's logged text, made at its entry
  bool fail = false;
};
std::map<pid_t, Entry> entries;

std::string read_string(pid_t pid, unsigned long long address, std::size_t limit) {
  std::string s;
  char buf[256];
  while (s.size() < limit) {
    iovec local{buf, sizeof buf};
    iovec remote{reinterpret_cast<void*>(address + s.size()), sizeof buf};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    const void* nul = std::memchr(buf, 0, static_cast<std::size_t>(n));
    if (nul != nullptr) {
      s.append(buf, static_cast<const char*>(nul) - buf);
      break;
    }
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s.substr(0, limit);
}

std::string read_bytes(pid_t pid, unsigned long long address, std::size_t size) {
  std::string s(size, '\0');
  iovec local{s.data(), size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

std::string fd_path(pid_t pid, unsigned long long fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", pid, fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7F) out += '.';
    else out += static_cast<char>(c);
  }
  return out;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// At a call's entry: what to log of it at its exit, and whether it is to fail.
void at_entry(pid_t pid, Entry& e) {
  std::string call, path;
  switch (e.nr) {
    case SYS_rename:
      call = "rename";
      path = read_string(pid, e.args[1], 4096);
      e.what = "rename " + read_string(pid, e.args[0], 4096) + " " + path;
      break;
    case SYS_renameat:
    case SYS_renameat2:
      call = "rename";
      path = read_string(pid, e.args[3], 4096);
      e.what = "rename " + read_string(pid, e.args[1], 4096) + " " + path;
      break;
    case SYS_syncfs:
      call = "syncfs";
      path = fd_path(pid, e.args[0]);
      e.what = "syncfs " + path;
      break;
    case SYS_fsync:
    case SYS_fdatasync:
      call = "fsync";
      path = fd_path(pid, e.args[0]);
      e.what = "fsync " + path;
      break;
    case SYS_write: {
      path = fd_path(pid, e.args[0]);
      if (path.compare(0, 9, "/dev/pts/") == 0 || path.compare(0, 8, "/dev/tty") == 0) {
        const std::size_t size = e.args[2] < 200 ? static_cast<std::size_t>(e.args[2]) : 200;
        std::fprintf(log_file, "%d write %s \"%s\"\n", pid, path.c_str(),
                     escaped(read_bytes(pid, e.args[1], size)).c_str());
      }
      return;
    }
    default:
      return;
  }
  if (call == fail_call && ends_with(path, fail_suffix)) {
    ++fail_seen;
    e.fail = fail_nth == 0 || fail_seen == fail_nth;
  }
}

// At a call's exit: the result the program sees, failed as asked.
void at_exit(pid_t pid, Entry& e, long long rval) {
  if (e.what.empty()) return;
#if defined(__x86_64__)
  if (e.fail) {
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0) {
      regs.rax = static_cast<unsigned long long>(-static_cast<long long>(fail_errno));
      if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0) rval = -fail_errno;
    }
  }
#endif
  std::fprintf(log_file, "%d %s = %lld\n", pid, e.what.c_str(), rval);
  e.what.clear();
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc < 4) {
    std::fprintf(stderr, "usage: console_syscalls LOG [--fail CALL SUFFIX N ERRNO] -- PROGRAM [ARG]...\n");
    return 125;
  }
  const char* log_path = argv[i++];
  if (i + 4 < argc && std::strcmp(argv[i], "--fail") == 0) {
    fail_call = argv[i + 1];
    fail_suffix = argv[i + 2];
    fail_nth = std::atol(argv[i + 3]);
    fail_errno = std::atoi(argv[i + 4]);
    i += 5;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::fprintf(stderr, "console_syscalls: -- PROGRAM expected\n");
    return 125;
  }
  ++i;
#if !defined(__x86_64__)
  if (fail_nth >= 0) {
    std::fprintf(stderr, "console_syscalls: --fail works only on x86-64\n");
    return 125;
  }
#endif
  log_file = std::fopen(log_path, "w");
  if (log_file == nullptr) {
    std::fprintf(stderr, "console_syscalls: %s: %s\n", log_path, std::strerror(errno));
    return 125;
  }
  std::setvbuf(log_file, nullptr, _IOLBF, 0);

  const pid_t root = fork();
  if (root < 0) return 125;
  if (root == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
    // LeakSanitizer traces the process it checks, which a traced process refuses: a
    // sanitized program checks no leaks here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    raise(SIGSTOP);
    execv(argv[i], argv + i);
    _exit(127);
  }
  int status = 0;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "console_syscalls: ptrace refused\n");
    return 125;
  }
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, root, nullptr, options) != 0) {
    std::fprintf(stderr, "console_syscalls: PTRACE_SETOPTIONS: %s\n", std::strerror(errno));
    kill(root, SIGKILL);
    return 125;
  }
  ptrace(PTRACE_SYSCALL, root, nullptr, nullptr);
  int root_status = 125;
  std::map<pid_t, bool> known{{root, true}};
  for (;;) {
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every tracee has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::fprintf(log_file, "%d exit %d\n", pid, code);
      if (pid == root) root_status = code;
      entries.erase(pid);
      known.erase(pid);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0) {
        Entry& e = entries[pid];
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          e = Entry{};
          e.nr = static_cast<long>(info.entry.nr);
          for (int k = 0; k < 6; ++k) e.args[k] = info.entry.args[k];
          at_entry(pid, e);
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          at_exit(pid, e, info.exit.rval);
        }
      }
    } else if (event == PTRACE_EVENT_EXEC) {
      char link[64], target[4096];
      std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
      const ssize_t n = readlink(link, target, sizeof target - 1);
      std::fprintf(log_file, "%d exec %s\n", pid, n > 0 ? std::string(target, static_cast<std::size_t>(n)).c_str() : "?");
      entries.erase(pid);  // the execve's exit stop comes without its entry's state
    } else if (event != 0) {
      // fork, vfork, clone: the new process is traced and starts with a SIGSTOP.
    } else if (sig == SIGSTOP && !known.count(pid)) {
      known[pid] = true;  // a new tracee's first stop
    } else {
      deliver = sig;
    }
    known[pid] = true;
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }
  std::fclose(log_file);
  return root_status;
}
