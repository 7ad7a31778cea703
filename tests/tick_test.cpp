// The timer-tick service on the virtual clock.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

constexpr std::uint8_t tick_vector = 0x1C;

// A handler of some other program's, hooked before or after ours.
int foreign_calls = 0;
int foreign_calls_unmasked = 0;
void foreign_handler() {
  ++foreign_calls;
  if (sim_interrupts_enabled()) ++foreign_calls_unmasked;
}
void other_handler() {}

class TickService : public ::testing::Test {
 protected:
  void SetUp() override {
    boot();
    foreign_calls = foreign_calls_unmasked = 0;
  }
  // Runs the virtual clock on until `n` more ticks have been handled.
  static void wait_ticks(int n) {
    const std::uint32_t target = sim_bios_ticks() + static_cast<std::uint32_t>(n);
    while (sim_bios_ticks() < target) cpu_relax();
  }
  static std::size_t vector_events(const BusLog& log) {
    return log.count(SimEventKind::vector_hooked) + log.count(SimEventKind::vector_bios);
  }
};

TEST_F(TickService, InstallHooksTheVectorAndReturnsAfterOneTick) {
  BusLog log;
  tick_install();
  EXPECT_EQ(vector_get(tick_vector), tick_handler);
  EXPECT_EQ(saved_tick_vector.load(), sim_bios_vector());
  EXPECT_EQ(sim_bios_ticks(), 1u);
  EXPECT_EQ(tick_count.load(), 1u);
  EXPECT_EQ(elapsed_ticks.load(), 1u);
  // The vector is hooked, then the first tick reads the counter with the settle rule.
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "vector 0x1C hooked");
  EXPECT_EQ(lines[1], "tick");
  EXPECT_EQ(lines[2].substr(0, 12), "in 0x023D 0x");
  EXPECT_EQ(lines[3], "pause");
  EXPECT_EQ(lines.back(), "tick-end");
}

TEST_F(TickService, EachTickLatchesTheCounterAndAdvancesEveryCounter) {
  tick_install();
  tick_sample_add_wrap();  // the measurement's wrap count, which ticks must leave alone
  for (int i = 0; i < 5; ++i) {
    BusLog log;
    wait_ticks(1);
    // The last counter reading of the tick is what it latched.
    std::uint8_t latched = 0;
    for (const SimEvent& e : log)
      if (e.kind == SimEventKind::in && e.port == 0x23D) latched = e.value;
    EXPECT_EQ(tick_sample.load(), 0x0100 | latched);
    EXPECT_EQ(counter_last.load(), latched);
  }
  EXPECT_EQ(tick_count.load(), 6u);
  EXPECT_EQ(elapsed_ticks.load(), 6u);
  for (const auto& s : stopwatch_ticks) EXPECT_EQ(s.load(), 6u);
}

TEST_F(TickService, ChainsToThePreviousHandlerWithInterruptsMasked) {
  vector_set(tick_vector, foreign_handler);
  tick_install();
  EXPECT_EQ(saved_tick_vector.load(), foreign_handler);
  wait_ticks(3);
  EXPECT_EQ(foreign_calls, 4);
  EXPECT_EQ(foreign_calls_unmasked, 0);
  EXPECT_TRUE(sim_interrupts_enabled());  // and the main line runs unmasked again
}

TEST_F(TickService, SecondInstallChangesNoVectorButStillWaitsForATick) {
  vector_set(tick_vector, foreign_handler);
  tick_install();
  BusLog log;
  const std::uint32_t before = sim_bios_ticks();
  tick_install();
  EXPECT_EQ(vector_events(log), 0u);
  EXPECT_EQ(saved_tick_vector.load(), foreign_handler);
  EXPECT_EQ(sim_bios_ticks(), before + 1);
  EXPECT_EQ(elapsed_ticks.load() & 0xFFFF, 1u);
}

TEST_F(TickService, InstallClearsOnlyTheLowWordOfElapsedTicks) {
  elapsed_ticks.store(0x00070005);
  tick_install();
  EXPECT_EQ(elapsed_ticks.load(), 0x00070001u);
}

TEST_F(TickService, RemoveGivesTheVectorBack) {
  tick_install();
  BusLog log;
  tick_remove();
  EXPECT_EQ(vector_get(tick_vector), sim_bios_vector());
  EXPECT_EQ(log.lines().back(), "vector 0x1C bios");
  // Not installed: nothing advances the variables any more.
  const std::uint32_t count = tick_count.load();
  wait_ticks(2);
  EXPECT_EQ(tick_count.load(), count);
}

TEST_F(TickService, RemoveLeavesAHandlerHookedAfterOursAlone) {
  tick_install();
  vector_set(tick_vector, other_handler);
  BusLog log;
  tick_remove();
  EXPECT_EQ(vector_get(tick_vector), other_handler);
  EXPECT_EQ(vector_events(log), 0u);
}

TEST_F(TickService, RemoveWithoutInstallChangesNothing) {
  BusLog log;
  tick_remove();
  EXPECT_EQ(vector_get(tick_vector), sim_bios_vector());
  EXPECT_EQ(vector_events(log), 0u);
}

TEST_F(TickService, CountersCarryAndWrap) {
  tick_install();
  tick_count.store(0x0000FFFF);
  elapsed_ticks.store(0xFFFFFFFF);
  for (auto& s : stopwatch_ticks) s.store(0xFFFF);
  wait_ticks(1);
  EXPECT_EQ(tick_count.load(), 0x00010000u);
  EXPECT_EQ(tick_count_low(), 0u);
  EXPECT_EQ(elapsed_ticks.load(), 0u);
  for (const auto& s : stopwatch_ticks) EXPECT_EQ(s.load(), 0u);
}

TEST_F(TickService, HighByteOfTickSampleSurvivesTicksAndWrapsAlone) {
  tick_install();
  tick_sample.store(static_cast<std::uint16_t>(0xFF00 | (tick_sample.load() & 0xFF)));
  tick_sample_add_wrap();  // 0xFF + 1: the high byte wraps, the low byte is untouched
  const std::uint8_t low = static_cast<std::uint8_t>(tick_sample.load());
  EXPECT_EQ(tick_sample.load(), low);
  tick_sample_add_wrap();
  wait_ticks(3);
  EXPECT_EQ(tick_sample.load() >> 8, 0x01);
}

TEST_F(TickService, AMainLineReadingInterruptedByATickIsStillValid) {
  tick_install();
  // Open a reading just before the next tick falls due, so the handler's own reading
  // runs between the main line's first and second read.
  const std::int64_t due = (sim_now_ns() / sim_tick_ns + 1) * sim_tick_ns;
  run_until(due - 100);
  const std::uint32_t before = sim_bios_ticks();
  const std::uint16_t reading = counter_read();
  EXPECT_EQ(sim_bios_ticks(), before + 1);
  EXPECT_EQ(reading >> 8, reading & 0xFF);  // settled: two equal readings
  EXPECT_EQ(counter_last.load(), reading & 0xFF);  // the main line's finished last
  EXPECT_LE(static_cast<std::uint8_t>(reading - tick_sample.load()), 1);
}

}  // namespace
