// The platform operations on the simulated PC: the I/O bus, the interrupt flag and the
// timer tick, the vector table, the console, the user break and the process exit.
//
// On the virtual clock every operation first lets a due tick in (an interrupt is taken
// between instructions), then does its work at the current time and costs its fixed
// amount of virtual time. On the real clock the tick is a signal (realclock.cpp) and
// port accesses are paced to the same costs on the host's monotonic clock.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/machine.h"

Machine machine;

namespace {

constexpr std::uint8_t tick_vector = 0x1C;
constexpr std::int64_t counter_step_ns = sim_txb23_period_ns;

char program[64] = "txbtest";

// Ctrl-C, and the ways a session ends a program, all count as a user break.
constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t break_pending = 0;
BreakHandler break_handler = nullptr;

char* capture = nullptr;
std::size_t capture_size = 0, capture_used = 0;
const char* input = nullptr;

void (*exit_hook)(int) = nullptr;

void bios_iret() {}

bool is_virtual() { return machine.clock == SimClock::virtual_clock; }

std::int64_t now() { return is_virtual() ? machine.now : host_now(); }

// The interrupt check between instructions: a due tick is taken while IF is set.
inline void take_due_tick() {
  if (machine.now >= machine.next_tick && machine.interrupts) machine_take_tick();
}

// Starts an operation of `cost` virtual ns: lets a due tick in, returns its time.
inline std::int64_t begin_op(std::int64_t cost) {
  if (!is_virtual()) return host_now();
  take_due_tick();
  const std::int64_t t = machine.now;
  machine.now = t + cost;
  return t;
}

// Ends an operation begun at `t`: on the real clock it lasts its bus cost.
inline void pace(std::int64_t t, std::int64_t cost) {
  if (!is_virtual()) host_wait_until(t + cost);
}

inline void emit(SimEventKind kind, std::uint16_t port, std::uint8_t value, std::int64_t t) {
  if (machine.tracing) trace_event(kind, port, value, t);
}

// The bus decodes each port in one place: a test's devices first, then the system
// board's own ports (the interval timer's channel 2 and system control), then the cards.
struct Decoded {
  enum Kind : std::uint8_t { nothing, device, board, card } kind;
  int index;             // which device or card
  std::uint16_t offset;  // a card's port: base + offset
};

inline Decoded decode(std::uint16_t port) {
  for (int i = 0; i < machine.device_count; ++i)
    if (port >= machine.devices[i].first && port <= machine.devices[i].last)
      return {Decoded::device, i, 0};
  if (port == 0x42 || port == 0x43 || port == 0x61) return {Decoded::board, 0, 0};
  for (int i = 0; i < machine.card_count; ++i) {
    const auto offset = static_cast<std::uint16_t>(port - machine.cards[i].config.base);
    if (offset < 8) return {Decoded::card, i, offset};
  }
  return {Decoded::nothing, 0, 0};
}

inline std::uint8_t bus_read(std::uint16_t port, std::int64_t t) {
  const Decoded d = decode(port);
  switch (d.kind) {
    case Decoded::card: {
      TxbCard* card = &machine.cards[d.index];
      if (d.offset == 5) return txb_counter_port(card, t);  // the measurement's hot path
      return txb_read(card, d.offset, t);
    }
    case Decoded::board:
      return pit_read(port, t);
    case Decoded::device: {
      const SimDevice& device = machine.devices[d.index];
      return device.read ? device.read(device.context, port) : 0xFF;
    }
    case Decoded::nothing:
      break;
  }
  return 0xFF;  // no device: the bus floats high
}

inline void bus_write(std::uint16_t port, std::uint8_t value, std::int64_t t) {
  const Decoded d = decode(port);
  switch (d.kind) {
    case Decoded::card:
      return txb_write(&machine.cards[d.index], d.offset, value, t);
    case Decoded::board:
      return pit_write(port, value, t);
    case Decoded::device: {
      const SimDevice& device = machine.devices[d.index];
      if (device.write) device.write(device.context, port, value);
      return;
    }
    case Decoded::nothing:
      return;
  }
}

// On the real clock the signal is blocked before IF reads clear and unblocked after
// it reads set, so that a tick never meets a flag that disagrees with the mask.
void set_interrupt_flag(bool enabled) {
  const bool signal = !is_virtual() && !machine.in_tick;
  if (!enabled && signal) host_mask(true);
  machine.interrupts = enabled;
  if (enabled && signal) host_mask(false);
}

void write_err(const char* text) { fd_write_all(2, text, std::strlen(text)); }

// Ends the process: the exit event, the output written out, the timer stopped, the
// warnings, then the status.
[[noreturn]] void finish_exit(int status, std::int64_t t) {
  status &= 0xFF;
  emit(SimEventKind::exit, 0, static_cast<std::uint8_t>(status), t);
  std::fflush(stdout);
  const bool hooked = machine.vectors[tick_vector].load() != bios_iret;
  const std::int64_t late = sim_worst_tick_lateness_ns();
  const bool real = !is_virtual();
  sim_stop();
  char line[256];
  if (hooked) {
    std::snprintf(line, sizeof line,
                  "%s: warning: interrupt 1Ch is still hooked at exit; on a PC the next "
                  "timer tick would run code that is gone\n",
                  program);
    write_err(line);
  }
  if (real && late > counter_step_ns) {
    std::snprintf(line, sizeof line,
                  "%s: note: the host delivered a timer tick %.3f ms late (more than one "
                  "counter step, 0.238 ms); a FAIL may be the host's, not the card's\n",
                  program, static_cast<double>(late) / 1e6);
    write_err(line);
  }
  if (exit_hook) exit_hook(status);
  std::exit(status);
}

// The default action of a break: the tick given back, the process ended.
[[noreturn]] void default_break() {
  const std::int64_t t = now();
  machine.vectors[tick_vector].store(bios_iret);
  emit(SimEventKind::vector_bios, tick_vector, 0, t);
  finish_exit(1, t);
}

// A pending break is noticed here: the registration goes back to the default first.
void notice_break() {
  if (!break_pending) return;
  break_pending = 0;
  const BreakHandler handler = break_handler;
  break_handler = nullptr;
  if (!handler) default_break();
  handler(2);
}

extern "C" void on_break_signal(int) { break_pending = 1; }

void install_break_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_break_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a break ends a wait for console input
  for (int sig : break_signals) sigaction(sig, &sa, nullptr);
}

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
  write_err(program);
  if (sig == SIGFPE)
    write_err(": fatal: integer division by zero\n");
  else if (near_stack_pointer(info->si_addr, context))
    write_err(": fatal: stack overflow\n");
  else
    write_err(": fatal: memory fault\n");
  _exit(255);
}

