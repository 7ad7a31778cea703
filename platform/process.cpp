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

void write_err(const char* text) { fd_write_all(2, text, std::strlen(text)); }

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// What the note concludes: where the program's measurement windows were measured again
// until undisturbed, that no verdict rests on a disturbed one; else a doubt worded for
// the outcome the user saw: a missing card (5), failed tests (1 to 4), or figures in
// general (a program that tells the platform of no windows).
void conclude(const Report& r, int status, char* out, std::size_t size) {
  const char* blame = status == 5 ? "the missing card may be the host's doing, not the card's"
                      : status >= 1 && status <= 4 ? "a FAIL may be the host's, not the card's"
                                                   : "the figures may be the host's, not the card's";
  const bool one_again = r.windows_measured_again == 1, one_left = r.disturbed_windows == 1;
  char again[96] = "";
  if (r.windows_measured_again)
    std::snprintf(again, sizeof again, "%u measurement window%s measured again",
                  r.windows_measured_again, one_again ? " was" : "s were");
  if (r.windows == 0)
    std::snprintf(out, size, "%s", blame);
  else if (r.disturbed_windows == 0)
    std::snprintf(out, size, "%s%severy verdict rests on an undisturbed measurement", again,
                  *again ? " and " : "");
  else
    std::snprintf(out, size, "%s%s%u verdict%s on a window still disturbed after %u "
                  "measurements: %s", again, *again ? "; " : "", r.disturbed_windows,
                  one_left ? " rests" : "s rest", static_cast<unsigned>(window_measurements_max),
                  blame);
}

// The note of what the host did to a run on the real clock, and what it means for the
// verdicts.
void note_host_figures(const SimHostFigures& f, int status) {
  if (f.late_ticks == 0 && f.stalls == 0 && f.skewed_windows == 0) return;
  char conclusion[256];
  conclude(machine.report, status, conclusion, sizeof conclusion);
  char line[600];
  std::snprintf(line, sizeof line,
                "note: the host held this program off %u times (worst %.3f ms), delivered %u "
                "timer ticks late (worst %.3f ms) and skewed %u measurement windows (worst "
                "%.3f ms); %s",
                f.stalls, ms(f.worst_stall_ns), f.late_ticks, ms(f.worst_late_ns),
                f.skewed_windows, ms(f.worst_skew_ns), conclusion);
  process_message(line);
}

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
  write_err(machine.process.program_shown);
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

void process_set_program(Process* p, const char* name) {
  std::snprintf(p->program, sizeof p->program, "%s", name);
  ArgShown shown;
  std::snprintf(p->program_shown, sizeof p->program_shown, "%s", arg_shown(p->program, shown));
}

void process_message(const char* text) {
  char line[1024];
  std::snprintf(line, sizeof line, "%s: %s\n", machine.process.program_shown, text);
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
  stack_t ss{};
  ss.ss_sp = machine.process.fatal_stack;
  ss.ss_size = sizeof machine.process.fatal_stack;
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
  const SimHostFigures figures = sim_host_figures();
  sim_stop();
  const int run_status = status;
  status = outputs_finish(status);  // the outputs checked and the report written: 74 if lost
  if (hooked)
    process_message("warning: interrupt 1Ch is still hooked at exit; on a PC the next timer "
                    "tick would run code that is gone");
  note_host_figures(figures, run_status);
  if (machine.process.exit_hook) machine.process.exit_hook(status);
  std::exit(status);
}
