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

// The tick: how late it came against its due time, then the machine's tick.
extern "C" void on_host_tick_signal(int) {
  const int saved_errno = errno;
  HostClock* h = ticking;
  if (h) {
    const std::int64_t t = host_now(h);
    const int overrun = timer_getoverrun(h->timer);
    h->expirations += 1 + (overrun > 0 ? overrun : 0);
    const std::int64_t late = t - h->expirations * sim_tick_ns;
    if (late > h->worst_lateness.load(std::memory_order_relaxed))
      h->worst_lateness.store(late, std::memory_order_relaxed);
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
}

bool host_start(HostClock* h, void (*on_tick)(), char* message, std::size_t size) {
  host_stop(h);
  host_reset(h);
  h->on_tick = on_tick;
  ticking = h;

  struct sigaction sa {};
  sa.sa_handler = on_host_tick_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(host_tick_signal, &sa, nullptr);

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = host_tick_signal;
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
  // A tick already pending is dropped with the timer.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(host_tick_signal, &sa, nullptr);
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

void host_mask(bool masked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, host_tick_signal);
  pthread_sigmask(masked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}
