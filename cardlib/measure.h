// The counter histogram: over a window of whole timer ticks, how often each counter
// value was read, how many distinct values occurred and how far the counter advanced
// from the window's opening tick to its closing tick.
#pragma once

#include <cstdint>

// All fields 16-bit unsigned, wrapping modulo 65536.
struct CounterHistogram {
  std::uint16_t bins[256];  // samples per counter value, plus the gap fill-ins
  std::uint16_t total;      // sum of the bins
  std::uint16_t filled;     // bins that are not 0, 0 to 256
  std::uint16_t average;    // total / filled, remainder dropped; 0 when filled is 0
  std::uint16_t elapsed;    // counter advance over the window, modulo 256
};

// The library's own record, used by the quick timer check of card detection.
extern CounterHistogram detect_histogram;

// Sets all bins to 0.
void hist_clear(CounterHistogram& h);

// Waits for the next tick, then samples counter_read8 into the bins until the n-th
// tick after it; fills in bins 64 and 192 when empty between two filled neighbours;
// sets elapsed from the readings latched at the opening and closing ticks, adding 256
// to tick_sample (its wrap count) when the closing reading is below the opening one.
// Adds to whatever the bins hold. Needs the tick service installed. The window ends at
// its closing tick or past it: a closing tick handled twice (the tick count stepping
// past the window's end) still ends it, across the count's wrap too, and hist_measure
// then measures it again. Tells the platform when the window opens and closes
// (host_window).
void hist_fill(CounterHistogram& h, std::uint16_t n);

// Sets filled, total and average from the bins. With no bin filled there is no
// divisor: average is then 0 (no division is made; it would end the process).
void hist_stats(CounterHistogram& h);

// One measurement window of `n` ticks on a cleared record: hist_clear, hist_fill and
// hist_stats. Where the host disturbed the window (host_disturbances() moved while it
// was measured: only ever on the real clock), or its closing tick was overrun, it is
// measured again, on a cleared record,
// up to window_measurements_max times in all, and the figures are those of the first
// undisturbed measurement, or of the last. The platform's report is told how it went.
// Returns the number of measurements made (1 when the first was undisturbed).
std::uint16_t hist_measure(CounterHistogram& h, std::uint16_t n);
// Whether the figures of the latest hist_measure come from a measurement the host still
// disturbed (after window_measurements_max): a verdict on them is in doubt.
extern bool hist_disturbed;
