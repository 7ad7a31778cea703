// The counter histogram measurement.
#include "cardlib/measure.h"

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "platform/report.h"

CounterHistogram detect_histogram;
bool hist_disturbed = false;

namespace {

// A bin the sampling skipped between two filled neighbours counts as seen.
void fill_gap(CounterHistogram& h, int bin) {
  if (h.bins[bin] == 0 && h.bins[bin + 1] != 0 && h.bins[bin - 1] != 0) h.bins[bin] = 1;
}

}  // namespace

void hist_clear(CounterHistogram& h) {
  for (auto& bin : h.bins) bin = 0;
}

void hist_fill(CounterHistogram& h, std::uint16_t n) {
  const std::uint16_t seen = tick_count_low();
  while (tick_count_low() == seen) cpu_relax();  // the window opens at the next tick
  const std::uint16_t start = tick_sample_read();
  const auto end = static_cast<std::uint16_t>(tick_count_low() + n);
  // The sampling loop: one tick-count read, one counter reading, one increment.
  while (tick_count_low() != end) ++h.bins[counter_read8()];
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
    disturbed = host_disturbances() != before;
  }
  report_window(made, disturbed);
  hist_disturbed = disturbed;
  return made;
}
