// One whole txbtest run on the virtual clock against the same run on the real clock,
// side by side. The virtual run is meant to be at least 100 times faster than real time.
#include <benchmark/benchmark.h>

#include "app/timer_test.h"
#include "cardlib/detect.h"
#include "cardlib/tick.h"
#include "platform/sim.h"

namespace {

struct RunEnded {};
void end_run(int) { throw RunEnded{}; }

// Runs the diagnostic once from a fresh machine, its console kept off the terminal.
void run_once(SimClock clock) {
  SimConfig config;
  config.clock = clock;
  char message[256];
  if (!sim_start(config, message, sizeof message)) std::abort();
  static char console[4096];
  sim_console_capture(console, sizeof console);
  sim_console_input("\n");
  sim_exit_hook(end_run);
  card_index = 0xFFFF;
  failed_tests = 0;
  saved_tick_vector.store(nullptr);
  try {
    timer_test_main();
  } catch (const RunEnded&) {
  }
  sim_exit_hook(nullptr);
}

void BM_WholeRun(benchmark::State& state) {
  const auto clock = state.range(0) == 0 ? SimClock::virtual_clock : SimClock::real_clock;
  double simulated = 0;
  for (auto _ : state) {
    run_once(clock);
    simulated += static_cast<double>(sim_now_ns());
  }
  // Simulated (or real) seconds the run covered, per run.
  state.counters["run_seconds"] = simulated / 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WholeRun)->Arg(0)->ArgName("real")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeRun)->Arg(1)->ArgName("real")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
