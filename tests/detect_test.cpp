// Card detection and identification on simulated buses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardlib/detect.h"
#include "cardlib/measure.h"
#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

using Lines = std::vector<std::string>;

class Detect : public ::testing::Test {
 protected:
  void start(const SimConfig& config) {
    boot(config);
    card_index = card_not_detected;
    tick_install();
  }
  void start(std::initializer_list<SimCardConfig> cards) { start(config_with(cards)); }
};

SimCardConfig txb1_ready(std::uint16_t base = 0x238) {
  SimCardConfig c = card(SimModel::txb1, base);
  c.ppi_ready = true;
  return c;
}

SimCardConfig with_period(SimCardConfig c, std::int64_t ns) {
  c.period_ns = ns;
  return c;
}

// The bases whose counter the main line sampled, one entry per window in order.
std::vector<std::uint16_t> windows(const BusLog& log) {
  std::vector<std::uint16_t> bases;
  bool in_tick = false, counted = false;
  for (const SimEvent& e : log) {
    if (e.kind == SimEventKind::tick) in_tick = true;
    if (e.kind == SimEventKind::tick_end) in_tick = false;
    if (e.kind == SimEventKind::out) counted = false;  // a reset starts the next candidate
    if (in_tick || e.kind != SimEventKind::in || (e.port & 7) != 5 || counted) continue;
    bases.push_back(static_cast<std::uint16_t>(e.port - 5));
    counted = true;
  }
  return bases;
}

// What detection did once its last check closed: the port accesses after the last
// tick, less the rest of the sample that the closing tick interrupted.
Lines after_last_tick(const BusLog& log) {
  Lines lines;
  bool sampling = false;
  for (const SimEvent& e : log) {
    if (e.kind == SimEventKind::tick_end) {
      lines.clear();
      sampling = true;
      continue;
    }
    if (sampling && (e.kind == SimEventKind::pause || (e.kind == SimEventKind::in && (e.port & 7) == 5)))
      continue;
    sampling = false;
    if (e.kind <= SimEventKind::sti) lines.push_back(describe(e));
  }
  return lines;
}

