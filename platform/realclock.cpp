// The real clock: the host's monotonic clock for the card's counter and the bus pacing,
// and a POSIX interval timer whose signal is the PC's timer tick.
//
// The signal goes to the thread that started the platform. Masking interrupts blocks
// it; a standard signal stays pending once at most, as the tick does. SA_RESTART keeps
// a tick from breaking a wait for console input; a user break does break it.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/machine.h"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace {

timer_t timer;
bool timer_running = false;
timespec origin{};
std::int64_t expirations = 0;  // ticks the timer has produced, overruns included
std::atomic<std::int64_t> worst_lateness{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The tick: how late it came against its due time, then the machine's tick.
extern "C" void on_host_tick_signal(int) {
  const int saved_errno = errno;
  const std::int64_t t = host_now();
  const int overrun = timer_getoverrun(timer);
  expirations += 1 + (overrun > 0 ? overrun : 0);
  const std::int64_t late = t - expirations * sim_tick_ns;
  if (late > worst_lateness.load(std::memory_order_relaxed))
    worst_lateness.store(late, std::memory_order_relaxed);
  machine_take_tick();
  errno = saved_errno;
}

void set_blocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, host_tick_signal);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

bool host_start(char* message, std::size_t size) {
  host_stop();
  expirations = 0;
  worst_lateness.store(0);

  struct sigaction sa {};
  sa.sa_handler = on_host_tick_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(host_tick_signal, &sa, nullptr);

  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = host_tick_signal;
  ev.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
    std::snprintf(message, size, "cannot start the real clock's timer: %s", std::strerror(errno));
    return false;
  }
  clock_gettime(CLOCK_MONOTONIC, &origin);
  const std::int64_t first = ns_of(origin) + sim_tick_ns;
  itimerspec spec{};
  spec.it_interval.tv_sec = sim_tick_ns / 1000000000;
  spec.it_interval.tv_nsec = sim_tick_ns % 1000000000;
  spec.it_value.tv_sec = first / 1000000000;
  spec.it_value.tv_nsec = first % 1000000000;
  set_blocked(false);
  if (timer_settime(timer, TIMER_ABSTIME, &spec, nullptr) != 0) {
    std::snprintf(message, size, "cannot start the real clock's timer: %s", std::strerror(errno));
    timer_delete(timer);
    return false;
  }
  timer_running = true;
  return true;
}

void host_stop() {
  if (!timer_running) return;
  set_blocked(true);
  timer_delete(timer);
  timer_running = false;
  // A tick already pending is dropped with the timer.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(host_tick_signal, &sa, nullptr);
  set_blocked(false);
}

std::int64_t host_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return ns_of(t) - ns_of(origin);
}

void host_wait_until(std::int64_t ns) {
  while (host_now() < ns) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void host_mask(bool masked) { set_blocked(masked); }

std::int64_t host_worst_lateness() { return worst_lateness.load(std::memory_order_relaxed); }
