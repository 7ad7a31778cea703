// The counter-based timing services, on scripted and simulated counters.
#include "cardlib/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "platform/sim.h"
#include "platform/speaker.h"
#include "tests/support.h"

namespace {

constexpr std::int64_t step_ns = sim_txb23_period_ns;  // one TXB-2 counter step

// An empty bus with a scripted counter port at the default card's 0x23D: every value
// of the script is one settled counter reading (counter_read8 reads it twice, and two
// agreeing reads settle), the last value again once the script runs out.
class ScriptedCounter : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  void reset() {
    port_ = ScriptedPort{};
    boot(config_with({}));
    attach(port_);
  }
  void readings(std::initializer_list<int> values) {
    for (int v : values) repeat(v, 1);
  }
  void repeat(int value, std::size_t n) {
    port_.values.insert(port_.values.end(), 2 * n, static_cast<std::uint8_t>(value));
  }
  // `n` readings of a counter that moves one step per reading, from `first`.
  void running(int first, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) repeat(static_cast<int>(first + i), 1);
  }
  // Readings taken so far.
  std::size_t taken() const {
    EXPECT_EQ(port_.reads % 2, 0u) << "a reading did not settle on its first pair";
    return port_.reads / 2;
  }

  ScriptedPort port_;
};

// ---- counter_delay -----------------------------------------------------------------

