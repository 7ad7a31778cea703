// The simulated TXB card, driven by port I/O on a stepped virtual clock, and its
// counter's glitch read at chosen moments of the card itself.
#include <vector>

#include <gtest/gtest.h>

#include "platform/internal/card.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

constexpr std::uint16_t base = 0x238, status = 0x23A, counter = 0x23D, mode = 0x23F;

SimCardConfig quiet(SimModel model) {
  SimCardConfig c = card(model);
  c.glitch_ns = 0;
  return c;
}

// The counter port's raw readings, one every port access.
std::vector<std::uint8_t> raw_counter(int n) {
  std::vector<std::uint8_t> v;
  for (int i = 0; i < n; ++i) v.push_back(port_in(counter));
  return v;
}

TEST(CardModel, Txb2IsNotReadyAfterAResetUntilItsBasePortIsRead) {
  boot(config_with({quiet(SimModel::txb2)}));
  EXPECT_EQ(port_in(status) & 0x08, 0);  // ready at power-on
  port_out(base, 0x00);
  EXPECT_EQ(port_in(status) & 0x08, 0x08);
  port_out(0x239, 0x00);  // a control byte while not ready is not taken
  port_in(base);
  EXPECT_EQ(port_in(status) & 0x08, 0);
  port_out(0x239, 0x00);
  SimCardView view;
  ASSERT_TRUE(sim_card_view(0, &view));
  EXPECT_EQ(view.control_bytes, 1u);
}

TEST(CardModel, Txb1IsAlwaysReady) {
  boot(config_with({quiet(SimModel::txb1)}));
  port_out(base, 0x00);
  EXPECT_EQ(port_in(status) & 0x08, 0);
}

TEST(CardModel, CounterStepsOncePerPeriod) {
  for (SimModel model : {SimModel::txb1, SimModel::txb2, SimModel::txb3}) {
    SimCardConfig c = quiet(model);
    c.ppi_ready = true;
    boot(config_with({c}));
    const std::uint8_t first = port_in(counter);
    const std::int64_t t0 = sim_now_ns();
    run_until(t0 + 100 * c.period_ns);
    const auto advance = static_cast<std::uint8_t>(port_in(counter) - first);
    EXPECT_GE(advance, 100);
    EXPECT_LE(advance, 101);
  }
}

TEST(CardModel, PeriodKeySetsTheStep) {
  SimCardConfig c = quiet(SimModel::txb2);
  c.period_ns = 10000;
  boot(config_with({c}));
  const std::uint8_t first = port_in(counter);
  run_until(sim_now_ns() + 200 * 10000);
  const auto advance = static_cast<std::uint8_t>(port_in(counter) - first);
  EXPECT_GE(advance, 200);
  EXPECT_LE(advance, 201);
}

TEST(CardModel, ColdTxb1CounterStandsUntilTheModeWord) {
  boot(config_with({quiet(SimModel::txb1)}));
  const std::uint8_t standing = port_in(counter);
  run_until(sim_now_ns() + 5 * sim_txb1_period_ns);
  EXPECT_EQ(port_in(counter), standing);
  port_out(mode, 0x80);  // another mode word leaves it standing
  run_until(sim_now_ns() + 5 * sim_txb1_period_ns);
  EXPECT_EQ(port_in(counter), standing);
  port_out(mode, 0x93);
  run_until(sim_now_ns() + 5 * sim_txb1_period_ns + 1000);
  EXPECT_EQ(port_in(counter), static_cast<std::uint8_t>(standing + 5));
}

