// Test support: a fresh simulated PC per test, the library's state put back to its
// start, and a recorder that shows what the library did on the bus.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/sim.h"

// A configuration with the given cards (none: an empty bus).
SimConfig config_with(std::initializer_list<SimCardConfig> cards,
                      SimClock clock = SimClock::virtual_clock);
SimCardConfig card(SimModel model, std::uint16_t base = 0x238);

// Starts the simulated PC (fails the test if it cannot) and puts every library
// variable back to its initial value (library_reset).
void boot(const SimConfig& config);
void boot();  // one healthy TXB-2 at 0x238

// Records every bus event while alive.
class BusLog {
 public:
  explicit BusLog(std::size_t capacity = 1 << 20);
  ~BusLog();
  BusLog(const BusLog&) = delete;
  BusLog& operator=(const BusLog&) = delete;
  const SimEvent* begin() const { return events_.data(); }
  const SimEvent* end() const { return events_.data() + sim_recorded(); }
  std::size_t size() const { return sim_recorded(); }
  // The events as trace lines without their times ("in 0x023D 0x5A", "pause", ...).
  std::vector<std::string> lines() const;
  // The main line's port accesses, pauses and mask changes (nothing from inside ticks).
  std::vector<std::string> port_lines() const;
  std::size_t count(SimEventKind kind, int port = -1) const;

 private:
  std::vector<SimEvent> events_;
};

std::string describe(const SimEvent& event);

// A device that answers reads of one port from a script: one value per read, the last
// value again once the script runs out. Writes to it are counted.
struct ScriptedPort {
  std::uint16_t port = 0x23D;
  std::vector<std::uint8_t> values;
  std::size_t reads = 0;
  std::size_t writes = 0;
};
void attach(ScriptedPort& script);

// A counter port whose every read is `read` (say, a function of sim_now_ns()).
void attach_counter(std::uint8_t (*read)(void* context, std::uint16_t port),
                    std::uint16_t port = 0x23D);

// Runs `f`, which must end in process_exit, and gives the exit status (-1 if it
// returned instead). The exit hook throws out of process_exit to come back here.
struct ProcessExited {
  int status;
};
void throw_process_exited(int status);
template <typename F>
int exit_status_of(F f) {
  sim_exit_hook(throw_process_exited);
  int status = -1;
  try {
    f();
  } catch (const ProcessExited& e) {
    status = e.status;
  }
  sim_exit_hook(nullptr);
  return status;
}

// Lets virtual time pass by polling until `ns`. A tick is taken by the first poll that
// starts at or after its due time: to be sure of a tick due at T, run until T plus one
// poll.
void run_until(std::int64_t ns);

// Runs a program as a user would: `input` on its standard input (then end of input),
// standard output and standard error captured. With `interrupt_after` set, sends
// SIGINT once that text has appeared on standard output, and keeps the input open
// until then.
struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "", const char* interrupt_after = nullptr);
// Runs a program in a child set up for the ways its outputs can fail: standard output
// closed, sent to a given descriptor or to a pipe nobody reads, a file-size limit, a
// break as soon as the program catches SIGINT. Every signal starts at its default
// action and unblocked, as from a shell, so a SIGPIPE or SIGXFSZ the program does not
// handle ends it. Standard output (when it is a pipe of ours) and standard error are
// captured, as by run_program.
struct ChildSetup {
  std::string input;  // its standard input, which then ends
  // Its standard output: a pipe of ours (the default), closed (no_stdout), the
  // descriptor stdout_fd, or a pipe whose reading end is closed before it starts.
  bool no_stdout = false;
  int stdout_fd = -1;
  bool stdout_unread = false;
  int stdin_fd = -1;  // its standard input is this descriptor instead of `input`
  // Closes our end of its standard output once this text has come, and only then gives
  // it its input: every later write to standard output fails, as after `| head`.
  const char* close_stdout_after = nullptr;
  // Holds its input back until this text has come on its standard output, then calls
  // before_input (if set) and only then gives it: a test acts while the program waits.
  const char* input_after = nullptr;
  std::function<void()> before_input;
  std::string argv0;  // its argv[0], when not the program's path
  long long file_size_limit = -1;  // RLIMIT_FSIZE, bytes
  bool break_at_start = false;     // SIGINT as soon as it catches SIGINT
  std::function<void(pid_t)> on_start;  // called with its process id once it runs
};
RunResult run_child(const std::string& program, const std::vector<std::string>& args,
                    const ChildSetup& setup);

// The built txbtest, the timing demo, the fatal-error probe and the break probe (their
// paths are built into each test).
#ifdef TXBTEST_PATH
inline std::string txbtest_path() { return TXBTEST_PATH; }
inline std::string timing_demo_path() { return TIMING_DEMO_PATH; }
inline std::string fatal_probe_path() { return FATAL_PROBE_PATH; }
inline std::string break_probe_path() { return BREAK_PROBE_PATH; }
#endif

// A fresh directory of the test's own, removed with everything in it at the end, so
// that tests (and two builds' tests) never share a file name.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names in a directory, sorted.
std::vector<std::string> entries_of(const std::string& dir);

// The whole of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// The 64-bit FNV-1a digest of `data`, for comparing long outputs with recorded ones.
std::uint64_t fnv1a64(const std::string& data);
