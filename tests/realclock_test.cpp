// The real clock: the tick is the host's interval timer signal. These tests wait for
// real ticks (busy-waiting on the host's clock, never sleeping) and allow for a host
// that delivers its timer late.
#include <csignal>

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

TEST_F(RealClock, TicksArriveAbout18Point2TimesASecond) {
  tick_install();
  const std::uint32_t first = tick_count.load();
  const std::int64_t start = sim_now_ns();
  while (tick_count.load() < first + 10) cpu_relax();
  const double seconds = static_cast<double>(sim_now_ns() - start) / 1e9;
  const double rate = 10 / seconds;
  EXPECT_GT(rate, 15.0);
  EXPECT_LT(rate, 21.0);
  // Each tick latched a reading of a counter that really runs.
  EXPECT_EQ(elapsed_ticks.load() & 0xFFFF, tick_count.load());
}

TEST_F(RealClock, TheCounterFollowsTheHostsClock) {
  const std::uint8_t a = counter_read8();
  const std::int64_t t = sim_now_ns();
  spin_for(100 * sim_txb23_period_ns);
  const std::int64_t steps = (sim_now_ns() - t) / sim_txb23_period_ns;
  const auto advance = static_cast<std::uint8_t>(counter_read8() - a);
  EXPECT_GE(advance, steps - 1);
  EXPECT_LE(advance, steps + 2);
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

}  // namespace