TEST_F(Detect, FindsATxb2OrTxb3AtEachCandidate) {
  const struct {
    SimCardConfig card;
    std::uint16_t index;
  } cases[] = {
      {card(SimModel::txb2, 0x238), card_txb23_at_238},
      {card(SimModel::txb3, 0x298), card_txb23_at_298},
      {card(SimModel::txb2, 0x2B8), card_txb23_at_2b8},
      {card(SimModel::txb3, 0x2D8), card_txb23_at_2d8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    start({c.card});
    BusLog log;
    card_detect();
    EXPECT_EQ(card_index, c.index);
    EXPECT_EQ(card_ports.base, c.card.base);
    EXPECT_EQ(log.count(SimEventKind::out, (c.card.base + 7) & 0xFFFF), 0u);  // no mode word
    std::vector<std::uint16_t> expected(card_address_table, card_address_table + c.index + 1);
    EXPECT_EQ(windows(log), expected);
  }
}

// What the search takes and how it tells the model: the outcome, the base selected, the
// windows measured (one a candidate, in order), the reads of 0x238's base port, and the
// accesses after the last check (the identification at 0x238; none elsewhere).
TEST_F(Detect, TheCardTakenAndHowItsModelIsTold) {
  SimCardConfig busy = card(SimModel::txb2);
  busy.busy = true;
  const Lines reset = {"out 0x0238 0x00", "out 0x0238 0x00", "out 0x0238 0x00"};
  auto after_reset = [&](const Lines& more) {
    Lines lines = reset;
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const struct {
    const char* what;
    std::vector<SimCardConfig> cards;
    std::uint16_t index, base;
    std::vector<std::uint16_t> windows;
    std::size_t base_reads;
    Lines identification;
  } cases[] = {
      {"a TXB-2 at 0x238, by its status bit sequence", {card(SimModel::txb2)}, card_txb23_at_238,
       0x238, {0x238}, 1,
       after_reset({"in 0x023A 0x08", "in 0x023A 0x08", "in 0x023A 0x08", "in 0x0238 0x00",
                    "in 0x023A 0x00", "out 0x0239 0x00"})},
      {"a TXB-1 ready at 0x238, at the third probe, its base port never read", {txb1_ready()},
       card_txb1_at_238, 0x238, {0x238}, 0,
       after_reset({"in 0x023A 0x00", "out 0x0239 0x00", "in 0x023A 0x00", "out 0x0239 0x00",
                    "in 0x023A 0x00", "out 0x0239 0x00"})},
      {"a card that stays not ready at 0x238 is taken for a TXB-1", {busy}, card_txb1_at_238,
       0x238, {0x238}, 1,
       after_reset({"in 0x023A 0x08", "in 0x023A 0x08", "in 0x023A 0x08", "in 0x0238 0x00",
                    "in 0x023A 0x08"})},
      {"a card away from 0x238 is always taken for a TXB-2 or TXB-3", {txb1_ready(0x298)},
       card_txb23_at_298, 0x298, {0x238, 0x298}, 0, {}},
      {"of two cards, the first candidate that scores two",
       {card(SimModel::txb3, 0x298), card(SimModel::txb3, 0x2B8)}, card_txb23_at_298, 0x298,
       {0x238, 0x298}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimConfig config = config_with({});
    for (const SimCardConfig& k : c.cards) config.cards[config.card_count++] = k;
    start(config);
    BusLog log;
    card_detect();
    EXPECT_EQ(card_index, c.index);
    EXPECT_EQ(card_ports.base, c.base);
    EXPECT_EQ(windows(log), c.windows);
    EXPECT_EQ(log.count(SimEventKind::in, 0x238), c.base_reads);
    EXPECT_EQ(after_last_tick(log), c.identification);
  }
}

TEST_F(Detect, AColdTxb1IsFoundOnlyByTheCheckAfterTheModeWord) {
  start({card(SimModel::txb1)});
  BusLog log;
  card_detect();
  EXPECT_EQ(card_index, card_txb1_at_238);
  EXPECT_EQ(log.count(SimEventKind::out, 0x23F), 1u);
  EXPECT_EQ(windows(log),
            (std::vector<std::uint16_t>{0x238, 0x298, 0x2B8, 0x2D8, 0x238}));
}

TEST_F(Detect, NoWorkingCardAnywhere) {
  const struct {
    const char* name;
    SimConfig config;
  } cases[] = {
      {"empty bus", config_with({})},
      {"card off the candidates", config_with({card(SimModel::txb2, 0x300)})},
      {"stuck counter", config_with({[] {
         SimCardConfig c = card(SimModel::txb2);
         c.stuck = true;
         return c;
       }()})},
      {"counter too slow", config_with({with_period(card(SimModel::txb2), 300000)})},
      {"counter too fast", config_with({with_period(card(SimModel::txb2), 200000)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config);
    BusLog log;
    card_detect();
    EXPECT_EQ(card_index, card_missing);
    EXPECT_EQ(card_ports.base, 0x238);
    EXPECT_EQ(log.count(SimEventKind::out, 0x23F), 1u);  // the mode word, once, at 0x238
    for (std::uint16_t b : {0x29F, 0x2BF, 0x2DF}) EXPECT_EQ(log.count(SimEventKind::out, b), 0u);
    EXPECT_EQ(windows(log), (std::vector<std::uint16_t>{0x238, 0x298, 0x2B8, 0x2D8, 0x238}));
  }
}

// Each outcome's card and base address: the four candidates, the TXB-1's 0x238, and 0
// for no card and for no detection yet (0x0000 would be the PC's DMA controller).
TEST(Outcome, EachOutcomesCardAndAddress) {
  const struct {
    std::uint16_t outcome;
    bool found;
    std::uint16_t address;
  } cases[] = {
      {card_txb23_at_238, true, 0x238}, {card_txb23_at_298, true, 0x298},
      {card_txb23_at_2b8, true, 0x2B8}, {card_txb23_at_2d8, true, 0x2D8},
      {card_txb1_at_238, true, 0x238},  {card_missing, false, 0},
      {card_not_detected, false, 0},    {6, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(card_found(c.outcome), c.found);
    EXPECT_EQ(card_outcome_address(c.outcome), c.address);
  }
}

TEST(TimerScore, EachFigureEarnsItsPointStrictlyBetween200And255) {
  const struct {
    std::uint16_t filled, elapsed, score;
  } cases[] = {
      {201, 254, 2}, {230, 230, 2}, {200, 230, 1}, {255, 230, 1}, {230, 255, 1},
      {230, 200, 1}, {200, 255, 0}, {0, 0, 0},     {256, 0, 0},   {254, 201, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " " << c.elapsed);
    detect_histogram.filled = c.filled;
    detect_histogram.elapsed = c.elapsed;
    detect_histogram.total = detect_histogram.average = 999;  // no part in the score
    EXPECT_EQ(card_timer_score(), c.score);
  }
}

TEST_F(Detect, ReselectSetsTheKnownCardUpAgain) {
  start({card(SimModel::txb2, 0x298)});
  card_index = card_txb23_at_298;
  BusLog log;
  card_reselect();
  EXPECT_EQ(card_ports.base, 0x298);
  EXPECT_EQ(log.port_lines(), (Lines{"out 0x029F 0x93"}));

  card_index = card_txb1_at_238;
  BusLog log4;
  card_reselect();
  EXPECT_EQ(log4.port_lines(), (Lines{"out 0x023F 0x93"}));
}

TEST_F(Detect, ReselectBeforeDetectionDetectsAndWritesNoModeWordOfItsOwn) {
  start({card(SimModel::txb2)});
  BusLog log;
  card_reselect();
  EXPECT_EQ(card_index, card_txb23_at_238);
  EXPECT_EQ(log.count(SimEventKind::out, 0x23F), 0u);
}

TEST_F(Detect, ReselectWithNoCardTouchesNoPortAndKeeps0x238) {
  start({card(SimModel::txb2)});
  card_index = card_missing;
  card_select_base(0x2D8);
  BusLog log;
  card_reselect();
  EXPECT_EQ(card_ports.base, 0x238);
  EXPECT_EQ(log.size(), 0u);
  // So card_open never reaches the PC's own ports 0x0000 to 0x0007 either.
  BusLog open_log;
  card_open();
  for (const SimEvent& e : open_log)
    if (e.kind == SimEventKind::in || e.kind == SimEventKind::out) {
      EXPECT_GE(e.port, 0x238);
    }
}

TEST_F(Detect, OpenInstallsTheTickDetectsOnceAndCloseGivesTheTickBack) {
  boot(config_with({txb1_ready()}));
  card_index = card_not_detected;
  EXPECT_EQ(card_open(), 1);  // a TXB-1 is ready after its reset
  EXPECT_EQ(card_index, card_txb1_at_238);
  EXPECT_EQ(vector_get(0x1C), tick_handler);
  // Known now: a second open only selects the base again and writes the mode word.
  BusLog log;
  EXPECT_EQ(card_open(), 1);
  EXPECT_EQ(log.port_lines(), (Lines{"out 0x023F 0x93", "out 0x0238 0x00", "out 0x0238 0x00",
                                     "out 0x0238 0x00", "in 0x023A 0x00", "out 0x0239 0x00"}));
  EXPECT_EQ(card_close(), 1);
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

TEST_F(Detect, CloseReportsTheLastProbe) {
  start({card(SimModel::txb2)});
  card_detect();
  EXPECT_EQ(card_close(), 0);  // a TXB-2 is not ready after the reset
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

}  // namespace
