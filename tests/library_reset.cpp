/*
 * Aborts first if vector 1Ch still holds tick_handler, since a tick arriving mid-reset could
 * rewrite what was just cleared. Only then does it select base 0x238 again and store the start
 * value into every library variable.
 */
#include "tests/library_reset.h"

#include <cstdio>
#include <cstdlib>

#include "cardlib/detect.h"
#include "cardlib/measure.h"
#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "cardlib/timing.h"
#include "cardlib/util.h"
#include "platform/sim.h"

void library_reset() {
  if (sim_vector(0x1C) == tick_handler) {
    std::fprintf(stderr, "library_reset: the tick service is still installed\n");
    std::abort();
  }
  card_select_base(0x238);
  card_control_value = 0x00;
  counter_last.store(0);
  tick_sample.store(0);
  tick_count.store(0);
  // Each stopwatch slot is atomic and is zeroed through its own store.
  for (auto& s : stopwatch_ticks) s.store(0);
  elapsed_ticks.store(0);
  saved_tick_vector.store(nullptr);
  detect_histogram = CounterHistogram{};
  hist_disturbed = false;
  card_check_count = 0;
  card_identification = CardIdentification{};
  card_index = card_not_detected;
  counter_mark_reading = 0;
  timing_phase = 0;
  timing_fraction = 0;
  lib_status = 0;
}
