// The counter histogram measurement on the virtual clock.
#include <vector>

#include <gtest/gtest.h>

#include "cardlib/measure.h"
#include "cardlib/tick.h"
#include "platform/internal/machine.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

// A counter that holds one value per tick period: the handler's reading at tick k is
// latch[k], and every sample taken within the period reads the same.
std::uint8_t latch[64];
std::uint8_t latched_counter(void*, std::uint16_t) {
  return latch[static_cast<std::size_t>(sim_now_ns() / sim_tick_ns) % 64];
}

class Measure : public ::testing::Test {
 protected:
  CounterHistogram h{};
  void start(const SimConfig& config) {
    boot(config);
    tick_install();
  }
  // An empty bus but for the per-tick counter above.
  void start_latched() {
    start(config_with({}));
    attach_counter(latched_counter);
  }
  // The tick at which hist_fill called now opens its window.
  static std::size_t opening_tick() { return sim_bios_ticks() + 1; }
};

TEST_F(Measure, HealthyTxb2FillsAbout231BinsPerTick) {
  for (std::uint64_t seed : {1, 2, 3, 4}) {
    SimConfig config = config_with({card(SimModel::txb2)});
    config.seed = seed;
    start(config);
    hist_clear(h);
    hist_fill(h, 1);
    hist_stats(h);
    EXPECT_GE(h.filled, 231);
    EXPECT_LE(h.filled, 232);
    EXPECT_GE(h.elapsed, 230);
    EXPECT_LE(h.elapsed, 231);
    // The period machine's pace: about 4,800 samples a tick, about 21 a filled bin.
    EXPECT_GT(h.total, 4700);
    EXPECT_LT(h.total, 4900);
    EXPECT_EQ(h.average, h.total / h.filled);
  }
}

TEST_F(Measure, TheSamplingLoopTouchesOnlyTheCounterPort) {
  start(config_with({card(SimModel::txb2)}));
  hist_clear(h);
  BusLog log;
  hist_fill(h, 1);
  for (const SimEvent& e : log) {
    if (e.kind == SimEventKind::in) {
      EXPECT_EQ(e.port, 0x23D);
    }
    EXPECT_NE(e.kind, SimEventKind::out);
    EXPECT_NE(e.kind, SimEventKind::cli);
  }
}

TEST_F(Measure, GapsAt64And192AreFilledInOnlyBetweenTwoFilledNeighbours) {
  struct Case {
    std::uint16_t below, gap, above, after;
  };
  const Case cases[] = {{5, 0, 7, 1}, {0, 0, 7, 0}, {5, 0, 0, 0}, {5, 3, 7, 3}, {0, 2, 0, 2}};
  start(config_with({}));  // an empty bus: every sample lands in bin 255
  for (const Case& c : cases) {
    for (int gap : {64, 192}) {
      SCOPED_TRACE(gap);
      hist_clear(h);
      h.bins[gap - 1] = c.below;
      h.bins[gap] = c.gap;
      h.bins[gap + 1] = c.above;
      h.bins[127] = h.bins[129] = 4;  // no other gap is ever filled in
      hist_fill(h, 1);
      hist_stats(h);
      EXPECT_EQ(h.bins[gap], c.after);
      EXPECT_EQ(h.bins[128], 0);
      const std::uint16_t samples = h.bins[255];
      EXPECT_EQ(h.total, c.below + c.after + c.above + 8 + samples);
      EXPECT_EQ(h.filled, (c.below != 0) + (c.after != 0) + (c.above != 0) + 3);
    }
  }
}

