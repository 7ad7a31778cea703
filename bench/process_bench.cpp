// The whole txbtest process, as a shell or a CI script starts it (posix_spawn, standard
// input and output on /dev/null), interleaved with a do-nothing program that is linked
// the same way and one linked statically: the ratios are what a run costs beyond
// starting a process (ratio), and beyond the least a process can cost (ratio_static).
// TXBTEST_PROGRAM=PATH times another build's txbtest against the same two, to compare.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace {

void spawn_and_wait(const char* path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

// Each iteration runs the three programs, so that a busy host slows them alike; the
// counters give the time of each (us) and txbtest's against each do-nothing program.
void BM_TxbtestProcess(benchmark::State& state) {
  const char* const other = std::getenv("TXBTEST_PROGRAM");
  const char* const txbtest = other && *other ? other : TXBTEST_PATH;
  std::int64_t txbtest_ns = 0, nothing_ns = 0, static_ns = 0;
  timespec a, b, c, d;
  for (auto _ : state) {
    clock_gettime(CLOCK_MONOTONIC, &a);
    spawn_and_wait(NOTHING_PATH);
    clock_gettime(CLOCK_MONOTONIC, &b);
    spawn_and_wait(NOTHING_STATIC_PATH);
    clock_gettime(CLOCK_MONOTONIC, &c);
    spawn_and_wait(txbtest);
    clock_gettime(CLOCK_MONOTONIC, &d);
    nothing_ns += (b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
    static_ns += (c.tv_sec - b.tv_sec) * 1000000000 + (c.tv_nsec - b.tv_nsec);
    txbtest_ns += (d.tv_sec - c.tv_sec) * 1000000000 + (d.tv_nsec - c.tv_nsec);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["txbtest_us"] = static_cast<double>(txbtest_ns) / n / 1e3;
  state.counters["nothing_us"] = static_cast<double>(nothing_ns) / n / 1e3;
  state.counters["static_us"] = static_cast<double>(static_ns) / n / 1e3;
  state.counters["ratio"] = static_cast<double>(txbtest_ns) / static_cast<double>(nothing_ns);
  state.counters["ratio_static"] =
      static_cast<double>(txbtest_ns) / static_cast<double>(static_ns);
}
BENCHMARK(BM_TxbtestProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
