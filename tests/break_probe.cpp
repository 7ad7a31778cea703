// A program that meets a user break while the platform is still reading its command
// line: its own option --break-now raises SIGINT from inside the parse. It then
// registers its handler and prints, so that a break kept pending shows as "break taken".
#include <csignal>
#include <cstddef>

#include "platform/pc.h"

namespace {

bool break_now(const char*, char*, std::size_t) {
  std::raise(SIGINT);
  return true;
}

const ProgramOption options[] = {
    {"--break-now", nullptr, "raise SIGINT while the command line is read", false, break_now}};
const ProgramIdentity identity = {"break_probe", "break_probe 1.0", "", options, 1};

void on_break(int) {
  console_print("break taken\n");
  process_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  platform_start(argc, argv, identity);
  break_handler_set(on_break);
  console_print("running\n");
  process_exit(0);
}