TEST_F(Measure, ElapsedCountsFromTheReadingsLatchedAtTheOpeningAndClosingTicks) {
  struct Case {
    std::uint16_t sample_before;  // tick_sample as the window opens: its wrap count high
    std::uint8_t open, close;
    std::uint16_t elapsed;
    std::uint16_t sample_after;
  };
  const Case cases[] = {
      {0x0000, 0xF0, 0xD0, 224, 0x01D0},  // 256 + 208 - 240: the wrap counted
      {0x0000, 0x10, 0x10, 0, 0x0010},
      {0x0000, 0x10, 0x40, 0x30, 0x0040},
      {0x0000, 0x00, 0xFF, 255, 0x00FF},
      {0x0000, 0x01, 0x00, 255, 0x0100},
      {0x4200, 0x10, 0x40, 0x30, 0x4240},  // the wrap count as it was
      {0xFF00, 0xF0, 0xD0, 224, 0x00D0},   // a wrap count at 0xFF goes to 0x00
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample_before << " " << +c.open << " " << +c.close);
    start_latched();
    tick_sample.store(c.sample_before);
    latch[opening_tick()] = c.open;
    latch[opening_tick() + 1] = c.close;
    hist_fill(h, 1);
    EXPECT_EQ(h.elapsed, c.elapsed);
    EXPECT_EQ(tick_sample.load(), c.sample_after);
    // The wrap count stays through later ticks.
    const std::uint32_t t = sim_bios_ticks();
    while (sim_bios_ticks() < t + 2) cpu_relax();
    EXPECT_EQ(tick_sample.load() & 0xFF00, c.sample_after & 0xFF00);
  }
}

TEST_F(Measure, AWindowAcrossTheTickCountsWrapStillLastsNTicks) {
  start_latched();
  tick_count.store(0x0001FFFD);  // the opening tick makes the low word 0xFFFE
  const std::size_t open = opening_tick();
  latch[open] = 10;
  latch[open + 3] = 50;
  const std::uint32_t before = sim_bios_ticks();
  hist_fill(h, 3);
  EXPECT_EQ(sim_bios_ticks(), before + 4);  // the opening tick and three more
  EXPECT_EQ(tick_count_low(), 0x0001);
  EXPECT_EQ(h.elapsed, 40);
}

// On an empty bus every sample lands in bin 0xFF: from a cleared record one bin fills
// and nothing elapses; bins a window did not clear keep what they held; a bin counts
// modulo 65,536 and is still filled when it wraps.
TEST_F(Measure, AWindowOnAnEmptyBusAddsToBin0xFFAlone) {
  struct Case {
    const char* what;
    std::uint16_t bin10, bin255;  // the record before the windows
    int windows;
    void (*check)(const CounterHistogram& h, std::uint16_t one_window);
  };
  const Case cases[] = {
      {"from a cleared record", 0, 0, 1,
       [](const CounterHistogram& h, std::uint16_t one) {
         EXPECT_EQ(h.bins[0xFF], one);
         EXPECT_EQ(h.filled, 1);
         EXPECT_EQ(h.elapsed, 0);
         EXPECT_EQ(h.average, h.total);
       }},
      {"onto bins it did not clear", 100, 0, 2,
       [](const CounterHistogram& h, std::uint16_t one) {
         EXPECT_EQ(h.bins[10], 100);
         EXPECT_GT(h.bins[0xFF], one);
         EXPECT_EQ(h.filled, 2);
       }},
      {"past 65,535", 0, 65535, 1,
       [](const CounterHistogram& h, std::uint16_t one) {
         EXPECT_EQ(h.bins[0xFF], static_cast<std::uint16_t>(65535 + one));
         EXPECT_EQ(h.filled, 1);
       }},
  };
  start(config_with({}));
  hist_clear(h);
  hist_fill(h, 1);
  const std::uint16_t one_window = h.bins[0xFF];  // the samples of a one-tick window
  ASSERT_GT(one_window, 4000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(config_with({}));
    hist_clear(h);
    h.bins[10] = c.bin10;
    h.bins[0xFF] = c.bin255;
    for (int i = 0; i < c.windows; ++i) hist_fill(h, 1);
    hist_stats(h);
    c.check(h, one_window);
  }
}

TEST_F(Measure, AZeroTickWindowTakesNoSampleAndAverageNeedsNoDivision) {
  start(config_with({card(SimModel::txb2)}));
  hist_clear(h);
  BusLog log;
  hist_fill(h, 0);
  hist_stats(h);
  EXPECT_EQ(h.filled, 0);
  EXPECT_EQ(h.total, 0);
  EXPECT_EQ(h.average, 0);
  EXPECT_EQ(h.elapsed, 0);
  // The only counter reads were the opening tick's own.
  const std::vector<std::string> lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "tick-end");
}

