// platform_start: the program's identity, its command line, then the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

void platform_start(int argc, char** argv, const ProgramIdentity& program) {
  std::snprintf(machine.process.program, sizeof machine.process.program, "%s", program.name);
  static SimConfig config;
  char message[512];
  switch (sim_parse_args(argc, argv, &config, message, sizeof message, &program)) {
    case sim_args_help:
      sim_print_usage(program);
      std::exit(0);
    case sim_args_version:
      std::printf("%s\nTXB card support library on a simulated PC\n", program.version_line);
      std::exit(0);
    case sim_args_bad:
      std::fprintf(stderr, "%s: %s (see '%s --help')\n", program.name, message, program.name);
      std::exit(64);
    case sim_args_run:
      break;
  }
  prepare_host(config);
  if (!sim_start(config, message, sizeof message)) {
    process_message(message);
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
