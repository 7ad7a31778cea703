// platform_start: the program's identity, its command line, then the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal/machine.h"

namespace {

// The Timer Test's own exit statuses, for the two-argument platform_start.
const char timer_test_usage[] =
    "Exit status: 0 to 4 failed tests, 5 no working card, 1 user break.\n";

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
