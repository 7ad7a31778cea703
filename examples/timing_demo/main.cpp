// timing_demo: times a few delays with the card library's timing services, prints the
// figures and sounds the alert tones.
//
// It takes the simulator's options like txbtest does: --speaker FILE keeps what the
// speaker played as a WAV file, --clock real runs at the host's pace, --card chooses
// the card on the bus (see --help).
#include <cstdio>

#include "cardlib/detect.h"
#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "cardlib/timing.h"
#include "platform/pc.h"

namespace {

struct Delay {
  const char* what;
  double requested_ms;
  void (*run)();
};

const Delay delays[] = {
    {"delay_ms(10.0)", 10.0, [] { delay_ms(10.0); }},
    {"delay_ms(250.0)", 250.0, [] { delay_ms(250.0); }},
    {"delay_ms(1000.0)", 1000.0, [] { delay_ms(1000.0); }},
    {"counter_delay(42)", 42 * seconds_per_count * 1e3, [] { counter_delay(42); }},
    {"counter_delay(5000)", 5000 * seconds_per_count * 1e3, [] { counter_delay(5000); }},
};

// Times one delay three ways: stopwatch 0 in whole ticks, elapsed_seconds with the
// sub-tick fraction, and the counter mark (steps modulo 256).
void time_delay(const Delay& delay) {
  stopwatch_clear0();
  counter_mark();
  timing_start();
  delay.run();
  const double seconds = elapsed_seconds();
  const unsigned ticks = stopwatch_read0();
  const unsigned fraction = timing_fraction;
  const unsigned since_mark = counter_since_mark();
  std::printf("%-20s %10.3f %10.3f %7u %9u %9u\n", delay.what, delay.requested_ms,
              seconds * 1e3, ticks, fraction, since_mark);
}

// Who the demo is, for --version, --help and its messages.
const ProgramIdentity identity = {
    "timing_demo", "timing_demo 2.10",
    "Exit status: 0 the demo ran, 5 no working card, 1 user break.\n"};

}  // namespace

int main(int argc, char** argv) {
  platform_start(argc, argv, identity);
  card_open();
  if (!card_found(card_index)) {
    std::printf("timing_demo: no working TXB card found\n");
    std::fflush(stdout);
    card_close();
    process_exit(5);
  }
  std::printf("timing_demo: TXB card at 0x%X\n\n", static_cast<unsigned>(card_ports.base));
  std::printf("%-20s %10s %10s %7s %9s %9s\n", "delay", "asked ms", "took ms", "ticks",
              "fraction", "mark");
  for (const Delay& delay : delays) time_delay(delay);
  std::printf("\n(took: elapsed_seconds; ticks: stopwatch 0; fraction: counter steps beyond\n"
              "the ticks; mark: counter steps since counter_mark, modulo 256)\n\n");

  std::printf("Sounding the alert tones (about 1132 Hz, then about 800 Hz)...\n");
  std::fflush(stdout);
  timing_start();
  alert_tones();
  const double seconds = elapsed_seconds();
  std::printf("The two tones took %.3f ms.\n", seconds * 1e3);
  std::fflush(stdout);

  card_close();
  process_exit(0);
}