void install_fatal_signals() {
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

// Console output. The formatter knows the conversions the system uses.
void out(const char* text, std::size_t n) {
  if (capture) {
    const std::size_t room = capture_size - 1 - capture_used;
    if (n > room) n = room;
    std::memcpy(capture + capture_used, text, n);
    capture_used += n;
    capture[capture_used] = '\0';
    return;
  }
  std::fwrite(text, 1, n, stdout);
}

void format(const char* f, va_list ap) {
  char buf[512];
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n == sizeof buf) {
      out(buf, n);
      n = 0;
    }
    buf[n++] = c;
  };
  for (; *f; ++f) {
    if (*f != '%' || f[1] == '\0') {
      put(*f);
      continue;
    }
    char digits[8];
    int d = 0;
    switch (*++f) {
      case 's':
        for (const char* s = va_arg(ap, const char*); s && *s; ++s) put(*s);
        break;
      case 'u': {
        auto v = static_cast<std::uint16_t>(va_arg(ap, unsigned));
        do digits[d++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
        while (d) put(digits[--d]);
        break;
      }
      case 'X': {
        auto v = static_cast<std::uint16_t>(va_arg(ap, unsigned));
        do digits[d++] = "0123456789ABCDEF"[v % 16]; while ((v /= 16) != 0);
        while (d) put(digits[--d]);
        break;
      }
      case '%':
        put('%');
        break;
      default:  // not a conversion of ours: shown as written
        put('%');
        put(*f);
        break;
    }
  }
  out(buf, n);
}

