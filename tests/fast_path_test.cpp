// The port read's fast path: on the virtual clock, with nothing recording, a read of the
// counter between two of its steps is answered from the value the bus kept, without the
// card. The recorder (and --trace) turns that way off, so every recorded screen and
// trace is made the other way: here the two ways are held to the same readings, over
// whole runs of many seeds and at the very instant a kept value stops holding.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/diagnostic.h"
#include "cardlib/detect.h"
#include "cardlib/measure.h"
#include "platform/internal/card.h"
#include "platform/internal/machine.h"
#include "tests/support.h"

namespace {

constexpr std::uint16_t counter_port = 0x23D;

// What a whole run of the Timer Test read: its screen and status, every window's bins
// (each check of the search and the last window of the tests), and how long it took.
struct Readings {
  int status = -1;
  std::string screen;
  std::vector<std::uint16_t> bins;
  std::int64_t ended_ns = 0;
  std::uint32_t ticks = 0;
};

Readings run_timer_test(const SimConfig& config, bool recording) {
  boot(config);
  failed_tests = 0;  // the program's own state, which a process starts with
  test_passes = 1;
  test_explain = false;
  static char screen[8192];
  sim_console_capture(screen, sizeof screen);
  sim_console_input("\n");
  Readings r;
  {
    std::vector<SimEvent> events;
    if (recording) {
      events.resize(1 << 18);
      sim_record(events.data(), events.size());
    }
    r.status = exit_status_of([] { timer_test_main(); });
    if (recording) {
      EXPECT_GT(sim_recorded(), 70000u);  // the whole run, recorded
      EXPECT_EQ(sim_record_dropped(), 0u);
    }
    sim_record(nullptr, 0);
  }
  r.screen = screen;
  for (std::uint16_t i = 0; i < card_check_count; ++i)
    r.bins.insert(r.bins.end(), card_checks[i].histogram.bins, card_checks[i].histogram.bins + 256);
  r.bins.insert(r.bins.end(), test_histogram.bins, test_histogram.bins + 256);
  r.ended_ns = sim_now_ns();
  r.ticks = sim_bios_ticks();
  return r;
}

struct Cards {
  const char* name;
  SimCardConfig card;
};

SimCardConfig with_glitch(SimCardConfig c, std::int64_t ns) {
  c.glitch_ns = ns;
  return c;
}
SimCardConfig ready_txb1() {
  SimCardConfig c = card(SimModel::txb1);
  c.ppi_ready = true;
  return c;
}

// Each card over seeds 1 to 50: the same screen, status, bins, time and ticks whether
// the run was recorded (every read through the card) or not (most from the kept value).
TEST(FastPath, AWholeRunReadsTheSameWithAndWithoutTheRecorderForEverySeed) {
  const Cards cases[] = {
      {"a TXB-2 with its glitch window", card(SimModel::txb2)},
      {"a TXB-2 without one", with_glitch(card(SimModel::txb2), 0)},
      {"a TXB-2 whose window spans several reads", with_glitch(card(SimModel::txb2), 20000)},
      {"a TXB-1 set up before", ready_txb1()},
      {"a cold TXB-1", card(SimModel::txb1)},
  };
  for (const Cards& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed);
      SimConfig config = config_with({c.card});
      config.seed = seed;
      const Readings plain = run_timer_test(config, false);
      const Readings recorded = run_timer_test(config, true);
      ASSERT_EQ(plain.screen, recorded.screen);
      ASSERT_EQ(plain.status, recorded.status);
      ASSERT_EQ(plain.bins, recorded.bins);
      ASSERT_EQ(plain.ended_ns, recorded.ended_ns);
      ASSERT_EQ(plain.ticks, recorded.ticks);
    }
  }
}

// ---- at the instant a kept value stops holding ----------------------------------

// Moves the virtual clock forward to `ns` exactly (the operations' costs reach only
// some instants), with no tick due before it (one may be due at it).
void jump_to(std::int64_t ns) {
  ASSERT_GE(ns, machine.cpu.now);
  ASSERT_LE(ns, machine.cpu.next_tick);
  machine.cpu.now = ns;
}

std::int64_t step_begin(int k) {
  return machine.cards[0].origin + k * machine.cards[0].config.period_ns;
}

const BusSteady& kept_counter() { return machine.bus.steady[machine.bus.owner[counter_port]]; }

// The card's own answer at `ns`, asked directly (asking changes nothing).
std::uint8_t card_at(std::int64_t ns) {
  std::int64_t until;
  return txb_counter(&machine.cards[0], ns, &until);
}

