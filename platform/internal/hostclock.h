// The host's clock and timer, for --clock real: the host's monotonic clock for the
// card's counter and the bus pacing, and a POSIX interval timer whose signal is the PC's
// timer tick (realclock.cpp).
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr int host_tick_signal = SIGALRM;

struct HostClock {
  timer_t timer;
  bool running;
  std::int64_t origin_ns;         // the monotonic clock at start
  std::int64_t expirations;       // ticks the timer has produced, overruns included
  std::atomic<std::int64_t> worst_lateness;
  void (*on_tick)();  // what a tick runs, from the signal
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

void host_reset(HostClock* h);
// Starts the timer; `on_tick` is called from the signal at every tick.
bool host_start(HostClock* h, void (*on_tick)(), char* message, std::size_t size);
void host_stop(HostClock* h);
std::int64_t host_now(const HostClock* h);  // ns since host_start
void host_wait_until(const HostClock* h, std::int64_t ns);  // busy-waits
void host_mask(bool masked);  // blocks or unblocks the tick signal
