// One whole txbtest run in this process, on the virtual clock (BM_WholeRun/virtual_clock)
// and on the real clock (BM_WholeRun/real_clock), side by side: the time is what the run
// took on the host; run_seconds is the time the run covered on its own clock. The
// virtual run is meant to be at least 100 times faster than real time.
#include <benchmark/benchmark.h>

#include "app/diagnostic.h"
#include "cardlib/detect.h"
#include "cardlib/tick.h"
#include "platform/sim.h"
#include "tests/library_reset.h"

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
  library_reset();
  failed_tests = 0;
  try {
    timer_test_main();
  } catch (const RunEnded&) {
  }
  sim_exit_hook(nullptr);
}

void BM_WholeRun(benchmark::State& state, SimClock clock) {
  double simulated = 0;
  for (auto _ : state) {
    run_once(clock);
    simulated += static_cast<double>(sim_now_ns());
  }
  // Simulated (or real) seconds the run covered, per run.
  state.counters["run_seconds"] = simulated / 1e9 / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_WholeRun, virtual_clock, SimClock::virtual_clock)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeRun, real_clock, SimClock::real_clock)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
