// The real clock: the tick is the host's interval timer signal. These tests wait for
// real ticks (as the library does: polling with cpu_relax, which sleeps until shortly
// before a tick is due) and allow for a host that delivers its timer late.
#include <algorithm>
#include <csignal>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

class RealClock : public ::testing::Test {
 protected:
  void SetUp() override { boot(config_with({card(SimModel::txb2)}, SimClock::real_clock)); }
  void TearDown() override {
    tick_remove();
    sim_stop();
  }
  static void spin_for(std::int64_t ns) {
    const std::int64_t end = sim_now_ns() + ns;
    while (sim_now_ns() < end) cpu_relax();
  }
};

int break_calls = 0;
void count_break(int) { ++break_calls; }

// The time at which the tick count was `count`, read so that no tick came between the
// clock's reading and the count's (a busy host may stop this thread anywhere).
std::int64_t time_at_count(std::uint32_t& count) {
  for (;;) {
    count = tick_count.load();
    const std::int64_t t = sim_now_ns();
    if (tick_count.load() == count) return t;
  }
}

TEST_F(RealClock, TicksArriveAbout18Point2TimesASecond) {
  tick_install();
  std::uint32_t first, last;
  const std::int64_t start = time_at_count(first);
  std::int64_t end;
  do {
    cpu_relax();
    end = time_at_count(last);
  } while (last < first + 10);
  // Between the two readings came the ticks first + 1 to last and no other: more than
  // last - first - 1 periods and fewer than last - first + 1. A host that held this thread
  // off past the tenth tick counts the ticks it let pass.
  const double seconds = static_cast<double>(end - start) / 1e9;
  const double ticks = static_cast<double>(last - first);
  // A host that held the timer off long enough to drop ticks shows it in its figures.
  if (sim_host_figures().late_ticks == 0) {
    EXPECT_GT((ticks + 1) / seconds, 15.0) << ticks << " ticks in " << seconds << " s";
    EXPECT_LT((ticks - 1) / seconds, 21.0) << ticks << " ticks in " << seconds << " s";
  }
  // Each tick latched a reading of a counter that really runs (both read between ticks).
  std::uint32_t count, again;
  std::uint32_t elapsed;
  do {
    count = tick_count.load();
    elapsed = elapsed_ticks.load();
    again = tick_count.load();
  } while (count != again);
  EXPECT_EQ(elapsed & 0xFFFF, count);
}

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A wait for the tick with nothing else to do sleeps until shortly before it is due
// rather than spinning: waiting for five ticks takes far less processor time than it
// takes time (a busy host can only lower that share).
TEST_F(RealClock, AWaitForTheTickSleeps) {
  tick_install();
  const std::uint32_t first = tick_count.load();
  const double cpu = cpu_seconds();
  const std::int64_t start = sim_now_ns();
  while (tick_count.load() < first + 5) cpu_relax();
  const double wall = static_cast<double>(sim_now_ns() - start) / 1e9;
  EXPECT_LT(cpu_seconds() - cpu, wall / 4) << wall << " s waited";
}

// Each reading lies between the two clock readings around it, whatever the host does:
// from t1 to t2 at least and from t0 to t3 at most, the counter advanced by between
// (t2 - t1) / step - 1 and (t3 - t0) / step + 1 steps (a step at each end that the reading
// may or may not have caught). Its eight bits give that advance modulo 256, which tells
// a counter that follows the host's clock from one that does not as long as the range is
// narrow: a host that holds the spin between the readings off widens nothing, one that
// holds a reading off (t0 to t1, t2 to t3) widens it by as much. A measurement whose range
// came out wide is made again; only a host that held every attempt's readings off leaves
// nothing to check, and the skip says how long they took.
TEST_F(RealClock, TheCounterFollowsTheHostsClock) {
  constexpr int attempts = 10;
  constexpr std::int64_t widest = 32;  // steps of the range that still make a check
  std::int64_t worst_reading_ns = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::int64_t t0 = sim_now_ns();
    const std::uint8_t a = counter_read8();
    const std::int64_t t1 = sim_now_ns();
    spin_for(100 * sim_txb23_period_ns);
    const std::int64_t t2 = sim_now_ns();
    const std::uint8_t b = counter_read8();
    const std::int64_t t3 = sim_now_ns();
    const std::int64_t least = (t2 - t1) / sim_txb23_period_ns - 1;
    const std::int64_t most = (t3 - t0) / sim_txb23_period_ns + 1;
    worst_reading_ns = std::max(worst_reading_ns, std::max(t1 - t0, t3 - t2));
    if (most - least > widest) continue;
    // The least advance in the range whose low eight bits are those read.
    const auto advance = static_cast<std::uint8_t>(b - a);
    const std::int64_t first = least + ((advance - least) % 256 + 256) % 256;
    EXPECT_LE(first, most) << "the counter advanced " << int{advance} << " (modulo 256) in "
                           << least << " to " << most << " steps of the host's clock";
    return;
  }
  GTEST_SKIP() << "the host held a counter reading off in each of " << attempts
               << " attempts (the slowest took " << worst_reading_ns / 1000
               << " us): the counter's eight bits cannot tell how far it ran";
}

TEST_F(RealClock, MaskingHoldsATickOffUntilUnmasked) {
  tick_install();
  interrupts_off();
  const std::uint32_t before = tick_count.load();
  spin_for(3 * sim_tick_ns);
  EXPECT_EQ(tick_count.load(), before);  // three ticks fell due, none was taken
  interrupts_on();
  EXPECT_EQ(tick_count.load(), before + 1);  // one stayed pending and came at once
}

