// The counter histogram measurement.
#include "cardlib/measure.h"

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "platform/report.h"

CounterHistogram detect_histogram;
bool hist_disturbed = false;

namespace {

// Whether the latest hist_fill's closing tick was overrun: the tick count stepped past
// it (a tick delivered twice), so the closing reading is not the closing tick's.
bool closing_overrun = false;

// The sampling loop: one tick-count read, one counter reading, one increment. It runs
// while the low word of tick_count is before `until`, (until - count) modulo 65536 in 1
// to 32,768, so that it ends at `until` or past it, across the wrap from 0xFFFF to 0
// too. Returns the count that ended it. Flattened: the counter reading's common case is
// a few instructions, and a call would cost as many again.
[[gnu::flatten]] std::uint16_t sample_until(CounterHistogram& h, std::uint16_t until) {
  std::uint16_t count;
  while (static_cast<std::int16_t>((count = tick_count_low()) - until) < 0) ++h.bins[counter_read8()];
  return count;
}

// A bin the sampling skipped between two filled neighbours counts as seen.
void fill_gap(CounterHistogram& h, int bin) {
  if (h.bins[bin] == 0 && h.bins[bin + 1] != 0 && h.bins[bin - 1] != 0) h.bins[bin] = 1;
}

}  // namespace

void hist_clear(CounterHistogram& h) {
  for (auto& bin : h.bins) bin = 0;
}

void hist_fill(CounterHistogram& h, std::uint16_t n) {
  host_window(true);  // the ticks from here to the closing one are the window's
  const std::uint16_t seen = tick_count_low();
  while (tick_count_low() == seen) cpu_relax();  // the window opens at the next tick
  const std::uint16_t start = tick_sample_read();
  const std::uint16_t opened = tick_count_low();
  const auto end = static_cast<std::uint16_t>(opened + n);
  // A window longer than the loop's reach samples up to its first part's end first.
  sample_until(h, static_cast<std::uint16_t>(n > 0x8000 ? opened + (n - 0x8000) : opened));
  closing_overrun = sample_until(h, end) != end;
  host_window(false);
  fill_gap(h, 64);
  fill_gap(h, 192);
  std::uint16_t closing = tick_sample_read();
  if (start > closing) {  // the counter wrapped over the window
    tick_sample_add_wrap();
    closing = static_cast<std::uint16_t>(closing + 0x100);
  }
  h.elapsed = static_cast<std::uint16_t>(closing - start);
}

void hist_stats(CounterHistogram& h) {
  std::uint16_t filled = 0, total = 0;
  for (const std::uint16_t bin : h.bins) {
    if (bin != 0) ++filled;
    total = static_cast<std::uint16_t>(total + bin);
  }
  h.filled = filled;
  h.total = total;
  h.average = filled != 0 ? static_cast<std::uint16_t>(total / filled) : 0;
}

std::uint16_t hist_measure(CounterHistogram& h, std::uint16_t n) {
  std::uint16_t made = 0;
  bool disturbed = true;
  while (disturbed && made < window_measurements_max) {
    const std::uint32_t before = host_disturbances();
    hist_clear(h);
    hist_fill(h, n);
    hist_stats(h);
    ++made;
    disturbed = closing_overrun || host_disturbances() != before;
  }
  report_window(made, disturbed);
  hist_disturbed = disturbed;
  return made;
}
