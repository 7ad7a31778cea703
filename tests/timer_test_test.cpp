// The Timer Test's own steps, in process: the verdicts at the limits, the 512 added
// for test 4, and a run whose every test fails.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/timer_test.h"
#include "cardlib/detect.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

// Each test starts from a fresh boot with the console captured into `console` and the failure
// count at 0, so out() holds only what that test printed.
class TimerTest : public ::testing::Test {
 protected:
  char console[8192];
  void SetUp() override {
    boot();
    sim_console_capture(console, sizeof console);
    failed_tests = 0;
  }
  // The model is stored before select_limits runs, so the limits a test checks afterwards are the
  // ones chosen for this model.
  void set_model(std::uint16_t model) {
    card_model = model;
    select_limits();
  }
  std::string out() const { return console; }
};

// The six limits are compared as two vectors, so a mismatch prints every value of the model at
// once rather than stopping at the first.
TEST_F(TimerTest, LimitsOfEachModel) {
  const struct {
    std::uint16_t model;
    TestLimits limits;
  } cases[] = {{1, {222, 232, 225, 229, 675, 687}}, {2, {225, 235, 228, 232, 684, 696}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    set_model(c.model);
    const TestLimits& l = test_limits;
    EXPECT_EQ((std::vector<int>{l.test1_lower, l.test1_upper, l.test2_lower, l.test2_upper,
                                l.test4_lower, l.test4_upper}),
              (std::vector<int>{c.limits.test1_lower, c.limits.test1_upper, c.limits.test2_lower,
                                c.limits.test2_upper, c.limits.test4_lower,
                                c.limits.test4_upper}));
  }
}

// A value equal to either limit fails. With model 2 (225–235 and 228–232), filled 225 and 235 fail
// while 226 and 234 pass, and elapsed 228 and 232 fail while 229 and 231 pass. Each case moves one
// value at a time, so it fails once; {0, 0} fails both tests.
TEST_F(TimerTest, SinglePassVerdictsAreStrictOnBothLimits) {
  const struct {
    std::uint16_t filled, elapsed;
    int failed;
  } cases[] = {{225, 230, 1}, {226, 230, 0}, {234, 230, 0}, {235, 230, 1},
               {230, 228, 1}, {230, 229, 0}, {230, 231, 0}, {230, 232, 1}, {0, 0, 2}};
  set_model(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " " << c.elapsed);
    // Capture and count restart for each case, so one case's text and failures never reach the
    // next.
    sim_console_capture(console, sizeof console);
    failed_tests = 0;
    test_histogram.filled = c.filled;
    test_histogram.elapsed = c.elapsed;
    // The average is fixed so the expected line reads "21 avg per filled bin".
    test_histogram.average = 21;
    report_single_pass();
    EXPECT_EQ(failed_tests, c.failed);
    // The expected verdicts use the same strict comparisons with the model 2 limits, so the text
    // and failed_tests must agree.
    const std::string expected =
        "\n\nTest 1 - Bin filling\n       - " + std::to_string(c.filled) +
        " bins filled (limits 225 - 235), 21 avg per filled bin." +
        (c.filled > 225 && c.filled < 235 ? "\n       - PASSES" : "\n       - FAILS") +
        "\n\nTest 2 - Elapsed counts\n       - " + std::to_string(c.elapsed) +
        " counts elapsed (limits 228 - 232)." +
        (c.elapsed > 228 && c.elapsed < 232 ? "\n       - PASSES" : "\n       - FAILS");
    EXPECT_EQ(out(), expected);
  }
}

// Test 3 passes only at exactly 256 bins, and test 4 judges remainder + 512 strictly against
// 684–696. For example, 178 gives 690 and passes, 172 gives 684 and fails at the lower limit, and
// 184 gives 696 and fails at the upper. Also, 173 gives 685 and 183 gives 695, and both pass. With
// 255 bins the one failure is test 3's.
TEST_F(TimerTest, MultiplePassNeedsAllBinsAndAdds512ToTheRemainder) {
  const struct {
    std::uint16_t filled, remainder;
    int failed;
    const char* shown;
  } cases[] = {{256, 178, 0, "690"}, {255, 178, 1, "690"}, {256, 172, 1, "684"},
               {256, 173, 0, "685"}, {256, 183, 0, "695"}, {256, 184, 1, "696"}};
  set_model(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    sim_console_capture(console, sizeof console);
    failed_tests = 0;
    test_histogram.filled = c.filled;
    test_histogram.elapsed = c.remainder;
    test_histogram.average = 56;
    report_multiple_pass();
    EXPECT_EQ(failed_tests, c.failed);
    // The 512 is written back into test_histogram.elapsed, not only added to the printed number.
    EXPECT_EQ(test_histogram.elapsed, c.remainder + 512);
    EXPECT_EQ(out(), "\n\nTest 3 - Multiple pass bin filling\n       - " + std::to_string(c.filled) +
                         " bins filled (must be 256), 56 avg per filled bin." +
                         (c.filled == 256 ? "\n       - PASSES" : "\n       - FAILS") +
                         "\n\nTest 4 - Multiple pass elapsed counts\n       - " + c.shown +
                         " counts elapsed (limits 684 - 696)." +
                         (c.failed == 1 && c.filled == 256 ? "\n       - FAILS"
                                                          : "\n       - PASSES"));
  }
}

// A counter that runs true through detection and then jumps two counts a millisecond,
// so that every one of the four tests fails.
std::uint8_t failing_counter(void*, std::uint16_t) {
  // Up to three and a half ticks this advances one count every 238000 ns. After that it advances
  // two counts per whole millisecond. The cast wraps both to 8 bits.
  const std::int64_t t = sim_now_ns();
  if (t < 3 * sim_tick_ns + sim_tick_ns / 2) return static_cast<std::uint8_t>(t / 238000);
  return static_cast<std::uint8_t>(2 * (t / 1000000));
}

// The queued ENTER answers the final prompt so timer_test_main reaches its exit, whose status is
// the number of failed tests.
TEST_F(TimerTest, AllFourTestsFailing) {
  attach_counter(failing_counter);
  sim_console_input("\n");
  EXPECT_EQ(exit_status_of([] { timer_test_main(); }), 4);
  EXPECT_NE(out().find("\n\n*** 4 tests FAILED ***\n\n\nPress <ENTER> to continue..."),
            std::string::npos)
      << out();
  // The tick vector must be back on the BIOS handler after this exit as well.
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

// on_user_break is called directly, with the tick installed, to check that it removes the tick
// itself before exiting with status 1.
TEST_F(TimerTest, TheBreakHandlerPrintsRemovesTheTickAndExits1) {
  tick_install();
  EXPECT_EQ(exit_status_of([] { on_user_break(2); }), 1);
  EXPECT_EQ(out(), "\n\nTest terminated by user.\n");
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

}  // namespace