TEST_F(RealClock, PortAccessesArePacedLikeTheBus) {
  const std::int64_t start = sim_now_ns();
  for (int i = 0; i < 200; ++i) port_in(0x23D);
  EXPECT_GE(sim_now_ns() - start, 200 * sim_port_ns);
}

TEST_F(RealClock, ABreakIsNoticedOnlyAtTheOperationsThatMayNoticeIt) {
  tick_install();
  break_calls = 0;
  break_handler_set(count_break);
  std::raise(SIGINT);
  counter_read8();
  interrupts_off();
  interrupts_on();
  spin_for(2 * sim_tick_ns);  // ticks come and go
  EXPECT_EQ(break_calls, 0);
  char out[16];
  sim_console_capture(out, sizeof out);
  console_print("x");
  EXPECT_EQ(break_calls, 1);
}

// Busy-waits on the host's clock itself, with no platform operation: for the platform
// the main line is held off.
void hold_off(std::int64_t ns) {
  timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  do clock_gettime(CLOCK_MONOTONIC, &b);
  while ((b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec) < ns);
}

TEST_F(RealClock, AStallWhileTheTickIsHookedIsCountedAndTraced) {
  SimEvent events[4096];
  sim_record(events, 4096);
  hold_off(2000000);  // not hooked yet: no stall
  counter_read8();
  EXPECT_EQ(sim_host_figures().stalls, 0u);
  tick_install();
  counter_read8();
  hold_off(2000000);
  counter_read8();
  const SimHostFigures f = sim_host_figures();
  EXPECT_GE(f.stalls, 1u);
  EXPECT_GE(f.worst_stall_ns, 2000000);
  std::int64_t traced = 0;
  for (std::size_t i = 0; i < sim_recorded(); ++i)
    if (events[i].kind == SimEventKind::stall && events[i].held_ns > traced) traced = events[i].held_ns;
  EXPECT_EQ(traced, f.worst_stall_ns);
  sim_record(nullptr, 0);
}

TEST_F(RealClock, ATickHeldOffCountsTheWholeTimeItWasDue) {
  tick_install();
  host_window(true);  // a measurement window's tick
  const std::uint32_t before = tick_count.load();
  interrupts_off();
  spin_for(300000000);  // about five ticks fall due; one stays pending
  interrupts_on();
  EXPECT_EQ(tick_count.load(), before + 1);
  host_window(false);
  const SimHostFigures f = sim_host_figures();
  EXPECT_GE(f.late_ticks, 1u);
  EXPECT_GE(f.worst_late_ns, 300000000 - 2 * sim_tick_ns);  // from the first tick it missed
}

// Between measurement windows (at the prompt, say) a late tick moves no figure of the
// run's; its lateness is still the worst seen.
TEST_F(RealClock, ATickHeldOffOutsideAWindowIsNoFigureOfTheRuns) {
  tick_install();
  const std::uint32_t before = tick_count.load();
  interrupts_off();
  spin_for(300000000);
  interrupts_on();
  EXPECT_EQ(tick_count.load(), before + 1);
  const SimHostFigures f = sim_host_figures();
  EXPECT_EQ(f.late_ticks, 0u);
  EXPECT_EQ(f.skewed_windows, 0u);
  EXPECT_GE(sim_worst_tick_lateness_ns(), 300000000 - 2 * sim_tick_ns);
}

// A SIGALRM from outside is not a tick: only the timer's own expirations count. Sent
// while the tick is masked, then the timer's own tick falls due: both are delivered at
// the unmasking, and one tick is taken.
TEST_F(RealClock, ASigalrmFromOutsideIsNoTick) {
  tick_install();
  interrupts_off();
  const std::uint32_t before = tick_count.load();
  kill(getpid(), SIGALRM);
  spin_for(sim_tick_ns * 3 / 2);  // the timer's tick is pending behind it
  interrupts_on();
  EXPECT_EQ(tick_count.load(), before + 1);
}

// A second POSIX timer of the same process that signals SIGALRM to this thread is no
// tick either: its signals come as the real clock's do (SI_TIMER), but with another
// timer's value. Every millisecond over two ticks' time, it brings at most the ticks that
// time holds, not one for each of its expirations (the host can only make ticks fewer).
TEST_F(RealClock, AnotherTimersSigalrmIsNoTick) {
  tick_install();
  sigevent ev{};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  ev.sigev_value.sival_ptr = &ev;
  timer_t other;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &other), 0);
  const itimerspec every_ms{{0, 1000000}, {0, 1000000}};
  ASSERT_EQ(timer_settime(other, 0, &every_ms, nullptr), 0);
  const std::uint32_t before = tick_count.load();
  const std::int64_t start = sim_now_ns();
  spin_for(2 * sim_tick_ns);
  timer_delete(other);
  const std::int64_t spent = sim_now_ns() - start;
  EXPECT_LE(tick_count.load() - before, static_cast<std::uint32_t>(spent / sim_tick_ns + 1));
}

// The worst lateness of a tick is at least the time one was held off past its due time
// (the host can only make it later), whether or not the tick was hooked; it counts in
// the host's figures only while it was.
TEST_F(RealClock, TheWorstTickLatenessIsAtLeastTheTimeATickWasHeldOff) {
  interrupts_off();
  spin_for(200000000);  // the first tick falls due at 54.9 ms and waits
  interrupts_on();
  spin_for(sim_tick_ns);  // it has arrived
  EXPECT_GE(sim_worst_tick_lateness_ns(), 200000000 - 2 * sim_tick_ns);
  EXPECT_EQ(sim_host_figures().late_ticks, 0u);  // not hooked: no figure of the run's
}

}  // namespace