TEST_F(Measure, StatsWrapTheTotalAndCountFilledBins) {
  hist_clear(h);
  h.bins[0] = 65535;
  h.bins[1] = 65;  // 65,600 samples in all
  hist_stats(h);
  EXPECT_EQ(h.total, 64);
  EXPECT_EQ(h.filled, 2);
  EXPECT_EQ(h.average, 32);
  for (auto& bin : h.bins) bin = 1;
  hist_stats(h);
  EXPECT_EQ(h.filled, 256);
  EXPECT_EQ(h.total, 256);
  EXPECT_EQ(h.average, 1);
}

// A window the host disturbed is measured again, on a cleared record, until one is
// undisturbed or five have been made. The counter here reads k * k through tick period
// k, so a window's elapsed count tells which period it opened in; the host is made to
// disturb the first `disturbed` windows (one disturbance in each). A one-tick window
// closes on the tick after its opening one, and the next opens on the tick after that:
// window m samples period first + 2m.
std::uint8_t squares_counter(void*, std::uint16_t);
struct Disturber {
  std::size_t first_period = 0;  // the first window's opening period
  std::size_t disturbed = 0;     // windows disturbed, from the first on
  bool done[64] = {};
};
Disturber disturber;
std::uint8_t squares_counter(void*, std::uint16_t) {
  const auto period = static_cast<std::size_t>(sim_now_ns() / sim_tick_ns);
  const std::size_t since = period - disturber.first_period;
  if (period >= disturber.first_period && since % 2 == 0 && since / 2 < disturber.disturbed &&
      period < 64 && !disturber.done[period]) {
    disturber.done[period] = true;
    sim_disturb();
  }
  return static_cast<std::uint8_t>(period * period);
}

TEST_F(Measure, ADisturbedWindowIsMeasuredAgainUntilUndisturbedOrFiveTimes) {
  const struct {
    std::size_t disturbed;
    std::uint16_t measurements;
    bool still_disturbed;
  } cases[] = {{0, 1, false}, {1, 2, false}, {2, 3, false}, {4, 5, false}, {5, 5, true}, {9, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disturbed);
    start(config_with({}));
    attach_counter(squares_counter);
    disturber = Disturber{};
    disturber.first_period = opening_tick();
    disturber.disturbed = c.disturbed;
    h.bins[7] = 99;  // a record with something in it: each measurement clears it
    EXPECT_EQ(hist_measure(h, 1), c.measurements);
    // The figures are those of the last window measured, opened in period p.
    const std::size_t p = disturber.first_period + 2 * (c.measurements - 1u);
    EXPECT_EQ(h.elapsed, static_cast<std::uint8_t>((p + 1) * (p + 1) - p * p));
    EXPECT_EQ(h.bins[7], 0);  // cleared (7 is no square modulo 256)
    EXPECT_GT(h.bins[static_cast<std::uint8_t>(p * p)], 100);
    EXPECT_EQ(machine.report.windows, 1u);
    EXPECT_EQ(machine.report.windows_measured_again, c.measurements > 1 ? 1u : 0u);
    EXPECT_EQ(machine.report.disturbed_windows, c.still_disturbed ? 1u : 0u);
    EXPECT_EQ(hist_disturbed, c.still_disturbed);
  }
}

TEST_F(Measure, OnTheVirtualClockTheHostNeverDisturbs) {
  start(config_with({card(SimModel::txb2)}));
  BusLog log;
  EXPECT_EQ(hist_measure(h, 3), 1);
  EXPECT_EQ(host_disturbances(), 0u);
}

