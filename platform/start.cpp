// platform_start: the program's identity, its command line, then the machine.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <linux/capability.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/exit_status.h"
#include "platform/internal/args.h"
#include "platform/internal/exit.h"
#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

namespace {

// The Timer Test's own exit statuses, for the two-argument platform_start.
const char timer_test_usage[] =
    "Exit status: 0 to 4 failed tests, 5 no working card, 1 user break.\n";

// --version's second line: the platform, on either bus.
const char platform_version_line[] =
    "TXB card support library, for a simulated PC or this PC's own I/O ports";

[[noreturn]] void refuse(const char* message, int status) {
  process_message(&machine.process, message);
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
    refuse(line, exit_unavailable);
  }
  if (message[0]) {
    char line[640];
    std::snprintf(line, sizeof line, "note: %s", message);
    process_note(&machine.process, line);
  }
}

// The privileged steps, first and only where the run needs them: on the host bus its
// ports and the drivers' claims; on the real clock real-time scheduling and locked
// memory (unless --no-realtime).
void prepare_host(const SimConfig& config) {
  if (config.clock != SimClock::real_clock) return;
  if (config.bus == SimBus::host) take_host_ports(config);
  if (!config.realtime) return;
  char note[512] = "";
  machine.realtime = realtime_enter(note, sizeof note);
  if (!machine.realtime) {
    char line[640];
    std::snprintf(line, sizeof line, "note: %s; the run goes on without real-time scheduling",
                  note);
    process_note(&machine.process, line);
  }
}

// Then, on every bus and clock, whatever the program gained through set-user-ID,
// set-group-ID or a file capability goes, before any path named on the command line is
// looked at: the outputs are opened with the rights of the user who ran the program. A
// run by root opens them as root, as any program root runs would, and gives up its
// capabilities once they are open; only while a report is still to be written into its
// directory (a temporary file and a rename at exit) does it keep CAP_DAC_OVERRIDE, which
// goes as soon as the report is written.
bool root_run() { return ::getuid() == 0; }

void drop_or_refuse(int keep_capability) {
  char message[512];
  if (privileges_drop(message, sizeof message, keep_capability)) return;
  sim_stop();
  machine_abandon_outputs();
  refuse(message, exit_unavailable);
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
  process_message(&machine.process, line);
  std::exit(exit_output_failed);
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
  // A run that holds anything to give up is out of its user's reach (no debugger, no
  // /proc/PID/mem) before it takes a privileged step, and stays so after the drop.
  privileges_guard();
  // From here on a break is a break, never a death by signal.
  process_catch_breaks(&machine.process);
  outputs_prepare();
  process_set_program(&machine.process, program.name);
  const char* const shown = machine.process.program_shown;
  report_set_version(program);
  static SimConfig config;
  char message[512];
  const SimArgs args = sim_parse_args(argc, argv, &config, message, sizeof message, &program);
  if (args != sim_args_run) take_pending_break();  // a break so far ends here, status 1
  switch (args) {
    case sim_args_help:
      sim_print_usage(program);
      exit_after_text();
    case sim_args_version:
      std::printf("%s\n%s\n", program.version_line, platform_version_line);
      exit_after_text();
    case sim_args_bad:
      std::fprintf(stderr, "%s: %s (see '%s --help')\n", shown, message, shown);
      std::exit(exit_bad_command_line);
    case sim_args_run:
      break;
  }
  prepare_host(config);
  if (!root_run()) drop_or_refuse(-1);
  if (!outputs_check(config, message, sizeof message)) {  // two outputs on one file
    std::fprintf(stderr, "%s: %s (see '%s --help')\n", shown, message, shown);
    std::exit(exit_bad_command_line);
  }
  if (!start_holding_breaks(config, message, sizeof message)) {
    process_message(&machine.process, message);
    take_pending_break();
    std::exit(exit_cannot_create);
  }
  // Only a report still to be renamed into its directory needs the capability at exit.
  if (root_run()) drop_or_refuse(machine.outputs.report.atomic ? CAP_DAC_OVERRIDE : -1);
  process_catch_fatal_signals(&machine.process);
}

void platform_start(int argc, char** argv) {
  static char name[64];
  static char version_line[80];
  program_name_of(argc, argv, "txbtest", name, sizeof name);
  std::snprintf(version_line, sizeof version_line, "%s " TXB_VERSION, name);
  platform_start(argc, argv,
                 ProgramIdentity{name, version_line, timer_test_usage, nullptr, 0, TXB_VERSION});
}

char* program_name_of(int argc, char** argv, const char* fallback, char* out, std::size_t size) {
  if (size == 0) return out;
  const char* name = fallback ? fallback : "";
  if (argc > 0 && argv && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    name = slash ? slash + 1 : argv[0];
  }
  const std::size_t kept = utf8_fit(name, size - 1);
  std::memcpy(out, name, kept);
  out[kept] = '\0';
  return out;
}
