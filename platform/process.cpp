// The process of a program on the platform: its name in messages, the break signals
// (Ctrl-C, SIGTERM, SIGHUP and the others of process.h), which only mark a break
// pending, SIGALRM, dropped where it is not the real clock's tick, and the fatal signals,
// which end the process at once with status 255. The signal handlers reach the Process
// through the link that catching them set.
#include "platform/internal/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/ioctl.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/exit_status.h"

namespace {

// The process the break and fatal signals are about: one per process, as signals are.
Process* breaking = nullptr;
Process* failing = nullptr;

void write_err(const char* text) { fd_write_all(2, text, std::strlen(text)); }

extern "C" void on_break_signal(int) { breaking->break_pending = 1; }

// A SIGALRM that no timer of the platform sent: no tick, nothing at all. Caught rather
// than ignored, so that a program the application starts gets SIGALRM at its default.
extern "C" void on_stray_alarm(int) {}

// A fault within this distance of the stack pointer is the stack running into its end.
constexpr std::uintptr_t stack_reach = 64 * 1024;

bool near_stack_pointer(const void* fault, void* context) {
#if defined(__x86_64__)
  const auto sp = static_cast<std::uintptr_t>(
      static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
  const auto at = reinterpret_cast<std::uintptr_t>(fault);
  return at + stack_reach >= sp && at <= sp + stack_reach;
#else
  (void)fault;
  (void)context;
  return true;
#endif
}

// Fatal errors: one line on standard error and status 255, no clean-up.
extern "C" void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  write_err(failing->program_shown);
  if (sig == SIGFPE)
    write_err(": fatal: integer division by zero\n");
  else if (near_stack_pointer(info->si_addr, context))
    write_err(": fatal: stack overflow\n");
  else
    write_err(": fatal: memory fault\n");
  _exit(exit_fatal);
}

}  // namespace

bool fd_write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void process_reset(Process* p) {
  p->break_pending = 0;
  p->break_handler = nullptr;
}

void process_set_program(Process* p, const char* name) {
  const std::size_t kept = utf8_fit(name, sizeof p->program - 1);  // never inside a character
  std::memcpy(p->program, name, kept);
  p->program[kept] = '\0';
  ArgShown shown;
  std::snprintf(p->program_shown, sizeof p->program_shown, "%s", arg_shown(p->program, shown));
}

void process_message(const Process* p, const char* text) {
  char line[1024];
  std::snprintf(line, sizeof line, "%s: %s\n", p->program_shown, text);
  write_err(line);
}

void wrap_words(const char* text, int width, char* out, std::size_t size) {
  if (size == 0) return;
  std::size_t used = 0;
  int column = 0;
  while (*text && used + 1 < size) {
    const std::size_t word = std::strcspn(text, " ");
    if (column > 0 && column + 1 + static_cast<int>(word) > width) {
      out[used++] = '\n';
      column = 0;
    } else if (column > 0) {
      out[used++] = ' ';
      ++column;
    }
    const std::size_t n = std::min(word, size - 1 - used);
    std::memcpy(out + used, text, n);
    used += n;
    column += static_cast<int>(word);
    text += word;
    while (*text == ' ') ++text;
  }
  out[used] = '\0';
}

void process_note(const Process* p, const char* text) {
  winsize ws{};
  if (!::isatty(2) || ::ioctl(2, TIOCGWINSZ, &ws) != 0 || ws.ws_col < 20) {
    process_message(p, text);
    return;
  }
  char line[1024], wrapped[1100];
  std::snprintf(line, sizeof line, "%s: %s", p->program_shown, text);
  wrap_words(line, ws.ws_col, wrapped, sizeof wrapped - 1);
  std::strcat(wrapped, "\n");
  write_err(wrapped);
}

void process_catch_breaks(Process* p) {
  breaking = p;
  struct sigaction sa {};
  sa.sa_handler = on_break_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a break ends a wait for console input
  const sigset_t breaks = break_signal_set();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&breaks, sig) != 1) continue;
    // A signal that already has a handler other than ours belongs to whoever installed
    // it before the program ran (a profiler's SIGPROF: every sample a break would end
    // the run at once) and is left to it. One that the host keeps for itself (a tool's
    // own real-time signal, as under valgrind) is refused by sigaction and stays the
    // host's.
    struct sigaction now {};
    if (sigaction(sig, nullptr, &now) != 0) continue;
    const bool handled = (now.sa_flags & SA_SIGINFO) != 0 ||
                         (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN &&
                          now.sa_handler != on_break_signal);
    if (!handled) sigaction(sig, &sa, nullptr);
  }
  struct sigaction alarm {};
  alarm.sa_handler = on_stray_alarm;
  sigemptyset(&alarm.sa_mask);
  alarm.sa_flags = SA_RESTART;  // an interrupted read or write goes on as if nothing came
  sigaction(SIGALRM, &alarm, nullptr);
}

void process_catch_fatal_signals(Process* p) {
  failing = p;
  stack_t ss{};
  ss.ss_sp = p->fatal_stack;
  ss.ss_size = sizeof p->fatal_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
  sigaction(SIGFPE, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
}
