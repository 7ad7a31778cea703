// The process of a program on the platform: the user break (Ctrl-C, SIGTERM, SIGHUP),
// taken only at the main line's console, vector and exit operations; the exit, with its
// warnings; and the fatal signals, which end the process at once with status 255.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ucontext.h>
#include <unistd.h>

#include "platform/internal/machine.h"

namespace {

constexpr std::int64_t counter_step_ns = sim_txb23_period_ns;

void write_err(const char* text) { fd_write_all(2, text, std::strlen(text)); }

// The default action of a break: the tick given back, the process ended.
[[noreturn]] void default_break() {
  const std::int64_t t = machine_now();
  machine.cpu.vectors[tick_vector].store(bios_iret);
  emit(SimEventKind::vector_bios, tick_vector, 0, t);
  process_finish(1, t);
}

extern "C" void on_break_signal(int) { machine.process.break_pending = 1; }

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
  write_err(machine.process.program);
  if (sig == SIGFPE)
    write_err(": fatal: integer division by zero\n");
  else if (near_stack_pointer(info->si_addr, context))
    write_err(": fatal: stack overflow\n");
  else
    write_err(": fatal: memory fault\n");
  _exit(255);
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

void process_message(const char* text) {
  char line[512];
  std::snprintf(line, sizeof line, "%s: %s\n", machine.process.program, text);
  write_err(line);
}

void process_catch_breaks() {
  struct sigaction sa {};
  sa.sa_handler = on_break_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a break ends a wait for console input
  for (int sig : break_signals) sigaction(sig, &sa, nullptr);
}

void process_catch_fatal_signals() {
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
  sigaction(SIGFPE, &sa, nullptr);
  sigaction(SIGSEGV, &sa, nullptr);
}

void process_notice_break() {
  Process& p = machine.process;
  if (!p.break_pending) return;
  p.break_pending = 0;
  report_note_break();
  const BreakHandler handler = p.break_handler;
  p.break_handler = nullptr;
  if (!handler) default_break();
  handler(2);
}

void process_finish(int status, std::int64_t t) {
  status &= 0xFF;
  emit(SimEventKind::exit, 0, static_cast<std::uint8_t>(status), t);
  console_flush(&machine.console);
  const bool hooked = machine.cpu.vectors[tick_vector].load() != bios_iret;
  const std::int64_t late = sim_worst_tick_lateness_ns();
  const bool real = !on_virtual_clock();
  sim_stop();
  status = outputs_finish(status);  // the outputs checked and the report written: 74 if lost
  char line[256];
  if (hooked)
    process_message("warning: interrupt 1Ch is still hooked at exit; on a PC the next timer "
                    "tick would run code that is gone");
  if (real && late > counter_step_ns) {
    std::snprintf(line, sizeof line,
                  "note: the host delivered a timer tick %.3f ms late (more than one counter "
                  "step, 0.238 ms); a FAIL may be the host's, not the card's",
                  static_cast<double>(late) / 1e6);
    process_message(line);
  }
  if (machine.process.exit_hook) machine.process.exit_hook(status);
  std::exit(status);
}
