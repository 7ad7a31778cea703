// The Timer Test's own steps, in process: the verdicts at each model's limits, the 512
// added for test 4, a run whose every test fails, a break in the second pass of an endless
// run, and the range of --passes.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/diagnostic.h"
#include "cardlib/detect.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "platform/sim.h"
#include "tests/support.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  char console[8192];
  void SetUp() override {
    boot();
    sim_console_capture(console, sizeof console);
    failed_tests = 0;
  }
  void set_model(std::uint16_t model) {
    card_model = model;
    select_limits();
  }
  std::string out() const { return console; }
};

// The verdicts of tests 1 and 2 at and next to each limit of each model, with the limits
// the screen shows: both limits are outside the passing range.
TEST_F(TimerTest, SinglePassVerdictsAreStrictOnBothLimitsOfEachModel) {
  const struct {
    std::uint16_t model, filled, elapsed;
    const char* limits1;  // as printed
    const char* verdict1;
    const char* limits2;
    const char* verdict2;
    int failed;
  } cases[] = {
      {2, 225, 230, "225 - 235", "FAILS", "228 - 232", "PASSES", 1},
      {2, 226, 230, "225 - 235", "PASSES", "228 - 232", "PASSES", 0},
      {2, 234, 230, "225 - 235", "PASSES", "228 - 232", "PASSES", 0},
      {2, 235, 230, "225 - 235", "FAILS", "228 - 232", "PASSES", 1},
      {2, 230, 228, "225 - 235", "PASSES", "228 - 232", "FAILS", 1},
      {2, 230, 229, "225 - 235", "PASSES", "228 - 232", "PASSES", 0},
      {2, 230, 231, "225 - 235", "PASSES", "228 - 232", "PASSES", 0},
      {2, 230, 232, "225 - 235", "PASSES", "228 - 232", "FAILS", 1},
      {2, 0, 0, "225 - 235", "FAILS", "228 - 232", "FAILS", 2},
      {1, 222, 227, "222 - 232", "FAILS", "225 - 229", "PASSES", 1},
      {1, 223, 227, "222 - 232", "PASSES", "225 - 229", "PASSES", 0},
      {1, 231, 227, "222 - 232", "PASSES", "225 - 229", "PASSES", 0},
      {1, 232, 227, "222 - 232", "FAILS", "225 - 229", "PASSES", 1},
      {1, 227, 225, "222 - 232", "PASSES", "225 - 229", "FAILS", 1},
      {1, 227, 226, "222 - 232", "PASSES", "225 - 229", "PASSES", 0},
      {1, 227, 228, "222 - 232", "PASSES", "225 - 229", "PASSES", 0},
      {1, 227, 229, "222 - 232", "PASSES", "225 - 229", "FAILS", 1},
      {1, 230, 230, "222 - 232", "PASSES", "225 - 229", "FAILS", 1},  // a TXB-2's pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << ": " << c.filled << " "
                                    << c.elapsed);
    set_model(c.model);
    sim_console_capture(console, sizeof console);
    failed_tests = 0;
    test_histogram.filled = c.filled;
    test_histogram.elapsed = c.elapsed;
    test_histogram.average = 21;
    report_single_pass();
    EXPECT_EQ(failed_tests, c.failed);
    EXPECT_EQ(out(), std::string("\n\nTest 1 - Bin filling\n       - ") +
                         std::to_string(c.filled) + " bins filled (limits " + c.limits1 +
                         "), 21 avg per filled bin.\n       - " + c.verdict1 +
                         "\n\nTest 2 - Elapsed counts\n       - " + std::to_string(c.elapsed) +
                         " counts elapsed (limits " + c.limits2 + ").\n       - " + c.verdict2);
  }
}

// Test 3 needs all 256 bins; test 4 shows the remainder with 512 added and judges it
// strictly between its limits, for each model.
TEST_F(TimerTest, MultiplePassNeedsAllBinsAndAdds512ToTheRemainder) {
  const struct {
    std::uint16_t model, filled, remainder;
    const char* verdict3;
    const char* shown;
    const char* limits4;
    const char* verdict4;
    int failed;
  } cases[] = {
      {2, 256, 178, "PASSES", "690", "684 - 696", "PASSES", 0},
      {2, 255, 178, "FAILS", "690", "684 - 696", "PASSES", 1},
      {2, 256, 172, "PASSES", "684", "684 - 696", "FAILS", 1},
      {2, 256, 173, "PASSES", "685", "684 - 696", "PASSES", 0},
      {2, 256, 183, "PASSES", "695", "684 - 696", "PASSES", 0},
      {2, 256, 184, "PASSES", "696", "684 - 696", "FAILS", 1},
      {2, 0, 0, "FAILS", "512", "684 - 696", "FAILS", 2},
      {1, 256, 163, "PASSES", "675", "675 - 687", "FAILS", 1},
      {1, 256, 164, "PASSES", "676", "675 - 687", "PASSES", 0},
      {1, 256, 174, "PASSES", "686", "675 - 687", "PASSES", 0},
      {1, 256, 175, "PASSES", "687", "675 - 687", "FAILS", 1},
      {1, 256, 178, "PASSES", "690", "675 - 687", "FAILS", 1},  // a TXB-2's pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "model " << c.model << ": " << c.shown);
    set_model(c.model);
    sim_console_capture(console, sizeof console);
    failed_tests = 0;
    test_histogram.filled = c.filled;
    test_histogram.elapsed = c.remainder;
    test_histogram.average = 56;
    report_multiple_pass();
    EXPECT_EQ(failed_tests, c.failed);
    EXPECT_EQ(test_histogram.elapsed, c.remainder + 512);
    EXPECT_EQ(out(), std::string("\n\nTest 3 - Multiple pass bin filling\n       - ") +
                         std::to_string(c.filled) +
                         " bins filled (must be 256), 56 avg per filled bin.\n       - " +
                         c.verdict3 + "\n\nTest 4 - Multiple pass elapsed counts\n       - " +
                         c.shown + " counts elapsed (limits " + c.limits4 + ").\n       - " +
                         c.verdict4);
  }
}