// A tick delivered twice steps the tick count by two. At a window's closing tick the
// count passes the window's end without ever equalling it: the window still ends there,
// counts as disturbed and is measured again. The squares counter tells which period a
// window opened in.
TEST_F(Measure, AClosingTickDeliveredTwiceEndsTheWindowWhichIsMeasuredAgain) {
  const struct {
    const char* what;
    std::uint32_t tick_count;  // set before the window (0: left as it is)
    std::uint16_t n;
  } cases[] = {
      {"a one-tick window", 0, 1},
      {"a three-tick window", 0, 3},
      {"a three-tick window ending past the wrap: 0xFFFE to 0x0001, the count to 0x0002",
       0x0001FFFD, 3},
      {"a one-tick window ending past the wrap: 0xFFFF to 0x0000, the count to 0x0001",
       0x0001FFFE, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(config_with({}));
    attach_counter(squares_counter);
    disturber = Disturber{};
    if (c.tick_count) tick_count.store(c.tick_count);
    const std::size_t open = opening_tick();
    sim_tick_twice(static_cast<std::uint32_t>(open + c.n));
    EXPECT_EQ(hist_measure(h, c.n), 2);
    // The first window ended at its doubled closing tick; the second opened on the
    // period after it and lasted its n ticks.
    const std::size_t p = open + c.n + 1;
    EXPECT_EQ(sim_bios_ticks(), p + c.n + 1);
    EXPECT_EQ(h.elapsed, static_cast<std::uint8_t>((p + c.n) * (p + c.n) - p * p));
    EXPECT_EQ(machine.report.windows_measured_again, 1u);
    EXPECT_EQ(machine.report.disturbed_windows, 0u);
    EXPECT_FALSE(hist_disturbed);
  }
}

// hist_fill alone ends at the doubled closing tick, across the wrap too.
TEST_F(Measure, HistFillEndsAtAClosingTickDeliveredTwice) {
  start_latched();
  tick_count.store(0x0001FFFD);  // the opening tick makes the low word 0xFFFE
  const std::size_t open = opening_tick();
  latch[open] = 10;
  latch[open + 3] = 50;
  sim_tick_twice(static_cast<std::uint32_t>(open + 3));
  const std::uint32_t before = sim_bios_ticks();
  hist_fill(h, 3);
  EXPECT_EQ(sim_bios_ticks(), before + 5);  // the opening tick, three more, one twice
  EXPECT_EQ(tick_count_low(), 0x0002);
  EXPECT_EQ(h.elapsed, 40);
}

// Twice at the opening tick: the window opens after both and lasts its n ticks,
// undisturbed.
TEST_F(Measure, AnOpeningTickDeliveredTwiceLeavesTheWindowWhole) {
  start_latched();
  const std::size_t open = opening_tick();
  latch[open] = 10;
  latch[open + 1] = 20;
  latch[open + 3] = 70;
  sim_tick_twice(static_cast<std::uint32_t>(open));
  EXPECT_EQ(hist_measure(h, 3), 1);
  EXPECT_EQ(h.elapsed, 60);
  EXPECT_FALSE(hist_disturbed);
}

// The window's ticks, and only those, find the host's watch open: the opening tick, the
// closing tick and those between. A handler of the test's own, chained behind the tick
// service, looks at each tick.
std::vector<bool> window_open_at_tick;
void look_at_tick() { window_open_at_tick.push_back(machine.host.watch.in_window.load()); }

TEST_F(Measure, TheWatchIsOpenForTheWindowsTicksAlone) {
  boot(config_with({card(SimModel::txb2)}));
  window_open_at_tick.clear();
  vector_set(0x1C, look_at_tick);
  tick_install();  // its first tick: no window
  hist_fill(h, 3);  // the opening tick and three more
  EXPECT_FALSE(machine.host.watch.in_window.load());
  const std::uint32_t t = sim_bios_ticks();
  while (sim_bios_ticks() < t + 2) cpu_relax();  // two ticks after the window
  hist_fill(h, 1);
  EXPECT_EQ(window_open_at_tick,
            (std::vector<bool>{false, true, true, true, true, false, false, true, true}));
  tick_remove();
  vector_set(0x1C, sim_bios_vector());
}

}  // namespace
