// The simulated PC behind platform/pc.h: its configuration, its command line, and the
// controls that tests and tools use to set it up and to watch what a program does to it.
//
// One simulated PC per process. sim_start sets it up afresh (time 0, a new vector
// table, the configured cards); platform_start is sim_parse_args followed by sim_start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pc.h"

enum class SimClock : std::uint8_t { virtual_clock, real_clock };
// Where the port operations go: the simulated bus, or the host's own I/O ports.
enum class SimBus : std::uint8_t { sim, host };
enum class SimModel : std::uint8_t { txb1, txb2, txb3 };

// Virtual time, in nanoseconds, that each platform operation costs. They are chosen so
// that a run looks like one on the period machine: about 4,800 counter samples in a
// one-tick window.
inline constexpr std::int64_t sim_port_ns = 4950;      // one port read or write
inline constexpr std::int64_t sim_pause_ns = 1250;     // io_pause
inline constexpr std::int64_t sim_poll_ns = 1000;      // cpu_relax
inline constexpr std::int64_t sim_mask_ns = 200;       // interrupts_off, interrupts_on
inline constexpr std::int64_t sim_vector_ns = 2000;    // vector_get, vector_set
inline constexpr std::int64_t sim_console_ns = 500000; // console_print, console_read_char
inline constexpr std::int64_t sim_tick_entry_ns = 6000; // the BIOS's part of a tick

// The PC timer tick: one every 54,925,410 ns (about 18.2 a second).
inline constexpr std::int64_t sim_tick_ns = 54925410;

// Counter steps of the card models, and the default glitch window.
inline constexpr std::int64_t sim_txb1_period_ns = 242000;
inline constexpr std::int64_t sim_txb23_period_ns = 238000;
inline constexpr std::int64_t sim_default_glitch_ns = 1500;

inline constexpr int sim_max_cards = 8;
inline constexpr std::uint64_t sim_default_seed = 1988;

struct SimCardConfig {
  SimModel model = SimModel::txb2;
  std::uint16_t base = 0x238;
  std::int64_t period_ns = sim_txb23_period_ns;  // one counter step
  std::int64_t glitch_ns = sim_default_glitch_ns;  // reads this soon after a step tear
  bool stuck = false;         // fault=stuck: the counter never moves
  bool busy = false;          // fault=busy: status bit 3 always set
  bool ready = false;         // fault=ready: status bit 3 always clear, even after a reset
  std::uint8_t bits_low = 0;  // fault=bitN=0: these counter bits read 0
  std::uint8_t bits_high = 0; // fault=bitN=1: these counter bits read 1
  bool ppi_ready = false;     // txb1: the parallel group was set up before (counter runs)
};

struct SimConfig {
  SimCardConfig cards[sim_max_cards];
  int card_count = 1;  // cards[0] is a healthy TXB-2 at 0x238 by default
  SimClock clock = SimClock::virtual_clock;
  std::uint64_t seed = sim_default_seed;
  SimBus bus = SimBus::sim;            // --bus sim|host
  bool realtime = true;                // real clock: real-time scheduling (--no-realtime)
  bool ignore_claims = false;          // host bus: go on where a driver claims our ports
  const char* trace_path = nullptr;    // --trace FILE
  const char* speaker_path = nullptr;  // --speaker FILE
  const char* report_path = nullptr;   // --report FILE ("-": standard output)
};

// The default card of a model: its counter step and, for the TXB-1, a cold group.
SimCardConfig sim_card_default(SimModel model);

// Command line: the platform's options and, with `program`, the program's own. Returns
// what to do; on sim_args_bad, `message` holds one line naming the bad word (without
// the program's name).
enum SimArgs { sim_args_run, sim_args_help, sim_args_version, sim_args_bad };
SimArgs sim_parse_args(int argc, char** argv, SimConfig* config, char* message,
                       std::size_t size, const ProgramIdentity* program = nullptr);
// The usage text of --help for `program`, on standard output.
void sim_print_usage(const ProgramIdentity& program);

// Sets the simulated PC up from `config`. Returns false, with a message in `message`,
// when it cannot start (an output file that cannot be written or two outputs on one
// file, no timer on this host); a refused start leaves every existing file as it was.
bool sim_start(const SimConfig& config, char* message, std::size_t size);
// Stops the real clock's timer, writes the trace and the speaker file out. process_exit
// does this itself; tests call it between cases.
void sim_stop();

