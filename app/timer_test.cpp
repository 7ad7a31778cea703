// The TXB card Timer Test.
#include "timer_test.h"

#include "cardlib/detect.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "platform/report.h"

std::uint16_t failed_tests = 0;
std::uint16_t card_model = 0;
CounterHistogram test_histogram;
TestLimits test_limits;
const std::uint16_t test_address_table[5] = {0x238, 0x298, 0x2B8, 0x2D8, 0x238};

namespace {

const char maker[] = "Quorvane";
const char title[] = "TXB card Timer Test";
const char version[] = "2.10";
const char date[] = "01/26/88";

constexpr TestLimits txb1_limits = {222, 232, 225, 229, 675, 687};
constexpr TestLimits txb23_limits = {225, 235, 228, 232, 684, 696};

constexpr std::uint16_t no_card_status = 5;
constexpr std::uint16_t all_bins = 256;
constexpr std::uint16_t two_cycles = 512;  // the counter's two whole wraps in three ticks

// The tests' names as their headings print them, for the report.
const char* const test_names[] = {"Bin filling", "Elapsed counts", "Multiple pass bin filling",
                                  "Multiple pass elapsed counts"};

// One verdict line; a failure is counted.
void verdict(bool passed) {
  if (passed) {
    console_print("\n       - PASSES");
  } else {
    console_print("\n       - FAILS");
    ++failed_tests;
  }
}

// Test `number`'s verdict, printed and counted, then reported (with the limits as
// printed, and the average per filled bin where the test shows one): a break taken at
// the verdict's print leaves the test out of the report as it leaves it off the screen.
void judge(std::uint16_t number, std::uint16_t value, std::uint16_t lower, std::uint16_t upper,
           bool passed, const std::uint16_t* average) {
  verdict(passed);
  report_test(ReportTest{number, test_names[number - 1], value, lower, upper, average != nullptr,
                         average ? *average : std::uint16_t{0}, passed});
}

// A test that passes strictly between its limits.
void judge_limits(std::uint16_t number, std::uint16_t value, std::uint16_t lower,
                  std::uint16_t upper, const std::uint16_t* average) {
  judge(number, value, lower, upper, lower < value && value < upper, average);
}

}  // namespace

void test_initialize() {
  tick_install();
  card_detect();
}

void on_user_break(int) {
  console_print("\n\nTest terminated by user.\n");
  tick_remove();
  process_exit(1);
}

void select_limits() { test_limits = card_model == 1 ? txb1_limits : txb23_limits; }

void report_single_pass() {
  const TestLimits& l = test_limits;
  console_print("\n\nTest 1 - Bin filling");
  console_print("\n       - %u bins filled (limits %u - %u), %u avg per filled bin.",
                test_histogram.filled, l.test1_lower, l.test1_upper, test_histogram.average);
  judge_limits(1, test_histogram.filled, l.test1_lower, l.test1_upper, &test_histogram.average);
  console_print("\n\nTest 2 - Elapsed counts");
  console_print("\n       - %u counts elapsed (limits %u - %u).", test_histogram.elapsed,
                l.test2_lower, l.test2_upper);
  judge_limits(2, test_histogram.elapsed, l.test2_lower, l.test2_upper, nullptr);
}

void report_multiple_pass() {
  const TestLimits& l = test_limits;
  console_print("\n\nTest 3 - Multiple pass bin filling");
  console_print("\n       - %u bins filled (must be %u), %u avg per filled bin.",
                test_histogram.filled, all_bins, test_histogram.average);
  judge(3, test_histogram.filled, all_bins, all_bins, test_histogram.filled == all_bins,
        &test_histogram.average);
  test_histogram.elapsed = static_cast<std::uint16_t>(test_histogram.elapsed + two_cycles);
  console_print("\n\nTest 4 - Multiple pass elapsed counts");
  console_print("\n       - %u counts elapsed (limits %u - %u).", test_histogram.elapsed,
                l.test4_lower, l.test4_upper);
  judge_limits(4, test_histogram.elapsed, l.test4_lower, l.test4_upper, nullptr);
}

void timer_test_main() {
  break_handler_set(on_user_break);
  console_print("\n\n%s %s version %s, %s", maker, title, version, date);
  console_print("\nInitializing ");
  test_initialize();
  if (!card_found(card_index)) {  // card_missing, or detection that never ran
    report_no_card();
    console_print("\nTxb card missing or not functional.");
    tick_remove();
    process_exit(no_card_status);
  }
  card_model = card_index <= card_txb23_at_2d8 ? 2 : 1;
  console_print(card_model == 2 ? "TXB-2 (or TXB-3) card" : "TXB-1 card");
  console_print(" at address %X hex.", test_address_table[card_index]);
  report_card(card_model == 2 ? "TXB-2 (or TXB-3)" : "TXB-1", test_address_table[card_index],
              card_index);
  select_limits();

  hist_measure(test_histogram, 1);
  report_single_pass();

  hist_measure(test_histogram, 3);
  report_multiple_pass();

  if (failed_tests != 0)
    console_print("\n\n*** %u tests FAILED ***\n", failed_tests);
  else
    console_print("\n\n*** All tests PASSED ***\n");
  console_print("\n\nPress <ENTER> to continue...");
  console_read_char();
  tick_remove();
  process_exit(failed_tests);
}