// Waits until standard input has something to read (or its end) or a break arrives.
// The break signals are blocked from the check of break_pending until ppoll unblocks
// them atomically, so a break that comes just before the wait still ends it.
// Returns false when a tick ended the wait early.
bool wait_for_input() {
  sigset_t breaks, old;
  sigemptyset(&breaks);
  for (int sig : break_signals) sigaddset(&breaks, sig);
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  bool ready = true;
  if (!break_pending) {
    pollfd in{0, POLLIN, 0};
    const int r = ppoll(&in, 1, nullptr, &old);
    ready = r > 0 || (r < 0 && errno != EINTR) || break_pending;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ready;
}

int read_input_line() {
  if (*input == '\0') return -1;
  const int first = static_cast<unsigned char>(*input);
  while (*input && *input != '\n') ++input;
  if (*input == '\n') ++input;
  return first;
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

// ---- ticks -------------------------------------------------------------------------

void machine_take_tick() {
  const std::int64_t t = now();
  // Ticks missed while masked are lost: one at most stays pending.
  if (is_virtual()) machine.next_tick = (t / sim_tick_ns + 1) * sim_tick_ns;
  emit(SimEventKind::tick, 0, 0, t);
  if (is_virtual()) machine.now += sim_tick_entry_ns;
  const std::sig_atomic_t flag = machine.interrupts;
  machine.in_tick = 1;
  machine.interrupts = 0;
  machine.bios_ticks.fetch_add(1, std::memory_order_relaxed);  // the BIOS's tick count
  machine.vectors[tick_vector].load(std::memory_order_relaxed)();  // then interrupt 1Ch
  machine.interrupts = flag;
  machine.in_tick = 0;
  emit(SimEventKind::tick_end, 0, 0, now());
}

// ---- the platform operations -------------------------------------------------------

std::uint8_t port_in(std::uint16_t port) {
  const std::int64_t t = begin_op(sim_port_ns);
  const std::uint8_t value = bus_read(port, t);
  emit(SimEventKind::in, port, value, t);
  pace(t, sim_port_ns);
  return value;
}

void port_out(std::uint16_t port, std::uint8_t value) {
  const std::int64_t t = begin_op(sim_port_ns);
  bus_write(port, value, t);
  emit(SimEventKind::out, port, value, t);
  pace(t, sim_port_ns);
}

void io_pause() {
  const std::int64_t t = begin_op(sim_pause_ns);
  emit(SimEventKind::pause, 0, 0, t);
  pace(t, sim_pause_ns);
}

void interrupts_off() {
  const std::int64_t t = begin_op(sim_mask_ns);
  set_interrupt_flag(false);
  emit(SimEventKind::cli, 0, 0, t);
}

void interrupts_on() {
  const std::int64_t t = begin_op(sim_mask_ns);
  emit(SimEventKind::sti, 0, 0, t);
  set_interrupt_flag(true);  // on the real clock a pending tick arrives right here
  if (is_virtual()) take_due_tick();
}

void cpu_relax() {
  if (is_virtual()) {
    begin_op(sim_poll_ns);
    return;
  }
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

InterruptHandler vector_get(std::uint8_t number) {
  notice_break();
  begin_op(sim_vector_ns);
  return machine.vectors[number].load();
}

void vector_set(std::uint8_t number, InterruptHandler handler) {
  notice_break();
  const std::int64_t t = begin_op(sim_vector_ns);
  machine.vectors[number].store(handler ? handler : bios_iret);
  emit(handler && handler != bios_iret ? SimEventKind::vector_hooked : SimEventKind::vector_bios,
       number, 0, t);
}

void interrupt_chain(InterruptHandler handler) {
  const bool enabled = machine.interrupts;  // the flags, as an interrupt pushes them
  if (enabled) set_interrupt_flag(false);
  handler();
  if (enabled) set_interrupt_flag(true);
}

void console_print(const char* f, ...) {
  notice_break();
  begin_op(sim_console_ns);
  va_list ap;
  va_start(ap, f);
  format(f, ap);
  va_end(ap);
  if (!capture) std::fflush(stdout);
}

int console_read_char() {
  notice_break();
  begin_op(sim_console_ns);
  std::fflush(stdout);
  if (input) return read_input_line();
  int first = -1;
  for (;;) {
    if (!wait_for_input()) continue;
    notice_break();
    unsigned char c;
    const ssize_t n = ::read(0, &c, 1);
    if (n == 1) {
      if (first < 0) first = c;
      if (c == '\n') return first;
    } else if (n == 0) {
      return first;  // end of input
    } else if (errno != EINTR) {
      return first;
    }
  }
}

void break_handler_set(BreakHandler handler) { break_handler = handler; }

void process_exit(int status) {
  notice_break();
  finish_exit(status, begin_op(sim_console_ns));
}

// ---- the simulator's controls ------------------------------------------------------

void platform_start(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    std::snprintf(program, sizeof program, "%s", slash ? slash + 1 : argv[0]);
  }
  static SimConfig config;
  char message[512];
  switch (sim_parse_args(argc, argv, &config, message, sizeof message)) {
    case sim_args_help:
      sim_print_usage(program);
      std::exit(0);
    case sim_args_version:
      std::printf("%s 2.10\nTXB card support library on a simulated PC\n", program);
      std::exit(0);
    case sim_args_bad:
      std::fprintf(stderr, "%s: %s (see '%s --help')\n", program, message, program);
      std::exit(64);
    case sim_args_run:
      break;
  }
  if (!sim_start(config, message, sizeof message)) {
    std::fprintf(stderr, "%s: %s\n", program, message);
    std::exit(73);
  }
  install_fatal_signals();
}

bool sim_start(const SimConfig& config, char* message, std::size_t size) {
  if (machine.started) sim_stop();
  machine.clock = config.clock;
  machine.now = 0;
  machine.next_tick = sim_tick_ns;
  machine.interrupts = 1;
  machine.in_tick = 0;
  machine.bios_ticks.store(0);
  for (auto& v : machine.vectors) v.store(bios_iret);
  machine.card_count = config.card_count;
  for (int i = 0; i < config.card_count; ++i)
    txb_power_on(&machine.cards[i], config.cards[i],
                 config.seed * 0x100000001B3ull + static_cast<std::uint64_t>(i), 0);
  machine.device_count = 0;
  pit_reset();
  sim_record(nullptr, 0);
  capture = nullptr;
  input = nullptr;
  break_pending = 0;
  break_handler = nullptr;
  install_break_signals();
  if (!trace_open(config.trace_path, message, size)) return false;
  if (!pit_open(config.speaker_path, message, size)) {
    trace_close();
    return false;
  }
  if (config.clock == SimClock::real_clock && !host_start(message, size)) {
    trace_close();
    pit_finish(0);
    return false;
  }
  machine.started = true;
  return true;
}

void sim_stop() {
  if (!machine.started) return;
  const std::int64_t end = now();
  if (!is_virtual()) host_stop();
  machine.interrupts = 1;
  pit_finish(end);
  trace_close();
  machine.started = false;
}

std::int64_t sim_now_ns() { return now(); }
std::uint32_t sim_bios_ticks() { return machine.bios_ticks.load(); }
InterruptHandler sim_bios_vector() { return bios_iret; }
bool sim_interrupts_enabled() { return machine.interrupts != 0; }
void sim_raise_break() { break_pending = 1; }
std::int64_t sim_worst_tick_lateness_ns() { return is_virtual() ? 0 : host_worst_lateness(); }

bool sim_attach(const SimDevice& device) {
  if (machine.device_count == static_cast<int>(sizeof machine.devices / sizeof machine.devices[0]))
    return false;
  machine.devices[machine.device_count++] = device;
  return true;
}

bool sim_card_view(int card, SimCardView* view) {
  if (card < 0 || card >= machine.card_count) return false;
  const TxbCard& c = machine.cards[card];
  std::memcpy(view->registers, c.registers, sizeof view->registers);
  view->index = c.index;
  view->counting = c.counting.load();
  view->not_ready = (txb_read(&machine.cards[card], 2, now()) & 0x08) != 0;
  view->control_bytes = c.control_bytes;
  view->mode_writes = c.mode_writes;
  view->mode = c.mode;
  return true;
}

void sim_console_capture(char* buffer, std::size_t capacity) {
  capture = capacity ? buffer : nullptr;
  capture_size = capacity;
  capture_used = 0;
  if (capture) capture[0] = '\0';
}

void sim_console_input(const char* text) { input = text; }

void sim_exit_hook(void (*hook)(int)) { exit_hook = hook; }
