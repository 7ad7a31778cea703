// qtest_card: the diagnostic on the simulated PC, with its cards inside QEMU.
//
//   qtest_card QEMU DEVICE... -- [txbtest's options]
//
// QEMU is a qemu-system-x86_64 with the txb-card device (emulator/build.sh); each DEVICE
// is a -device value, e.g. txb-card,model=txb1,base=0x2d8. QEMU runs under -accel qtest,
// where its virtual clock moves only when told. Every access to the eight ports at each
// candidate base (238, 298, 2B8, 2D8) goes to QEMU over the qtest protocol on a pipe,
// after QEMU's clock has been set to the simulated PC's time of the access. So the same
// program, with the same port sequence on the same timeline, meets the emulator's card
// where it would meet the simulator's: what the two report can be compared.
//
// The simulated bus carries no card of its own (--card none). The exit status is the
// diagnostic's; 69 when QEMU cannot be started or stops answering.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "app/diagnostic.h"
#include "platform/sim.h"

namespace {

constexpr std::uint16_t candidate_bases[] = {0x238, 0x298, 0x2B8, 0x2D8};

struct Qemu {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  std::int64_t now_ns = 0;  // QEMU's virtual clock as last set
};
Qemu qemu;

[[noreturn]] void lost(const char* what) {
  std::fprintf(stderr, "qtest_card: QEMU %s\n", what);
  std::_Exit(69);
}

// One reply line, skipping the interrupt notices qtest may send between replies.
std::string reply() {
  char line[256];
  for (;;) {
    if (!std::fgets(line, sizeof line, qemu.from)) lost("stopped answering");
    if (std::strncmp(line, "IRQ", 3) != 0) break;
  }
  if (std::strncmp(line, "OK", 2) != 0) {
    std::fprintf(stderr, "qtest_card: QEMU replied: %s", line);
    std::_Exit(69);
  }
  return line;
}

// QEMU's clock to the simulated PC's time (it only moves forward), in the same write as
// the command that follows: both replies are read after.
bool catch_up() {
  const std::int64_t now = sim_now_ns();
  if (now <= qemu.now_ns) return false;
  qemu.now_ns = now;
  std::fprintf(qemu.to, "clock_set %lld\n", static_cast<long long>(now));
  return true;
}

std::uint8_t card_read(void*, std::uint16_t port) {
  const bool moved = catch_up();
  std::fprintf(qemu.to, "inb 0x%x\n", port);
  std::fflush(qemu.to);
  if (moved) reply();
  const std::string r = reply();
  return static_cast<std::uint8_t>(std::strtoul(r.c_str() + 3, nullptr, 16));
}

void card_write(void*, std::uint16_t port, std::uint8_t value) {
  const bool moved = catch_up();
  std::fprintf(qemu.to, "outb 0x%x 0x%x\n", port, value);
  std::fflush(qemu.to);
  if (moved) reply();
  reply();
}

void stop_qemu() {
  if (qemu.pid <= 0) return;
  kill(qemu.pid, SIGTERM);
  waitpid(qemu.pid, nullptr, 0);
  qemu.pid = -1;
}

void start_qemu(const char* binary, const std::vector<const char*>& devices) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) lost("cannot be started (pipe)");
  std::vector<const char*> argv = {binary, "-machine", "pc", "-nodefaults", "-display", "none",
                                   "-accel", "qtest", "-qtest", "stdio", "-qtest-log", "/dev/null"};
  for (const char* d : devices) {
    argv.push_back("-device");
    argv.push_back(d);
  }
  argv.push_back(nullptr);
  qemu.pid = fork();
  if (qemu.pid < 0) lost("cannot be started (fork)");
  if (qemu.pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    execv(binary, const_cast<char**>(argv.data()));
    std::fprintf(stderr, "qtest_card: cannot run %s: %s\n", binary, std::strerror(errno));
    std::_Exit(127);
  }
  close(to[0]);
  close(from[1]);
  qemu.to = fdopen(to[1], "w");
  qemu.from = fdopen(from[0], "r");
  std::atexit(stop_qemu);
  // The first reply comes once the machine is up, its cards realized and reset.
  std::fprintf(qemu.to, "clock_step 0\n");
  std::fflush(qemu.to);
  reply();
}

}  // namespace

int main(int argc, char** argv) {
  int i = 2;
  std::vector<const char*> devices;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) devices.push_back(argv[i]);
  if (argc < 3 || i == argc || devices.empty()) {
    std::fprintf(stderr, "usage: qtest_card QEMU DEVICE... -- [txbtest's options]\n");
    return 64;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a QEMU gone shows as a failed write or read
  start_qemu(argv[1], devices);

  std::vector<char*> args = {argv[0], const_cast<char*>("--card"), const_cast<char*>("none")};
  for (++i; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const int count = static_cast<int>(args.size()) - 1;
  platform_start(count, args.data(), timer_test_identity(count, args.data()));
  for (std::uint16_t base : candidate_bases) {
    SimDevice d;
    d.first = base;
    d.last = static_cast<std::uint16_t>(base + 7);
    d.read = card_read;
    d.write = card_write;
    sim_attach(d);
  }
  timer_test_main();
}