// Where the first read lands: `offset` ns into a step of the card's counter, the first
// from step 40 on whose reads at its beginning tear (with a glitch window at all).
struct Boundary {
  const char* name;
  std::int64_t glitch_ns;
  std::int64_t offset;
};

void PrintTo(const Boundary& b, std::ostream* out) { *out << b.name; }

class FastPathBoundary : public testing::TestWithParam<Boundary> {};

// A fresh run reads the counter once (the bus keeps that value), then once more at
// `from_end` ns from the instant the bus said the value stops holding. A read costs
// more time than a torn value holds, so each instant has a run of its own.
struct SecondRead {
  std::uint8_t first;  // the value kept
  std::int64_t until;  // when it stops holding
  std::uint8_t value;  // the second read
};

SecondRead read_twice(const Boundary& b, std::int64_t from_end, bool recording) {
  SimCardConfig c = card(SimModel::txb2);
  c.glitch_ns = b.glitch_ns;
  boot(config_with({c}));
  std::vector<SimEvent> events(64);
  if (recording) sim_record(events.data(), events.size());
  SecondRead r{};
  [&] {
    int k = 40;
    while (b.glitch_ns && card_at(step_begin(k) + 1) == card_at(step_begin(k) + b.glitch_ns)) ++k;
    jump_to(step_begin(k) + b.offset);
    r.first = port_in(counter_port);
    r.until = kept_counter().until;
    ASSERT_EQ(kept_counter().port, counter_port);
    ASSERT_EQ(kept_counter().value, r.first);
    // Without the recorder the reads before the tick may take the fast path; with it none.
    if (recording) ASSERT_EQ(machine.cpu.fast_until, LLONG_MIN);
    else ASSERT_GT(machine.cpu.fast_until, r.until);
    jump_to(r.until + from_end);
    r.value = port_in(counter_port);
  }();
  sim_record(nullptr, 0);
  return r;
}

TEST_P(FastPathBoundary, BothWaysReadTheKeptValueUpToItsEndAndTheCardsFromItsEndOn) {
  const Boundary& b = GetParam();
  for (std::int64_t from_end : {-100, -1, 0, 1}) {
    SCOPED_TRACE(testing::Message() << "a read " << from_end << " ns from the end");
    const SecondRead fast = read_twice(b, from_end, false);
    const std::uint8_t card_then = card_at(fast.until + from_end);
    const SecondRead slow = read_twice(b, from_end, true);
    EXPECT_EQ(fast.first, slow.first);
    EXPECT_EQ(fast.until, slow.until);
    EXPECT_EQ(fast.value, slow.value);
    EXPECT_EQ(fast.value, card_then);  // the card's own, before the end and after it
    if (from_end < 0) EXPECT_EQ(fast.value, fast.first);
    else EXPECT_NE(fast.value, fast.first);
  }
}

const Boundary boundaries[] = {
    // A settled value holds until the next step begins.
    {"SettledUntilTheNextStepWithoutAGlitchWindow", 0, 100000},
    {"SettledUntilTheNextStepWhoseFirstReadsTear", 20000, 100000},
    // A torn value, read at a step, holds until the bits settle.
    {"TornUntilTheBitsSettle", 20000, 1},
};
INSTANTIATE_TEST_SUITE_P(Values, FastPathBoundary, testing::ValuesIn(boundaries),
                         [](const testing::TestParamInfo<Boundary>& info) {
                           return std::string(info.param.name);
                         });

// ---- a read, a pause and a read at once --------------------------------------------

// What port_in_twice, or the three steps one by one, left: both readings, the time, the
// ticks taken and, when recorded, the events.
struct Pair {
  std::uint8_t first = 0, second = 0;
  std::int64_t now = 0;
  std::uint32_t ticks = 0;
  std::vector<SimEvent> events;
};

bool same_event(const SimEvent& a, const SimEvent& b) {
  return a.ns == b.ns && a.kind == b.kind && a.port == b.port && a.value == b.value &&
         a.held_ns == b.held_ns;
}

// A fresh run reads the counter once (the bus keeps that value), then, from `at(until)`
// (given the instant the kept value stops holding), reads it twice around a pause.
template <class At>
Pair pair_at(const Boundary& b, At at, bool at_once, bool recording) {
  SimCardConfig c = card(SimModel::txb2);
  c.glitch_ns = b.glitch_ns;
  boot(config_with({c}));
  std::vector<SimEvent> events(64);
  Pair r;
  [&] {
    int k = 40;
    while (b.glitch_ns && card_at(step_begin(k) + 1) == card_at(step_begin(k) + b.glitch_ns)) ++k;
    jump_to(step_begin(k) + b.offset);
    port_in(counter_port);
    jump_to(at(kept_counter().until));
    if (recording) sim_record(events.data(), events.size());
    if (at_once) {
      r.second = port_in_twice(counter_port, r.first);
    } else {
      r.first = port_in(counter_port);
      io_pause();
      r.second = port_in(counter_port);
    }
  }();
  if (recording) events.resize(sim_recorded());
  sim_record(nullptr, 0);
  r.now = sim_now_ns();
  r.ticks = sim_bios_ticks();
  r.events = recording ? events : std::vector<SimEvent>{};
  return r;
}

