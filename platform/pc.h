// The PC platform: what the card library and the diagnostic take from DOS, the BIOS and
// the PC's hardware, served on Linux by a simulated PC (see platform/sim.h).
//
// A program starts with platform_start, which reads the platform's options (and any of
// the program's own), and then uses these operations exactly as the library does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// An interrupt handler as the vector table holds it. A handler is entered with
// maskable interrupts masked and returns to the interrupted code.
using InterruptHandler = void (*)();

// The user-break handler; it is called with the argument 2.
using BreakHandler = void (*)(int);

// An option of a program's own, taken on the command line beside the platform's.
struct ProgramOption {
  const char* name;        // "--tones"
  const char* value_name;  // "N" (the usage shows "--tones N"); null: takes no value
  const char* help;        // its line in --help ('\n' between lines)
  bool repeatable;         // may be given more than once
  // Takes the value (null for an option without one); false, with a one-line message
  // in `message`, when it is bad: the command line is then refused.
  bool (*take)(const char* value, char* message, std::size_t size);
};

// Who a program on the platform is: the name in its usage and messages, the first line
// of --version ("timing_demo 1.0"), what its usage adds (such as its own exit statuses,
// whole lines ending in '\n'), its own options, and its version alone ("1.0"), which
// the report gives (null: the version line's words after the name).
struct ProgramIdentity {
  const char* name;
  const char* version_line;
  const char* usage;
  const ProgramOption* options = nullptr;
  int option_count = 0;
  const char* version = nullptr;
};

// Reads the platform's options (see `txbtest --help`) and the program's own, sets the
// simulated PC up and returns. A bad command line ends the process with status 64,
// --help and --version with 0, any other failure to start with a status above 5.
void platform_start(int argc, char** argv, const ProgramIdentity& program);
// The same for the Timer Test: its name as started, its version and exit statuses.
void platform_start(int argc, char** argv);

// A program's name as it was started, for its ProgramIdentity: argv[0] without its
// directory (`fallback` where there is none), copied into `out` and, where it does not
// fit, cut before a UTF-8 character rather than inside one. Returns `out`.
char* program_name_of(int argc, char** argv, const char* fallback, char* out, std::size_t size);

// One 8-bit access to a 16-bit I/O port, in program order, never cached or merged.
std::uint8_t port_in(std::uint16_t port);
void port_out(std::uint16_t port, std::uint8_t value);

// A short delay between two accesses to one device; no other effect.
void io_pause();

// Two reads of one port with a pause between them: exactly port_in(port), io_pause(),
// port_in(port), in that order, each still one access. Returns the second reading and
// gives the first in `first`. The counter's settle rule opens this way, and the
// simulated PC answers all three at once where it knows that nothing could come between
// them.
std::uint8_t port_in_twice(std::uint16_t port, std::uint8_t& first);

// Masks and unmasks maskable interrupts (the timer tick). No handler runs between the
// two; interrupts_on always enables, whatever the state before.
void interrupts_off();
void interrupts_on();

// The interrupt vector table (256 entries). vector_set is in force from the next
// interrupt on.
InterruptHandler vector_get(std::uint8_t number);
void vector_set(std::uint8_t number, InterruptHandler handler);

// Enters a handler exactly as an interrupt would: the interrupt flag is saved, the
// handler runs with interrupts masked, and the flag is restored when it returns. Used
// to chain to a previous handler from inside a handler.
void interrupt_chain(InterruptHandler handler);

// True when every '%' of `format` begins one of console_print's conversions: "%s",
// "%u", "%X" or "%%".
constexpr bool console_format_valid(const char* format) {
  for (; *format; ++format) {
    if (*format != '%') continue;
    const char c = *++format;
    if (c != 's' && c != 'u' && c != 'X' && c != '%') return false;
  }
  return true;
}

// Not constexpr: a literal format with another conversion calls it while it compiles,
// which stops the build with this name in the message.
inline void console_print_takes_only_s_u_X_and_percent() {}

// A format for console_print. A string literal is checked as it compiles: a conversion
// other than "%s", "%u", "%X" and "%%" ("%d", "%llu", "%x", a '%' at the end) is an error
// there. A format that is not a literal (a pointer, a buffer filled at run time, a choice
// between two literals) is taken as it is and checked by nothing; a conversion of
// another kind in it is printed as written. A named array of const characters counts as
// a literal and must be static constexpr (or be passed as a pointer: `+format`), as with
// std::format's formats.
struct ConsoleFormat {
  template <std::size_t N>
  consteval ConsoleFormat(const char (&literal)[N]) : text(literal) {
    if (!console_format_valid(literal)) console_print_takes_only_s_u_X_and_percent();
  }
  template <std::size_t N>
  ConsoleFormat(char (&buffer)[N]) : text(buffer) {}
  template <class T>
    requires std::is_same_v<T, const char*> || std::is_same_v<T, char*>
  ConsoleFormat(T format) : text(format) {}
  const char* text;
};

// Writes to standard output and shows it before returning. Conversions: "%s", "%u"
// (16-bit unsigned decimal), "%X" (16-bit unsigned upper-case hexadecimal, no leading
// zeros) and "%%"; nothing else, no widths or lengths ("%llu" is not one).
void console_print(ConsoleFormat format, ...);

// Waits for a line of standard input and gives its first character ('\n' for an empty
// line); at end of input returns -1 at once.
int console_read_char();

// Registers the user-break handler. A break is Ctrl-C, and on either clock every other
// signal whose default would end the process and that the platform has no use for:
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR, SIGXCPU, SIGIO, SIGSTKFLT,
// SIGVTALRM, SIGPROF and the real-time signals, unless it already had a handler when the
// platform started (a profiler's); a SIGALRM that is not the real clock's tick is
// dropped. A break is noticed only inside console_print, console_read_char, vector_get,
// vector_set and process_exit; the registration then goes back to the default and the
// handler is called with 2. With no handler registered a break gives the timer tick back
// and ends the process with status 1.
void break_handler_set(BreakHandler handler);

// Ends the process with status 0 to 255 after everything printed has been written out.
// It never restores interrupt 1Ch: remove the tick service first (it warns if not).
[[noreturn]] void process_exit(int status);

// One pass of a busy wait that polls the tick variables. On the virtual clock it costs
// a poll's worth of time and lets a due tick in. On the real clock it is the processor's
// pause hint; and a pass that follows another with no platform operation in between
// (and no look at sim_now_ns), with interrupts enabled, can only be waiting for the
// tick: it sleeps until shortly before the tick is due (the wait between measurement
// windows then keeps no core busy, and a run under real-time scheduling is never
// throttled), and that sleep is not counted as the host holding the program off.
void cpu_relax();

// How many times so far the host disturbed the run's timing: held the main line off for
// longer than a counter step, delivered a window's tick late, or skewed a window's ticks
// (the figures of the note at exit; see host_window). Always 0 on the virtual clock. A
// measurement compares it before and after its window to know the window undisturbed.
std::uint32_t host_disturbances();

// The measurement tells the platform when a window is open: from just before the wait
// for its opening tick (true) to just after its closing tick (false). On the real clock
// only the ticks of a window (its opening and closing ticks and those between) count as
// late or skewed: the ticks between windows, at the prompt say, cannot move a figure.
// No cost and no event on either clock.
void host_window(bool open);