TEST(CardModel, Faults) {
  struct Case {
    const char* name;
    void (*apply)(SimCardConfig&);
    void (*check)(const std::vector<std::uint8_t>& readings);
  };
  const Case cases[] = {
      {"stuck", [](SimCardConfig& c) { c.stuck = true; },
       [](const std::vector<std::uint8_t>& r) {
         for (std::uint8_t v : r) EXPECT_EQ(v, r[0]);
       }},
      {"bit3=0", [](SimCardConfig& c) { c.bits_low = 0x08; },
       [](const std::vector<std::uint8_t>& r) {
         for (std::uint8_t v : r) EXPECT_EQ(v & 0x08, 0);
       }},
      {"bit0=1", [](SimCardConfig& c) { c.bits_high = 0x01; },
       [](const std::vector<std::uint8_t>& r) {
         for (std::uint8_t v : r) EXPECT_EQ(v & 0x01, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimCardConfig config = quiet(SimModel::txb2);
    c.apply(config);
    boot(config_with({config}));
    c.check(raw_counter(2000));  // about 40 counter steps
  }
}

TEST(CardModel, BusyCardStaysNotReadyWhateverTheHostDoes) {
  SimCardConfig c = quiet(SimModel::txb2);
  c.busy = true;
  boot(config_with({c}));
  EXPECT_EQ(port_in(status) & 0x08, 0x08);
  port_in(base);
  EXPECT_EQ(port_in(status) & 0x08, 0x08);
}

TEST(CardModel, ReadyCardStaysReadyEvenAfterAReset) {
  for (SimModel model : {SimModel::txb2, SimModel::txb3}) {
    SimCardConfig c = quiet(model);
    c.ready = true;
    boot(config_with({c}));
    EXPECT_EQ(port_in(status) & 0x08, 0);
    for (int i = 0; i < 3; ++i) port_out(base, 0x00);
    EXPECT_EQ(port_in(status) & 0x08, 0);
    port_out(0x239, 0x00);  // and takes a control byte at once
    SimCardView view;
    ASSERT_TRUE(sim_card_view(0, &view));
    EXPECT_EQ(view.control_bytes, 1u);
    EXPECT_FALSE(view.not_ready);
  }
}

TEST(CardModel, GlitchedReadsMixOldAndNewBitsRightAfterAStep) {
  // The same run with and without glitches: reads happen at the same virtual times.
  SimConfig clean = config_with({quiet(SimModel::txb2)});
  SimConfig glitchy = clean;
  glitchy.cards[0].glitch_ns = 4000;  // less than a port access: one read per step at most
  boot(clean);
  const std::vector<std::uint8_t> good = raw_counter(5000);
  boot(glitchy);
  const std::vector<std::uint8_t> torn = raw_counter(5000);
  int differing = 0;
  for (std::size_t i = 1; i < good.size(); ++i) {
    if (torn[i] == good[i]) continue;
    ++differing;
    SCOPED_TRACE(i);
    EXPECT_NE(good[i], good[i - 1]);  // only the first read after a step tears
    const std::uint8_t changing = good[i] ^ good[i - 1];
    EXPECT_EQ(torn[i] & ~changing, good[i] & ~changing);  // steady bits read right
  }
  EXPECT_GT(differing, 5);
}

TEST(CardModel, SeveralCardsAnswerAtTheirOwnPortsAndTheRestOfTheBusReads0xFF) {
  SimCardConfig busy = quiet(SimModel::txb2);
  busy.base = 0x298;
  busy.busy = true;
  boot(config_with({quiet(SimModel::txb1), busy}));
  EXPECT_EQ(port_in(0x23A), 0x00);
  EXPECT_EQ(port_in(0x29A), 0x08);
  for (std::uint16_t port : {0x234, 0x23C, 0x23E, 0x2B8, 0x300, 0x0000, 0xFFFF})
    EXPECT_EQ(port_in(port), 0xFF) << port;
  port_out(0x29A, 0x42);  // index of the second card
  port_out(0x29B, 0x99);
  SimCardView view;
  ASSERT_TRUE(sim_card_view(1, &view));
  EXPECT_EQ(view.registers[0x42], 0x99);
  ASSERT_TRUE(sim_card_view(0, &view));
  EXPECT_EQ(view.registers[0x42], 0x00);
}

// Two cards eight apart: every port of each reaches that card alone, up to and from the
// port where the other begins.
TEST(CardModel, TwoCardsEightApartEachTakeOnlyTheirOwnEightPorts) {
  struct Case {
    const char* what;
    std::uint16_t port;
    std::uint8_t value;
    int card;  // the card that must see it: 0 at 0x238, 1 at 0x240, -1 neither
  };
  const Case cases[] = {
      {"the second's base: its reset", 0x240, 0x00, 1},
      {"the first's last port: its mode", 0x23F, 0x93, 0},
      {"the second's last port: its mode", 0x247, 0x93, 1},
      {"just past the second", 0x248, 0x93, -1},
      {"just before the first", 0x237, 0x93, -1},
      {"the second's index, then its register", 0x242, 0x42, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot(config_with({quiet(SimModel::txb2), card(SimModel::txb2, 0x240)}));
    port_out(c.port, c.value);
    if (c.port == 0x242) port_out(0x243, 0x99);
    for (int i = 0; i < 2; ++i) {
      SimCardView view;
      ASSERT_TRUE(sim_card_view(i, &view));
      const bool seen = i == c.card;
      switch (c.port & 7) {
        case 0:
          EXPECT_EQ(view.not_ready, seen) << "card " << i;
          break;
        case 2:
          EXPECT_EQ(view.registers[0x42], seen ? 0x99 : 0x00) << "card " << i;
          break;
        default:
          EXPECT_EQ(view.mode_writes, seen ? 1u : 0u) << "card " << i;
          break;
      }
    }
  }
  // And reads: the second's status at 0x242 is its own, the first's at 0x23A too.
  boot(config_with({quiet(SimModel::txb2), card(SimModel::txb2, 0x240)}));
  port_out(0x240, 0x00);
  EXPECT_EQ(port_in(0x242) & 0x08, 0x08);
  EXPECT_EQ(port_in(0x23A) & 0x08, 0x00);
  EXPECT_EQ(port_in(0x248), 0xFF);
}

// A card at the top of the port space wraps round: its last ports are 0x0000 and up.
TEST(CardModel, ACardAtTheTopOfThePortSpaceWrapsRound) {
  boot(config_with({quiet(SimModel::txb2), card(SimModel::txb2, 0xFFFC)}));
  port_out(0x0003, 0x93);  // 0xFFFC + 7
  port_out(0xFFFC, 0x00);  // its base: its reset
  SimCardView view;
  ASSERT_TRUE(sim_card_view(1, &view));
  EXPECT_EQ(view.mode_writes, 1u);
  EXPECT_TRUE(view.not_ready);
  ASSERT_TRUE(sim_card_view(0, &view));
  EXPECT_EQ(view.mode_writes, 0u);
  EXPECT_EQ(port_in(0x0004), 0xFF);
}

// A card at each base whose eight ports wrap past 0xFFFF: every one of its ports, those
// below 0xFFFF and those from 0x0000 on, is the port of its offset, and the ports just
// outside its eight read as no device's.
TEST(CardModel, ACardWhosePortsWrapPast0xFFFFAnswersEachPortAsItsOffsetAtEveryBase) {
  for (unsigned b = 0xFFF9; b <= 0xFFFF; ++b) {
    const auto base = static_cast<std::uint16_t>(b);
    const auto at = [base](unsigned offset) { return static_cast<std::uint16_t>(base + offset); };
    SCOPED_TRACE(testing::Message() << "base 0x" << std::hex << b << ", port 0x0000 its +"
                                    << 0x10000 - b);
    SimCardConfig c = quiet(SimModel::txb1);  // cold: its counter starts at the mode word
    c.base = base;
    boot(config_with({c}));
    SimCardView view;
    EXPECT_EQ(port_in(at(5)), port_in(at(5)));  // standing
    port_out(at(7), 0x93);                       // the mode word: the counter runs
    ASSERT_TRUE(sim_card_view(0, &view));
    EXPECT_EQ(view.mode_writes, 1u);
    EXPECT_TRUE(view.counting);
    port_out(at(2), 0x42);  // the index, then the register
    port_out(at(3), 0x99);
    ASSERT_TRUE(sim_card_view(0, &view));
    EXPECT_EQ(view.index, 0x42);
    EXPECT_EQ(view.registers[0x42], 0x99);
    EXPECT_EQ(port_in(at(3)), 0x99);
    EXPECT_EQ(port_in(at(2)), 0x04);  // bit 7 of the selected register
    port_out(at(1), 0x55);            // a control byte, the card being ready
    ASSERT_TRUE(sim_card_view(0, &view));
    EXPECT_EQ(view.control_bytes, 1u);
    for (unsigned offset : {1u, 4u, 6u, 7u}) EXPECT_EQ(port_in(at(offset)), 0xFF) << offset;
    EXPECT_EQ(port_in(at(0)), 0x00);
    const std::uint8_t first = port_in(at(5));
    run_until(sim_now_ns() + 3 * sim_txb1_period_ns);
    EXPECT_NE(port_in(at(5)), first);  // the counter runs
    // Outside its eight: nothing, and writes there reach no card.
    EXPECT_EQ(port_in(at(8)), 0xFF);
    EXPECT_EQ(port_in(at(0xFFFF)), 0xFF);
    port_out(at(8), 0x93);
    port_out(at(0xFFFF), 0x93);
    ASSERT_TRUE(sim_card_view(0, &view));
    EXPECT_EQ(view.mode_writes, 1u);
  }
}

// ---- the glitch, at chosen moments -----------------------------------------------

// One card on its own, off the machine, its counter read at any time: step k begins at
// origin + k periods.
TxbCard lone;

void power_on_alone(const SimCardConfig& config, std::uint64_t seed) {
  txb_power_on(&lone, config, seed, 0);
}
std::int64_t step_begin(int k) { return lone.origin + k * lone.config.period_ns; }
std::uint8_t counter_at(std::int64_t t, std::int64_t* until = nullptr) {
  std::int64_t ignored;
  return txb_counter(&lone, t, until ? until : &ignored);
}

// For steps 1 to 300 of seeds 1 to 20: the value settled after step k (the clean one),
// the one of the step before, and a read in the window.
struct GlitchedStep {
  std::uint8_t before, settled, in_window;
  std::int64_t in_window_until;
};
template <typename Check>
void for_each_step(const SimCardConfig& config, std::int64_t offset, Check check) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    power_on_alone(config, seed);
    for (int k = 1; k <= 300; ++k) {
      GlitchedStep g;
      g.before = counter_at(step_begin(k) - 1);
      g.settled = counter_at(step_begin(k) + config.glitch_ns);
      g.in_window = counter_at(step_begin(k) + offset, &g.in_window_until);
      check(g, k);
    }
  }
}

TEST(CardGlitch, Cases) {
  SimCardConfig glitchy = quiet(SimModel::txb2);
  glitchy.glitch_ns = 3000;
  SimCardConfig stuck_bits = glitchy;
  stuck_bits.bits_low = 0x01;
  stuck_bits.bits_high = 0x80;
  struct Case {
    const char* what;
    SimCardConfig config;
    std::int64_t offset;  // from the step's beginning
    void (*check)(const GlitchedStep& g, std::int64_t window_end, int k, int* torn);
    bool tears;  // some reads of the 6,000 come out torn
  };
  const Case cases[] = {
      {"right at a step: the bits that change come mixed, the others right", glitchy, 0,
       [](const GlitchedStep& g, std::int64_t end, int, int* torn) {
         const std::uint8_t changing = g.before ^ g.settled;
         EXPECT_EQ(g.in_window & ~changing, g.settled & ~changing);
         EXPECT_EQ(g.in_window_until, end);  // the torn value holds until the bits settle
         *torn += g.in_window != g.settled;
       },
       true},
      {"the last moment of the window reads as its first", glitchy, 2999,
       [](const GlitchedStep& g, std::int64_t end, int k, int* torn) {
         EXPECT_EQ(g.in_window, counter_at(step_begin(k)));
         EXPECT_EQ(g.in_window_until, end);
         *torn += g.in_window != g.settled;
       },
       true},
      {"the window's end reads settled until the next step", glitchy, 3000,
       [](const GlitchedStep& g, std::int64_t, int k, int* torn) {
         EXPECT_EQ(g.in_window, g.settled);
         EXPECT_EQ(g.in_window_until, step_begin(k + 1));
         *torn += g.in_window != g.settled;
       },
       false},
      {"stuck bits read stuck in a torn value too", stuck_bits, 0,
       [](const GlitchedStep& g, std::int64_t, int, int* torn) {
         EXPECT_EQ(g.in_window & 0x81, 0x80);
         *torn += g.in_window != g.settled;
       },
       true},
      {"no glitch window: a step reads settled at once", quiet(SimModel::txb2), 0,
       [](const GlitchedStep& g, std::int64_t, int, int* torn) {
         EXPECT_EQ(g.in_window, static_cast<std::uint8_t>(g.before + 1));
         *torn += g.in_window != g.settled;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int torn = 0;
    for_each_step(c.config, c.offset, [&](const GlitchedStep& g, int k) {
      SCOPED_TRACE(k);
      c.check(g, step_begin(k) + c.config.glitch_ns, k, &torn);
    });
    if (c.tears) EXPECT_GT(torn, 1000);
    else EXPECT_EQ(torn, 0);
  }
}

// The counter's first value, after power-on or after a cold TXB-1's mode word, has no
// value before it to tear from: it reads whole from its first moment.
TEST(CardGlitch, TheFirstStepAfterPowerOnOrTheModeWordNeverTears) {
  SimCardConfig warm = quiet(SimModel::txb2);
  warm.glitch_ns = 100000;
  SimCardConfig cold = quiet(SimModel::txb1);
  cold.glitch_ns = 100000;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    power_on_alone(warm, seed);
    const std::uint8_t first = lone.start;
    for (std::int64_t t : {step_begin(0), std::int64_t{0}, step_begin(0) + 99999})
      EXPECT_EQ(counter_at(t), first) << t;
    power_on_alone(cold, seed);
    Bus bus{};
    bus_reset(&bus, false);
    ASSERT_TRUE(txb_plug(&lone, &bus));
    const std::int64_t mode_at = 12345 + static_cast<std::int64_t>(seed) * 1000;
    bus_write(&bus, 0x23F, 0x93, mode_at);
    for (std::int64_t t : {mode_at, mode_at + 1, mode_at + 99999})
      EXPECT_EQ(counter_at(t), lone.start) << t;
    EXPECT_EQ(counter_at(mode_at + sim_txb1_period_ns + 100000),
              static_cast<std::uint8_t>(lone.start + 1));
  }
}

// On the port: a torn value read early in a window is not what a read after the window
// gives, however many reads the window held (the bus keeps a read only as long as the
// card said it holds).
TEST(CardGlitch, OnThePortATornValueEndsWithItsWindow) {
  SimConfig clean = config_with({quiet(SimModel::txb2)});
  SimConfig glitchy = clean;
  glitchy.cards[0].glitch_ns = 20000;  // the time of four port accesses and a part
  boot(clean);
  const std::vector<std::uint8_t> good = raw_counter(20000);
  boot(glitchy);
  const std::vector<std::uint8_t> torn = raw_counter(20000);
  int torn_reads = 0;
  for (std::size_t i = 1; i < good.size(); ++i) {
    if (torn[i] == good[i]) continue;
    ++torn_reads;
    SCOPED_TRACE(i);
    // A torn read is one of the first five after a step (4,950 ns apart).
    bool near_step = false;
    for (std::size_t back = 0; back < 5 && back < i; ++back)
      near_step = near_step || good[i - back] != good[i - back - 1];
    EXPECT_TRUE(near_step);
  }
  EXPECT_GT(torn_reads, 20);
}

}  // namespace