void expect_same(const Pair& at_once, const Pair& steps) {
  EXPECT_EQ(at_once.first, steps.first);
  EXPECT_EQ(at_once.second, steps.second);
  EXPECT_EQ(at_once.now, steps.now);
  EXPECT_EQ(at_once.ticks, steps.ticks);
  ASSERT_EQ(at_once.events.size(), steps.events.size());
  for (std::size_t i = 0; i < steps.events.size(); ++i)
    EXPECT_TRUE(same_event(at_once.events[i], steps.events[i])) << "event " << i;
}

// Where the kept value ends before the first read, between the two or after the second,
// to the nanosecond, recorded or not: port_in_twice gives what the three steps give.
TEST_P(FastPathBoundary, TwoReadsAtOnceAreTheThreeStepsAroundTheKeptValuesEnd) {
  const Boundary& b = GetParam();
  constexpr std::int64_t span = sim_port_ns + sim_pause_ns;  // first read to second
  for (const std::int64_t from_end :
       {-span - 100, -span - 1, -span, -span + 1, std::int64_t{-1}, std::int64_t{0},
        std::int64_t{1}}) {
    for (bool recording : {false, true}) {
      SCOPED_TRACE(testing::Message() << "the first read " << from_end << " ns from the end"
                                      << (recording ? ", recorded" : ""));
      const auto at = [from_end](std::int64_t until) { return until + from_end; };
      const Pair at_once = pair_at(b, at, true, recording);
      const Pair steps = pair_at(b, at, false, recording);
      expect_same(at_once, steps);
      if (recording) {
        EXPECT_EQ(at_once.events.size(), 3u);  // in, pause, in
      }
      if (from_end < -span) {
        EXPECT_EQ(at_once.first, at_once.second);  // both before the end
      }
    }
  }
}

// A tick due at the first read, at the pause, at the second read or an instant before
// or after each: it comes in where the three steps let it in.
TEST(FastPath, TwoReadsAtOnceLetATickInWhereTheThreeStepsDo) {
  const Boundary b{"settled", 0, 100000};
  for (std::int64_t step : {std::int64_t{0}, sim_port_ns, sim_port_ns + sim_pause_ns}) {
    for (std::int64_t from_due : {-1, 0, 1}) {
      if (step == 0 && from_due > 0) continue;  // the tick would come before the first read
      for (bool recording : {false, true}) {
        SCOPED_TRACE(testing::Message() << "the tick " << from_due << " ns from the step at "
                                        << step << (recording ? ", recorded" : ""));
        const auto at = [&](std::int64_t) { return machine.cpu.next_tick - step + from_due; };
        const Pair at_once = pair_at(b, at, true, recording);
        const Pair steps = pair_at(b, at, false, recording);
        expect_same(at_once, steps);
        // Taken by the step that starts at its due time or after it, if any does.
        EXPECT_EQ(at_once.ticks, from_due + sim_port_ns + sim_pause_ns - step >= 0 ? 1u : 0u);
      }
    }
  }
}

// The fast path's other end: a read or a pause that starts at the tick's due time takes
// the tick, with the recorder on or off; one that starts an instant before does not. The
// port read is of a port no device answers, whose 0xFF the bus keeps for good: so the
// value still holds at the tick.
TEST(FastPath, ATickDueAtTheVeryInstantOfAReadOrAPauseIsTakenByIt) {
  const struct {
    const char* what;
    void (*op)();
  } cases[] = {{"a read of a port of no device", [] { port_in(0x300); }},
               {"a pause", [] { io_pause(); }}};
  for (const auto& c : cases) {
    for (bool recording : {false, true}) {
      for (std::int64_t from_due : {-1, 0}) {
        SCOPED_TRACE(testing::Message() << c.what << (recording ? ", recorded, " : ", ")
                                        << from_due << " ns from the tick's due time");
        boot();
        std::vector<SimEvent> events(64);
        if (recording) sim_record(events.data(), events.size());
        port_in(0x300);  // its 0xFF kept
        jump_to(sim_tick_ns + from_due);
        c.op();
        EXPECT_EQ(sim_bios_ticks(), from_due < 0 ? 0u : 1u);
        sim_record(nullptr, 0);
      }
    }
  }
}

}  // namespace
