// The host's clock and timer, for --clock real: the host's monotonic clock for the
// card's counter and the bus pacing, and a POSIX interval timer whose signal is the PC's
// timer tick (hostclock.cpp).
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/internal/signal_int64.h"

inline constexpr int host_tick_signal = SIGALRM;

// What the host did to the run, counted while interrupt 1Ch is hooked: the stalls by
// the main line, and the tick's figures by its signal, only for the ticks of a
// measurement window (its opening and closing ticks and those between).
struct HostWatch {
  std::atomic<std::uint32_t> late_ticks;  // a window's ticks later than one counter step
  SignalInt64 worst_late_ns;
  // Windows with two ticks up to three apart whose lateness differs by a quarter step
  // or more (each window counted once), and the worst such difference.
  std::atomic<std::uint32_t> skewed_windows;
  SignalInt64 worst_skew_ns;
  std::atomic<bool> in_window;  // a window is open (host_watch_window)
  bool window_skewed;           // the open window has counted as skewed
  std::int64_t recent_late_ns[3];  // the lateness of the window's three latest ticks
  int recent_count;
  std::atomic<std::uint32_t> stalls;  // the main line held off longer than one step
  SignalInt64 worst_stall_ns;
  std::int64_t last_seen_ns;  // the main line's latest platform operation; -1: none yet
};

struct HostClock {
  timer_t timer;
  bool running;
  std::int64_t origin_ns;    // the monotonic clock at start
  SignalInt64 expirations;   // ticks the timer has produced, overruns included
  SignalInt64 worst_lateness;
  struct sigaction before;   // what SIGALRM did before the timer took it (host_stop puts it back)
  void (*on_tick)();         // what a tick runs, from the signal
  bool (*hooked)();          // whether the tick is hooked: the figures count only then
  HostWatch watch;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// A counter step and a quarter of one: the limits of a stall, a late tick and a skew.
inline constexpr std::int64_t host_step_ns = 238000;
inline constexpr std::int64_t host_skew_ns = host_step_ns / 4;

void host_reset(HostClock* h);
// Every figure to 0, no window open.
void host_watch_reset(HostWatch* w);
// A measurement window opens (before the wait for its opening tick) or closes (after
// its closing tick). From the main line; the tick's signal may come at any moment.
void host_watch_window(HostWatch* w, bool open);
// A tick, `late` ns after it was due, from the tick's signal while the tick is hooked:
// outside a window it counts for nothing; inside one it is a late tick when later than a
// step, and skews the window when its lateness and that of one of the window's three
// ticks before it differ by a quarter step or more.
void host_watch_tick(HostWatch* w, std::int64_t late);
// Starts the timer; `on_tick` is called from the signal at every tick, `hooked` tells
// whether the program has hooked the tick.
bool host_start(HostClock* h, void (*on_tick)(), bool (*hooked)(), char* message,
                std::size_t size);
void host_stop(HostClock* h);
std::int64_t host_now(const HostClock* h);  // ns since host_start
void host_wait_until(const HostClock* h, std::int64_t ns);  // busy-waits

// How long before a tick is due an idle wait wakes from its sleep and spins: well above
// a sleeping thread's wake-up latency, so that the tick finds the program running.
inline constexpr std::int64_t host_wake_early_ns = 2000000;
// Sleeps, at `now`, until host_wake_early_ns before the next tick is due (a signal ends
// it sooner); the sleep is not a stall. Only while the timer has produced no tick since
// `seen` ticks (what the caller last saw): the check and the sleep are one step to the
// tick's signal, which cannot slip in between and be slept through. False when it did
// not sleep (a tick came, or the next is too near).
bool host_sleep_before_tick(HostClock* h, std::int64_t now, std::int64_t seen);
void host_mask(bool masked);  // blocks or unblocks the tick signal

// The main line at a platform operation at `now`: a gap since the one before longer than
// one counter step, while the tick is hooked, was a stall; returns its length, else 0.
std::int64_t host_watch_main_line(HostClock* h, std::int64_t now);
// The main line is back from waiting on something outside (input, a slow terminal):
// that wait does not count, the next gap starts now.
inline void host_watch_resume(HostClock* h) { h->watch.last_seen_ns = host_now(h); }