// Time since sim_start: virtual, or the host's monotonic clock. (A look at the virtual
// time keeps the next idle poll from skipping ahead to the tick.)
std::int64_t sim_now_ns();
// Timer ticks taken since sim_start (the BIOS's own tick count).
std::uint32_t sim_bios_ticks();
// The BIOS's own handler, where every vector points at start.
InterruptHandler sim_bios_vector();
// What a vector holds, seen from outside: no cost, no break taken (unlike vector_get).
InterruptHandler sim_vector(std::uint8_t number);
// The processor's interrupt flag: false while masked or inside a tick.
bool sim_interrupts_enabled();
// Makes a user break happen, as Ctrl-C does.
void sim_raise_break();
// Makes host_disturbances() count `n` more disturbances, as if the host had held the
// program off: a test's way to make a measurement window disturbed on either clock.
void sim_disturb(std::uint32_t n = 1);
// Makes the timer tick that brings sim_bios_ticks() to `tick` come twice, back to back:
// its handler chain runs again at once, before the interrupted code goes on, as on a PC
// whose timer interrupt is delivered twice. One such tick is armed at a time (the last
// call's), until it is taken or the next sim_start; 0 disarms it. Either clock.
void sim_tick_twice(std::uint32_t tick);
// The worst lateness of a tick on the real clock, in nanoseconds.
std::int64_t sim_worst_tick_lateness_ns();

// What the host did to a run on the real clock: a measurement window's ticks (its
// opening and closing ticks and those between) delivered late (by more than one counter
// step), times the main line was held off while the tick was hooked (stalls, longer than
// one counter step) and measurement windows two of whose ticks, up to three apart, were
// late by different amounts (by a quarter step or more); each with its count and worst
// figure. All zero on the virtual clock.
struct SimHostFigures {
  std::uint32_t late_ticks;
  std::int64_t worst_late_ns;
  std::uint32_t stalls;
  std::int64_t worst_stall_ns;
  std::uint32_t skewed_windows;
  std::int64_t worst_skew_ns;
};
SimHostFigures sim_host_figures();
// Whether the run has real-time scheduling and locked memory.
bool sim_realtime_active();

// What a program did on the bus, as the trace shows it.
enum class SimEventKind : std::uint8_t {
  in, out, pause, cli, sti, tick, tick_end, vector_hooked, vector_bios, exit, stall
};
struct SimEvent {
  std::int64_t ns;
  SimEventKind kind;
  std::uint16_t port;  // the port; the vector number for vector events
  std::uint8_t value;  // the value read or written; the status for exit
  std::int64_t held_ns = 0;  // stall: how long the main line was held off
};
// Records every event into `buffer` (up to `capacity`; later events are counted but
// dropped) until sim_start or another sim_record. A null buffer stops recording.
void sim_record(SimEvent* buffer, std::size_t capacity);
std::size_t sim_recorded();  // events recorded so far (at most the capacity)
std::size_t sim_record_dropped();

// A device of a test's own on the bus: its ports answer before the system board's and
// the cards', and of two such devices the one attached first answers.
struct SimDevice {
  std::uint16_t first = 0, last = 0;  // the ports it decodes, inclusive
  std::uint8_t (*read)(void* context, std::uint16_t port) = nullptr;
  void (*write)(void* context, std::uint16_t port, std::uint8_t value) = nullptr;
  void* context = nullptr;
};
// Plugs a device in until the next sim_start; false when eight are plugged in already.
bool sim_attach(const SimDevice& device);

// What a simulated card holds, for tests.
struct SimCardView {
  std::uint8_t registers[256];
  std::uint8_t index;           // the selected register
  bool counting;                // the counter moves
  bool not_ready;               // status bit 3
  std::uint32_t control_bytes;  // bytes taken at b+1
  std::uint32_t mode_writes;    // writes to b+7
  std::uint8_t mode;            // the last byte written to b+7
};
bool sim_card_view(int card, SimCardView* view);

// Console redirection for tests: output into `buffer` (NUL-terminated, truncated at
// `capacity`), input from `text` (a null `text` reads standard input again).
void sim_console_capture(char* buffer, std::size_t capacity);
void sim_console_input(const char* text);

// Called by process_exit, after all its work, instead of ending the process. A test
// hook leaves by throwing; if it returns, the process ends as usual.
void sim_exit_hook(void (*hook)(int status));