// A counter that runs true through detection and then jumps two counts a millisecond,
// so that every one of the four tests fails.
std::uint8_t failing_counter(void*, std::uint16_t) {
  const std::int64_t t = sim_now_ns();
  if (t < 3 * sim_tick_ns + sim_tick_ns / 2) return static_cast<std::uint8_t>(t / 238000);
  return static_cast<std::uint8_t>(2 * (t / 1000000));
}

TEST_F(TimerTest, AllFourTestsFailing) {
  attach_counter(failing_counter);
  sim_console_input("\n");
  EXPECT_EQ(exit_status_of([] { timer_test_main(); }), 4);
  EXPECT_NE(out().find("\n\n*** 4 tests FAILED ***\n\n\nPress <ENTER> to continue..."),
            std::string::npos)
      << out();
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

// A healthy counter that breaks the run off at its first read once the verdict of the
// test whose heading is `break_after` is on the screen: after test 4's, in the second
// pass of --passes 0; after test 2's, in the first pass's three-tick window.
const char* screen_seen = nullptr;
const char* break_after = "\n\nTest 4 - ";
bool break_raised = false;
std::uint8_t breaking_counter(void*, std::uint16_t) {
  const char* heading = std::strstr(screen_seen, break_after);
  if (!break_raised && heading && std::strstr(heading, "\n       - PASSES")) {
    sim_raise_break();
    break_raised = true;
  }
  return static_cast<std::uint8_t>(sim_now_ns() / 238000);
}

// A break in the second pass of an endless run: the first pass as a one-pass run shows
// it, then the summary of the two passes measured, the message and status 1. The
// second pass's figures are the summary's only: the break came before its line.
TEST_F(TimerTest, ABreakInTheSecondPassOfAnEndlessRunSummarizesBothPasses) {
  screen_seen = console;
  break_after = "\n\nTest 4 - ";
  break_raised = false;
  attach_counter(breaking_counter);
  test_passes = 0;
  const int status = exit_status_of([] { timer_test_main(); });
  test_passes = 1;
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(break_raised);
  const std::string screen = out();
  const std::string first_pass =
      "\n\nTest 4 - Multiple pass elapsed counts\n       - 693 counts elapsed (limits 684 - 696)."
      "\n       - PASSES";
  const std::string summary =
      "\n\nSummary of 2 passes:"
      "\nTest 1 - failed in 0 of 2, lowest 231, highest 232 (limits 225 - 235)"
      "\nTest 2 - failed in 0 of 2, lowest 230, highest 231 (limits 228 - 232)"
      "\nTest 3 - failed in 0 of 2, lowest 256, highest 256 (must be 256)"
      "\nTest 4 - failed in 0 of 2, lowest 692, highest 693 (limits 684 - 696)"
      "\n\nTest terminated by user.\n";
  const std::size_t at = screen.find(first_pass);
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_EQ(screen.substr(at + first_pass.size()), summary);
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

// A break in the first pass of an endless run: no pass was measured whole, so there is
// no summary; the break is taken at the next line, test 3's heading.
TEST_F(TimerTest, ABreakInTheFirstPassOfAnEndlessRunHasNoSummary) {
  screen_seen = console;
  break_after = "\n\nTest 2 - ";
  break_raised = false;
  attach_counter(breaking_counter);
  test_passes = 0;
  const int status = exit_status_of([] { timer_test_main(); });
  test_passes = 1;
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(break_raised);
  const std::string screen = out();
  const std::string test2 = "\n\nTest 2 - Elapsed counts\n       - ";
  const std::size_t at = screen.find(test2);
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_EQ(screen.substr(screen.find("\n       - PASSES", at + test2.size())),
            "\n       - PASSES\n\nTest terminated by user.\n");
  EXPECT_EQ(screen.find("Summary of"), std::string::npos) << screen;
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

// The count of passes: the whole range from 0 to the largest 32-bit value, and nothing
// past it.
TEST(TimerTestOptions, PassesTakesEveryCountFrom0To4294967295) {
  const ProgramIdentity txbtest = timer_test_identity(0, nullptr);
  const struct {
    const char* value;
    bool taken;
    std::uint32_t passes;
  } cases[] = {{"0", true, 0},
               {"1", true, 1},
               {"2003", true, 2003},
               {"4294967295", true, 4294967295u},
               {"0004294967295", true, 4294967295u},
               {"4294967296", false, 0},
               {"42949672950", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string words[] = {"txbtest", "--passes", c.value};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data()};
    SimConfig config;
    char message[512] = "";
    test_passes = 7;
    EXPECT_EQ(sim_parse_args(3, argv, &config, message, sizeof message, &txbtest),
              c.taken ? sim_args_run : sim_args_bad)
        << message;
    EXPECT_EQ(test_passes, c.taken ? c.passes : 7u);
    if (!c.taken) {
      EXPECT_NE(std::string(message).find("from 0 to 4294967295"), std::string::npos);
    }
  }
  test_passes = 1;
}

TEST_F(TimerTest, TheBreakHandlerPrintsRemovesTheTickAndExits1) {
  tick_install();
  EXPECT_EQ(exit_status_of([] { on_user_break(2); }), 1);
  EXPECT_EQ(out(), "\n\nTest terminated by user.\n");
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

}  // namespace
