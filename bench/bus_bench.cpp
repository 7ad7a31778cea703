// The simulated bus on the virtual clock: wall time per port read and per settled
// counter reading. The measurement's sampling loop is made of these.
#include <benchmark/benchmark.h>

#include "cardlib/ports.h"
#include "platform/pc.h"
#include "platform/sim.h"
#include "tests/library_reset.h"

namespace {

void start_default() {
  SimConfig config;
  char message[256];
  if (!sim_start(config, message, sizeof message)) std::abort();
  library_reset();
}

void BM_PortRead(benchmark::State& state) {
  start_default();
  for (auto _ : state) benchmark::DoNotOptimize(port_in(0x23D));
  state.counters["virtual_ns"] = benchmark::Counter(
      static_cast<double>(sim_now_ns()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PortRead);

void BM_CounterRead8(benchmark::State& state) {
  start_default();
  for (auto _ : state) benchmark::DoNotOptimize(counter_read8());
}
BENCHMARK(BM_CounterRead8);

void BM_PortReadWithTrace(benchmark::State& state) {
  SimConfig config;
  config.trace_path = "/dev/null";
  char message[256];
  if (!sim_start(config, message, sizeof message)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(port_in(0x23D));
  sim_stop();
}
BENCHMARK(BM_PortReadWithTrace);

}  // namespace
