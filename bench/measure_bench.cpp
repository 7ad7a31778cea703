// The measurement on the virtual clock: how many samples a one-tick window takes (the
// period machine took about 4,800) and the wall time of one hist_fill(1).
#include <benchmark/benchmark.h>

#include "cardlib/measure.h"
#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/sim.h"
#include "tests/library_reset.h"

namespace {

void BM_HistFillOneTick(benchmark::State& state) {
  SimConfig config;
  char message[256];
  if (!sim_start(config, message, sizeof message)) std::abort();
  library_reset();
  tick_install();
  CounterHistogram h;
  double samples = 0, filled = 0;
  for (auto _ : state) {
    hist_clear(h);
    hist_fill(h, 1);
    hist_stats(h);
    samples += h.total;
    filled += h.filled;
  }
  tick_remove();
  const auto n = static_cast<double>(state.iterations());
  state.counters["samples_per_tick"] = samples / n;
  state.counters["filled_bins"] = filled / n;
  state.counters["samples_per_bin"] = samples / filled;
}
BENCHMARK(BM_HistFillOneTick)->Unit(benchmark::kMicrosecond);

}  // namespace