TEST_F(ScriptedCounter, DelayEndsAtTheChangeThatExceedsTheRequest) {
  struct Case {
    const char* what;
    std::uint16_t counts;
    std::initializer_list<int> script;
    std::size_t taken;  // readings up to and including the one that ends the delay
  } cases[] = {
      {"3 steps end at the fourth change", 3, {10, 11, 12, 13, 14, 15, 16}, 5},
      {"a jump counts in full: 250, 252, 2 end a request of 5", 5, {250, 252, 2, 3, 4}, 3},
      {"a remaining count of 0 waits for one more change", 2, {0, 2, 2, 2, 3, 4}, 5},
      {"steps across the wrap", 10, {250, 255, 4, 5, 6}, 4},
      {"a request of 0 ends at a change of one step", 0, {10, 10, 10, 11, 12}, 4},
      {"a request of 0 ends at a change of 255 steps", 0, {10, 9, 8}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    readings(c.script);
    counter_delay(c.counts);
    EXPECT_EQ(taken(), c.taken);
  }
}

TEST_F(ScriptedCounter, StoppedCounterEndsTheDelayAfterTheStallLimit) {
  struct Case {
    std::uint16_t counts;
    std::size_t unchanged;  // readings after the reference
  } cases[] = {
      {1, 16},
      {100, 1600},
      {4095, 65520},
      {0, 65536},  // the 16-bit stall counter starts at 0 and wraps
      // Long requests keep 16 readings per step (not 16 x counts modulo 65536).
      {4096, 65536},
      {5000, 80000},
      {65535, 1048560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter_delay(" << c.counts << ")");
    reset();
    readings({42});
    counter_delay(c.counts);
    EXPECT_EQ(taken(), 1 + c.unchanged);
  }
}

TEST_F(ScriptedCounter, ChangeSetsTheStallAllowanceBackToTheFullLimit) {
  // `before` unchanged readings, a change of one step that does not end the delay,
  // then a stopped counter: the delay ends only after a full limit more.
  struct Case {
    std::uint16_t counts;
    std::size_t before;
    std::size_t taken;
  } cases[] = {
      {1, 15, 1 + 15 + 1 + 16},
      {100, 1599, 1 + 1599 + 1 + 1600},
      {5000, 79999, 1 + 79999 + 1 + 80000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "counter_delay(" << c.counts << ")");
    reset();
    repeat(7, 1 + c.before);
    readings({8});
    counter_delay(c.counts);
    EXPECT_EQ(taken(), c.taken);
  }
}

TEST_F(ScriptedCounter, DelayMsClampsAndTruncatesToACount) {
  // On a counter that moves one step per reading, a delay of n steps takes n + 2
  // readings: the reference and n + 1 changes.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double ms;
    std::size_t counts;
  } cases[] = {
      {-3.0, 0},     {nan, 0},      {-inf, 0},     {0.0, 0},      {0.2, 0},
      {1.0, 4},      {10.0, 42},    {14999.9, 63024}, {15000.0, 63025},
      {60000.0, 63025}, {inf, 63025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay_ms(" << c.ms << ")");
    reset();
    running(0, 63100);
    delay_ms(c.ms);
    EXPECT_EQ(taken(), c.counts + 2);
  }
}

TEST(CounterDelay, RunsItsStepsOnARunningCounter) {
  // Virtual time from the call to its return: more than the requested steps, less
  // than one step more (plus the cost of the last readings).
  struct Case {
    double ms;
    std::int64_t counts;
  } cases[] = {{10.0, 42}, {1000.0, 4201}, {15000.0, 63025}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "delay_ms(" << c.ms << ")");
    boot();
    const std::int64_t start = sim_now_ns();
    delay_ms(c.ms);
    const std::int64_t took = sim_now_ns() - start;
    EXPECT_GT(took, c.counts * step_ns);
    EXPECT_LT(took, (c.counts + 1) * step_ns + 50000);
  }
}

// ---- the mark ----------------------------------------------------------------------

TEST_F(ScriptedCounter, SinceMarkIsTheStepsModulo256) {
  struct Case {
    int mark, reading;
    std::uint16_t since;
  } cases[] = {{250, 5, 11}, {17, 17, 0}, {0, 255, 255}, {255, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mark " << c.mark << ", reading " << c.reading);
    reset();
    readings({c.mark, c.reading, c.reading});
    counter_mark();
    EXPECT_EQ(counter_mark_reading, c.mark);
    EXPECT_EQ(counter_since_mark(), c.since);
    EXPECT_EQ(counter_since_mark(), c.since) << "a second read measures from the same mark";
  }
}

// ---- timing_start and timing_read --------------------------------------------------

TEST_F(ScriptedCounter, TimingStartClearsTheTicksAndTakesThePhase) {
  elapsed_ticks.store(0xDEADBEEF);
  tick_sample.store(0x1240);  // latched 0x40; the high byte is the measurement's
  readings({0x30});
  timing_start();
  EXPECT_EQ(elapsed_ticks.load(), 0u);
  EXPECT_EQ(timing_phase, 0xF0);  // 0x30 - 0x40 modulo 256
}

TEST_F(ScriptedCounter, TimingReadCorrectsAnIncompleteTick) {
  struct Case {
    const char* what;
    std::uint8_t phase;
    std::uint32_t ticks;
    std::uint16_t sample;  // tick_sample; its low byte is the latched reading
    int reading;
    std::int32_t result;
    std::uint16_t fraction;
  } cases[] = {
      {"before the start position: one tick less, 230 steps more", 200, 3, 0x0150, 90, 2, 40},
      {"a fraction of 256 wraps to 0", 230, 1, 0x0064, 100, 0, 0},
      {"at the start position nothing is corrected", 77, 5, 0x0000, 77, 5, 0},
      {"after the start position", 10, 4, 0x0300, 200, 4, 190},
      {"steps since the tick across the counter's wrap", 5, 9, 0xFFFA, 5, 9, 6},
      {"the correction at 0 ticks gives -1", 200, 0, 0x0050, 90, -1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    timing_phase = c.phase;
    elapsed_ticks.store(c.ticks);
    tick_sample.store(c.sample);
    readings({c.reading});
    EXPECT_EQ(timing_read(), c.result);
    EXPECT_EQ(timing_fraction, c.fraction);
    EXPECT_EQ(timing_phase, c.phase) << "a read does not move the start";
    EXPECT_EQ(elapsed_ticks.load(), c.ticks);
  }
}

TEST_F(ScriptedCounter, ElapsedSecondsAddsTheFractionToTheTicks) {
  struct Case {
    std::uint32_t ticks;
    std::uint8_t phase;
    int reading;  // the latched reading is 0
    double seconds;
  } cases[] = {
      {18, 0, 50, 1.0005574},     // 18 ticks and 50 steps
      {0, 200, 10, -0.0454054},   // -1 tick and 40 steps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ticks << " ticks, phase " << int{c.phase});
    reset();
    elapsed_ticks.store(c.ticks);
    timing_phase = c.phase;
    readings({c.reading});
    EXPECT_NEAR(elapsed_seconds(), c.seconds, 1e-7);
  }
}

TEST_F(ScriptedCounter, TimingMasksAroundItsReadingAndAlwaysUnmasks) {
  void (*const start)() = timing_start;
  void (*const read)() = [] { timing_read(); };
  for (auto op : {start, read}) {
    for (const bool masked_on_entry : {false, true}) {
      SCOPED_TRACE(testing::Message() << (op == start ? "timing_start" : "timing_read")
                                      << (masked_on_entry ? ", masked on entry" : ""));
      reset();
      readings({0x30});
      if (masked_on_entry) interrupts_off();
      std::vector<std::string> lines;
      {
        BusLog log;
        op();
        lines = log.port_lines();
      }
      EXPECT_TRUE(sim_interrupts_enabled());
      const std::vector<std::string> expected = {"cli", "in 0x023D 0x30", "pause",
                                                 "in 0x023D 0x30", "sti"};
      EXPECT_EQ(lines, expected);
    }
  }
}

// On the simulated TXB-2 with the tick service installed: the measurement against the
// virtual clock, across whole ticks, within a few counter steps.
TEST(Timing, ElapsedSecondsFollowsTheClockAcrossTicks) {
  for (const double ticks : {0.3, 0.97, 1.5, 2.7, 7.2}) {
    SCOPED_TRACE(testing::Message() << ticks << " ticks");
    boot();
    tick_install();
    const std::int64_t from = sim_now_ns();
    timing_start();
    const auto wait = static_cast<std::int64_t>(ticks * sim_tick_ns);
    run_until(from + wait);
    const std::int64_t to = sim_now_ns();
    const double seconds = elapsed_seconds();
    EXPECT_NEAR(seconds, static_cast<double>(to - from) * 1e-9, 3 * seconds_per_count);
    tick_remove();
  }
}

// ---- stopwatches -------------------------------------------------------------------

TEST(Stopwatch, EachReadsTheTicksSinceItsOwnClearModulo65536) {
  struct Pair {
    void (*clear)();
    std::uint16_t (*read)();
  } pairs[] = {{stopwatch_clear0, stopwatch_read0},
               {stopwatch_clear1, stopwatch_read1},
               {stopwatch_clear2, stopwatch_read2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(testing::Message() << "stopwatch " << i);
    boot(config_with({}));
    const std::uint16_t before[3] = {100, 200, 300};
    for (int k = 0; k < 3; ++k) stopwatch_ticks[k].store(before[k]);
    pairs[i].clear();
    for (int tick = 0; tick < 65537; ++tick) interrupt_chain(tick_handler);
    for (int k = 0; k < 3; ++k) {
      const std::uint16_t expected = k == i ? 1 : static_cast<std::uint16_t>(before[k] + 1);
      EXPECT_EQ(pairs[k].read(), expected) << "stopwatch " << k;
    }
  }
}

TEST(Stopwatch, CountsTheTimerTicks) {
  boot();
  tick_install();
  stopwatch_clear1();
  run_until(sim_now_ns() + 3 * sim_tick_ns);
  EXPECT_EQ(stopwatch_read1(), 3);
  tick_remove();
}

// ---- speaker_tone and alert_tones --------------------------------------------------

TEST_F(ScriptedCounter, SpeakerToneProgramsTheTimerAndRestoresTheControlPort) {
  struct Case {
    std::uint8_t found;  // port 0x61 before
    std::uint16_t divisor;
  } cases[] = {{0x00, 0x041E}, {0x4C, 0x05D3}, {0x03, 0x1234}, {0xFF, 0x0000}, {0x01, 0xFF00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x61 = " << int{c.found} << ", divisor " << c.divisor);
    reset();
    port_out(0x61, c.found);
    readings({5, 6});  // counter_delay(0) ends at the first change
    std::vector<std::string> lines;
    {
      BusLog log;
      speaker_tone(c.divisor, 0);
      lines = log.port_lines();
    }
    char text[5][32];
    std::snprintf(text[0], sizeof text[0], "out 0x0042 0x%02X", c.divisor & 0xFF);
    std::snprintf(text[1], sizeof text[1], "out 0x0042 0x%02X", c.divisor >> 8);
    std::snprintf(text[2], sizeof text[2], "in 0x0061 0x%02X", c.found);
    std::snprintf(text[3], sizeof text[3], "out 0x0061 0x%02X", c.found | 0x03);
    std::snprintf(text[4], sizeof text[4], "out 0x0061 0x%02X", c.found);
    const std::vector<std::string> expected = {
        "out 0x0043 0xB6", "pause", text[0], "pause", text[1], "pause", text[2], "pause",
        text[3], "in 0x023D 0x05", "pause", "in 0x023D 0x05", "in 0x023D 0x06", "pause",
        "in 0x023D 0x06", text[4]};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(port_in(0x61), c.found);
  }
}

TEST(AlertTones, PlayTwoTonesOfALittleOver100Steps) {
  boot();
  alert_tones();
  ASSERT_EQ(sim_tone_count(), 2u);
  const SimTone high = sim_tone(0), low = sim_tone(1);
  EXPECT_EQ(high.divisor, 0x041Eu);
  EXPECT_NEAR(high.frequency_hz, 1132.05, 0.01);
  EXPECT_EQ(low.divisor, 0x05D3u);
  EXPECT_NEAR(low.frequency_hz, 800.26, 0.01);
  for (const SimTone& tone : {high, low}) {
    EXPECT_GT(tone.length_ns, 100 * step_ns);
    EXPECT_LT(tone.length_ns, 102 * step_ns);
  }
  EXPECT_GT(low.start_ns, high.start_ns + high.length_ns);
  EXPECT_LT(low.start_ns, high.start_ns + high.length_ns + 50000) << "at once, one after the other";
  EXPECT_FALSE(sim_speaker_sounding());
  EXPECT_EQ(port_in(0x61), 0x00);
}

TEST(AlertTones, OnAStoppedCounterEachToneLasts1600Readings) {
  SimCardConfig stuck = card(SimModel::txb2);
  stuck.stuck = true;
  boot(config_with({stuck}));
  BusLog log;
  alert_tones();
  // Counter reads while each tone sounds: the reference and 1600 unchanged readings,
  // two reads each.
  std::vector<std::size_t> reads;
  bool on = false;
  for (const SimEvent& e : log) {
    if (e.kind == SimEventKind::out && e.port == 0x61) {
      on = (e.value & 0x03) == 0x03;
      if (on) reads.push_back(0);
    } else if (on && e.kind == SimEventKind::in && e.port == 0x23D) {
      ++reads.back();
    }
  }
  EXPECT_EQ(reads, (std::vector<std::size_t>{2 * 1601, 2 * 1601}));
}

}  // namespace
