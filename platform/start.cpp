// platform_start: the program's identity, its command line, then the machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

namespace {

// The Timer Test's own exit statuses, for the two-argument platform_start.
const char timer_test_usage[] =
    "Exit status: 0 to 4 failed tests, 5 no working card, 1 user break.\n";

constexpr int status_unavailable = 69;  // the machine cannot give what the run needs

[[noreturn]] void refuse(const char* message, int status) {
  process_message(message);
  std::exit(status);
}

// The host bus: exactly the ports the system touches, and none a driver claims.
void take_host_ports(const SimConfig& config) {
  char message[512] = "";
  const int status = hostio_acquire(message, sizeof message);
  if (status != 0) refuse(message, status);
  message[0] = '\0';
  const int claimed = hostio_check_claims("/proc/ioports", message, sizeof message);
  if (claimed && !config.ignore_claims) {
    char line[640];
    std::snprintf(line, sizeof line, "%s; --ignore-claims goes on all the same", message);
    refuse(line, status_unavailable);
  }
  if (message[0]) {
    char line[640];
    std::snprintf(line, sizeof line, "note: %s", message);
    process_message(line);
  }
}

// Before anything is printed or opened: on the host bus its ports; on the real clock
// real-time scheduling and locked memory (unless --no-realtime); then every privilege
// given up, so that no file is ever opened with privileges the user lacks.
void prepare_host(const SimConfig& config) {
  if (config.clock != SimClock::real_clock) return;
  if (config.bus == SimBus::host) take_host_ports(config);
  char note[512] = "";
  if (config.realtime) {
    machine.realtime = realtime_enter(note, sizeof note);
    if (!machine.realtime) {
      char line[640];
      std::snprintf(line, sizeof line, "note: %s; the run goes on without real-time scheduling",
                    note);
      process_message(line);
    }
  }
  if (!privileges_drop(note, sizeof note)) refuse(note, status_unavailable);
}

// Ends the process after --help or --version, whose text must have reached standard
// output whole.
[[noreturn]] void exit_after_text() {
  errno = 0;
  int error = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) error = errno ? errno : EIO;
  errno = 0;
  if (std::fclose(stdout) != 0 && error == 0) error = errno ? errno : EIO;
  if (error == 0) std::exit(0);
  char line[128];
  std::snprintf(line, sizeof line, "could not write standard output: %s", std::strerror(error));
  process_message(line);
  std::exit(output_failed_status);
}

// Starts the machine with the break signals held, so that a break that came while the
// command line was read, or comes while the machine is set up, is still pending when
// the program runs (the machine's reset would otherwise forget it).
bool start_holding_breaks(const SimConfig& config, char* message, std::size_t size) {
  const sigset_t breaks = break_signal_set();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  const bool pending = machine.process.break_pending != 0;
  const bool started = sim_start(config, message, size);
  if (pending) machine.process.break_pending = 1;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace

void platform_start(int argc, char** argv, const ProgramIdentity& program) {
  process_catch_breaks();  // from here on a break is a break, never a death by signal
  outputs_prepare();
  std::snprintf(machine.process.program, sizeof machine.process.program, "%s", program.name);
  report_set_version(program.version_line);
  static SimConfig config;
  char message[512];
  const SimArgs args = sim_parse_args(argc, argv, &config, message, sizeof message, &program);
  if (args != sim_args_run) process_notice_break();  // a break so far ends here, status 1
  switch (args) {
    case sim_args_help:
      sim_print_usage(program);
      exit_after_text();
    case sim_args_version:
      std::printf("%s\nTXB card support library on a simulated PC\n", program.version_line);
      exit_after_text();
    case sim_args_bad:
      std::fprintf(stderr, "%s: %s (see '%s --help')\n", program.name, message, program.name);
      std::exit(64);
    case sim_args_run:
      break;
  }
  if (!outputs_check(config, message, sizeof message)) {  // two outputs on one file
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", program.name, message, program.name);
    std::exit(64);
  }
  prepare_host(config);
  if (!start_holding_breaks(config, message, sizeof message)) {
    process_message(message);
    process_notice_break();
    std::exit(73);
  }
  process_catch_fatal_signals();
}

void platform_start(int argc, char** argv) {
  static char name[64] = "txbtest";
  static char version[80];
  if (argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    std::snprintf(name, sizeof name, "%s", slash ? slash + 1 : argv[0]);
  }
  std::snprintf(version, sizeof version, "%s 2.10", name);
  platform_start(argc, argv, ProgramIdentity{name, version, timer_test_usage});
}
