// The real clock: the host's monotonic clock for the card's counter and the bus pacing,
// and a POSIX interval timer whose signal is the PC's timer tick.
//
// The signal goes to the thread that started the platform. Masking interrupts blocks
// it; a standard signal stays pending once at most, as the tick does. SA_RESTART keeps
// a tick from breaking a wait for console input; a user break does break it.
#include "platform/internal/hostclock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/sim.h"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

// The clock whose ticks the signal delivers: one timer per process, as there is one PC.
HostClock* ticking = nullptr;

std::int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

timespec timespec_of(std::int64_t ns) {
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void raise_to(SignalInt64& worst, std::int64_t value) {
  if (value > worst.load(std::memory_order_relaxed)) worst.store(value, std::memory_order_relaxed);
}

}  // namespace

void host_watch_reset(HostWatch* w) {
  w->in_window.store(false);
  w->late_ticks.store(0);
  w->worst_late_ns.store(0);
  w->skewed_windows.store(0);
  w->worst_skew_ns.store(0);
  w->window_skewed = false;
  w->recent_count = 0;
  w->stalls.store(0);
  w->worst_stall_ns.store(0);
  w->last_seen_ns = -1;
}

// The history is emptied before the window reads open, so that its opening tick finds
// none: the signal runs on this thread, between two of its instructions, and the release
// keeps the stores before it in order for it.
void host_watch_window(HostWatch* w, bool open) {
  if (open) {
    w->recent_count = 0;
    w->window_skewed = false;
  }
  w->in_window.store(open, std::memory_order_release);
}

void host_watch_tick(HostWatch* w, std::int64_t late) {
  if (!w->in_window.load(std::memory_order_acquire)) return;
  if (late > host_step_ns) {
    w->late_ticks.fetch_add(1, std::memory_order_relaxed);
    raise_to(w->worst_late_ns, late);
  }
  std::int64_t skew = 0;
  for (int i = 0; i < w->recent_count; ++i) {
    const std::int64_t d = late > w->recent_late_ns[i] ? late - w->recent_late_ns[i] : w->recent_late_ns[i] - late;
    if (d > skew) skew = d;
  }
  if (skew >= host_skew_ns) {
    if (!w->window_skewed) w->skewed_windows.fetch_add(1, std::memory_order_relaxed);
    w->window_skewed = true;
    raise_to(w->worst_skew_ns, skew);
  }
  w->recent_late_ns[2] = w->recent_late_ns[1];
  w->recent_late_ns[1] = w->recent_late_ns[0];
  w->recent_late_ns[0] = late;
  if (w->recent_count < 3) ++w->recent_count;
}

namespace {

// The tick: how late it came against the due time of the first tick not yet delivered
// (so that ticks missed while the program was stopped count in full), then the
// machine's tick. Only the timer's own expirations are ticks: a SIGALRM from anywhere
// else (kill(1), alarm(2), another timer) is taken and dropped, so that a tick is never
// handled twice.
extern "C" void on_host_tick_signal(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  HostClock* h = ticking;
  if (h && info && info->si_code == SI_TIMER && info->si_value.sival_ptr == h) {
    const std::int64_t t = host_now(h);
    const std::int64_t produced = h->expirations.load(std::memory_order_relaxed);
    const std::int64_t late = t - (produced + 1) * sim_tick_ns;
    const int overrun = timer_getoverrun(h->timer);
    h->expirations.store(produced + 1 + (overrun > 0 ? overrun : 0), std::memory_order_relaxed);
    raise_to(h->worst_lateness, late);
    if (h->hooked()) host_watch_tick(&h->watch, late);
    h->on_tick();
  }
  errno = saved_errno;
}

bool fail(char* message, std::size_t size) {
  std::snprintf(message, size, "cannot start the real clock's timer: %s", std::strerror(errno));
  return false;
}

}  // namespace

void host_reset(HostClock* h) {
  h->running = false;
  h->origin_ns = monotonic_ns();
  h->expirations = 0;
  h->worst_lateness.store(0);
  host_watch_reset(&h->watch);
}

bool host_start(HostClock* h, void (*on_tick)(), bool (*hooked)(), char* message,
                std::size_t size) {
  host_stop(h);
  host_reset(h);
  h->on_tick = on_tick;
  h->hooked = hooked;
  ticking = h;

  struct sigaction sa {};
  sa.sa_sigaction = on_host_tick_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(host_tick_signal, &sa, &h->before);

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = host_tick_signal;
  ev.sigev_value.sival_ptr = h;  // what tells the timer's signal from any other SIGALRM
  ev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &ev, &h->timer) != 0) return fail(message, size);
  h->origin_ns = monotonic_ns();
  itimerspec spec{};
  spec.it_interval = timespec_of(sim_tick_ns);
  spec.it_value = timespec_of(h->origin_ns + sim_tick_ns);
  host_mask(false);
  if (timer_settime(h->timer, TIMER_ABSTIME, &spec, nullptr) != 0) {
    fail(message, size);
    timer_delete(h->timer);
    return false;
  }
  h->running = true;
  return true;
}

void host_stop(HostClock* h) {
  if (!h->running) return;
  host_mask(true);
  timer_delete(h->timer);
  h->running = false;
  // A tick already pending is dropped with the timer (ignoring a signal discards it),
  // then SIGALRM does what it did before: on the platform, nothing.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(host_tick_signal, &sa, nullptr);
  sigaction(host_tick_signal, &h->before, nullptr);
  host_mask(false);
}

std::int64_t host_now(const HostClock* h) { return monotonic_ns() - h->origin_ns; }

void host_wait_until(const HostClock* h, std::int64_t ns) {
  while (host_now(h) < ns) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

bool host_sleep_before_tick(HostClock* h, std::int64_t now, std::int64_t seen) {
  sigset_t tick, open;
  sigemptyset(&tick);
  sigaddset(&tick, host_tick_signal);
  pthread_sigmask(SIG_BLOCK, &tick, &open);
  const std::int64_t produced = h->expirations.load(std::memory_order_relaxed);
  const std::int64_t wake = (produced + 1) * sim_tick_ns - host_wake_early_ns;
  const bool sleep = produced == seen && now < wake && !sigismember(&open, host_tick_signal);
  if (sleep) {
    // ppoll opens the signal mask and sleeps in one step: a tick already pending ends it
    // at once.
    const timespec until = timespec_of(wake - now);
    ppoll(nullptr, 0, &until, &open);
  }
  pthread_sigmask(SIG_SETMASK, &open, nullptr);
  if (sleep) host_watch_resume(h);  // a sleep the program chose is not the host holding it off
  return sleep;
}

void host_mask(bool masked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, host_tick_signal);
  pthread_sigmask(masked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

std::int64_t host_watch_main_line(HostClock* h, std::int64_t now) {
  HostWatch& w = h->watch;
  const std::int64_t gap = w.last_seen_ns < 0 ? 0 : now - w.last_seen_ns;
  w.last_seen_ns = now;
  if (gap <= host_step_ns || !h->hooked()) return 0;
  w.stalls.fetch_add(1, std::memory_order_relaxed);
  raise_to(w.worst_stall_ns, gap);
  return gap;
}
