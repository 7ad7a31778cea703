// pc_probe: the small program that the emulated PC's system test runs beside txbtest,
// built on the library as any application is. Its first word picks what it does; the
// words after it are the platform's options (see `pc_probe tones --help`):
//
//   pc_probe tones [OPTIONS]     three tones with speaker_tone, about 1000, 500 and
//                                250 Hz, with a quiet gap after each
//   pc_probe bad-port [OPTIONS]  one read of port 0x80, which no part of the system
//                                uses: on the host bus that access must end the run
//   pc_probe run-as UID GID PROGRAM [ARGS...]
//                                runs PROGRAM as that user and group, with no
//                                supplementary groups (the guest's busybox has no
//                                setpriv that changes ids): the ordinary user who runs
//                                a set-user-ID copy of txbtest
//
// speaker_tone times a tone on the selected card's counter (0x238 before any
// selection). On a bus with no card that counter never moves, so a tone lasts until
// counter_delay's stall limit: 16 unchanged readings per requested step. The counts
// are large enough for that to be a tone one can measure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <unistd.h>

#include "cardlib/timing.h"
#include "platform/pc.h"

namespace {

// Each tone differs from the one before it, so that a recording that leaves out the
// silence between tones still shows where one ends and the next begins.
constexpr std::uint16_t tone_divisors[] = {1193, 2386, 4772};
constexpr std::uint16_t tone_counts = 4096;
constexpr std::uint16_t gap_counts = 420;  // about 100 ms on a card

// A port outside everything the system may touch (the POST code port).
constexpr std::uint16_t foreign_port = 0x80;

constexpr std::uint32_t pit_clock_hz = 1193182;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: pc_probe tones [OPTIONS]     sound three tones with speaker_tone\n"
               "       pc_probe bad-port [OPTIONS]  read port 0x80, outside the system's ports\n"
               "       pc_probe run-as UID GID PROGRAM [ARGS...]  run PROGRAM as that user\n"
               "OPTIONS are the platform's: see 'pc_probe tones --help'.\n");
}

[[noreturn]] void tones() {
  const unsigned count = sizeof tone_divisors / sizeof tone_divisors[0];
  for (unsigned i = 0; i < count; ++i) {
    const std::uint16_t divisor = tone_divisors[i];
    std::printf("pc_probe: tone %u of %u: divisor %u (%.1f Hz), %u counts\n", i + 1, count,
                static_cast<unsigned>(divisor), static_cast<double>(pit_clock_hz) / divisor,
                static_cast<unsigned>(tone_counts));
    std::fflush(stdout);
    speaker_tone(divisor, tone_counts);
    counter_delay(gap_counts);
  }
  std::printf("pc_probe: %u tones sounded\n", count);
  std::fflush(stdout);
  process_exit(0);
}

[[noreturn]] void bad_port() {
  const std::uint8_t value = port_in(foreign_port);
  std::printf("pc_probe: the read of port 0x%X returned 0x%02X\n",
              static_cast<unsigned>(foreign_port), static_cast<unsigned>(value));
  std::fflush(stdout);
  process_exit(0);
}

[[noreturn]] void run_as(int argc, char** argv) {
  if (argc < 5) {
    usage(stderr);
    std::exit(64);
  }
  const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[3], nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    std::perror("pc_probe: run-as");
    std::exit(71);
  }
  execv(argv[4], argv + 4);
  std::perror("pc_probe: run-as: exec");
  std::exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 64;
  }
  const char* what = argv[1];
  if (std::strcmp(what, "--help") == 0) {
    usage(stdout);
    return 0;
  }
  if (std::strcmp(what, "run-as") == 0) run_as(argc, argv);
  const bool is_tones = std::strcmp(what, "tones") == 0;
  if (!is_tones && std::strcmp(what, "bad-port") != 0) {
    std::fprintf(stderr, "pc_probe: unknown case '%s'\n", what);
    usage(stderr);
    return 64;
  }
  // The platform reads the rest of the command line, under the program's own name.
  argv[1] = argv[0];
  platform_start(argc - 1, argv + 1);
  if (is_tones) tones();
  bad_port();
}
