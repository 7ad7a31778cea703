// The TXB card Timer Test itself: timer_test_main and its steps, the passes and their
// summary, and the program's own options (--passes, --explain).
#include "diagnostic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "explain.h"
#include "txbtest_status.h"
#include "cardlib/detect.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
#include "platform/report.h"

std::uint16_t failed_tests = 0;
std::uint16_t card_model = 0;
CounterHistogram test_histogram;
TestLimits test_limits;
const std::uint16_t test_address_table[5] = {0x238, 0x298, 0x2B8, 0x2D8, 0x238};
std::uint32_t test_passes = 1;
bool test_explain = false;

namespace {

const char maker[] = "Quorvane";
const char title[] = "TXB card Timer Test";
const char version[] = "2.10";
const char date[] = "01/26/88";

constexpr TestLimits txb1_limits = {222, 232, 225, 229, 675, 687};
constexpr TestLimits txb23_limits = {225, 235, 228, 232, 684, 696};

constexpr std::uint16_t all_bins = 256;
constexpr std::uint16_t two_cycles = 512;  // the counter's two whole wraps in three ticks

// The tests' names as their headings print them, for the report.
const char* const test_names[] = {"Bin filling", "Elapsed counts", "Multiple pass bin filling",
                                  "Multiple pass elapsed counts"};

// What the passes so far showed: for each test how many passes failed it and its lowest
// and highest figure; the most tests one pass failed; the pass --explain tells of (the
// first, or the first that failed a test).
struct PassTally {
  std::uint32_t count;
  std::uint32_t failed_in[4];
  std::uint16_t lowest[4], highest[4];
  std::uint16_t most_failed;
  bool explained_failing;
};
PassTally tally;
PassFigures pass, explained;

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

// A value passes strictly between its limits.
bool within(std::uint16_t value, std::uint16_t lower, std::uint16_t upper) {
  return lower < value && value < upper;
}

// A test that passes strictly between its limits.
void judge_limits(std::uint16_t number, std::uint16_t value, std::uint16_t lower,
                  std::uint16_t upper, const std::uint16_t* average) {
  judge(number, value, lower, upper, within(value, lower, upper), average);
}

// The pass just measured, judged against the limits: its verdicts, the tally, the
// report; a pass's windows' bins go into the report for the first pass and the first
// failing one.
void judge_pass(PassFigures& p) {
  const TestLimits& l = test_limits;
  p.values[0] = p.windows[0].filled;
  p.values[1] = p.windows[0].elapsed;
  p.values[2] = p.windows[1].filled;
  p.values[3] = p.windows[1].elapsed;
  p.passed[0] = within(p.values[0], l.test1_lower, l.test1_upper);
  p.passed[1] = within(p.values[1], l.test2_lower, l.test2_upper);
  p.passed[2] = p.values[2] == all_bins;
  p.passed[3] = within(p.values[3], l.test4_lower, l.test4_upper);
  p.failed = 0;
  for (bool passed : p.passed) p.failed = static_cast<std::uint16_t>(p.failed + !passed);
  PassTally& t = tally;
  for (int i = 0; i < 4; ++i) {
    t.failed_in[i] += !p.passed[i];
    if (t.count == 0 || p.values[i] < t.lowest[i]) t.lowest[i] = p.values[i];
    if (t.count == 0 || p.values[i] > t.highest[i]) t.highest[i] = p.values[i];
  }
  ++t.count;
  if (p.failed > t.most_failed) t.most_failed = p.failed;
  const bool explain_this = t.count == 1 || (p.failed && !t.explained_failing);
  if (explain_this) {
    explained = p;
    t.explained_failing = p.failed != 0;
  }
  ReportPass r{p.number, {}, {}, p.disturbed, {}};
  for (int i = 0; i < 4; ++i) r.values[i] = p.values[i], r.passed[i] = p.passed[i];
  for (int w = 0; w < 2; ++w)
    r.windows[w] = ReportWindow{static_cast<std::uint16_t>(w ? 3 : 1), p.values[w ? 3 : 1],
                                p.measurements[w], explain_this ? p.windows[w].bins : nullptr};
  report_pass(r);
}

// Measures one window into the pass (test_histogram, as the program always did).
void measure_window(PassFigures& p, int w) {
  p.measurements[w] = hist_measure(test_histogram, w ? 3 : 1);
  p.disturbed = p.disturbed || hist_disturbed;
  p.windows[w] = test_histogram;
}

// The first pass, on the screen as the program always showed it.
void first_pass() {
  pass = PassFigures{};
  pass.number = 1;
  measure_window(pass, 0);
  report_single_pass();
  measure_window(pass, 1);
  report_multiple_pass();  // adds the two whole cycles to test_histogram's elapsed
  pass.windows[1].elapsed = test_histogram.elapsed;
  judge_pass(pass);
}

// "2 and 4", "1, 2 and 4": the tests a pass failed.
void failed_list(const PassFigures& p, char* out, std::size_t size) {
  int n = 0, listed = 0;
  out[0] = '\0';
  for (int i = 0; i < 4; ++i) {
    if (p.passed[i]) continue;
    const int left = p.failed - ++listed;
    n += std::snprintf(out + n, size - n, "%d%s", i + 1, left > 1 ? ", " : left == 1 ? " and " : "");
  }
}

// A later pass: one line with its number, its four figures and its failed tests.
void later_pass(std::uint32_t number) {
  pass = PassFigures{};
  pass.number = number;
  measure_window(pass, 0);
  measure_window(pass, 1);
  pass.windows[1].elapsed = static_cast<std::uint16_t>(pass.windows[1].elapsed + two_cycles);
  judge_pass(pass);
  char tests[16], line[200];
  failed_list(pass, tests, sizeof tests);
  std::snprintf(line, sizeof line, "%sPass %lu - %u bins, %u counts, %u bins, %u counts: %s%s%s%s",
                number == 2 ? "\n\n" : "\n", static_cast<unsigned long>(number),
                static_cast<unsigned>(pass.values[0]), static_cast<unsigned>(pass.values[1]),
                static_cast<unsigned>(pass.values[2]), static_cast<unsigned>(pass.values[3]),
                pass.failed == 0 ? "PASSES" : pass.failed == 1 ? "test " : "tests ", tests,
                pass.failed == 0 ? "" : pass.failed == 1 ? " FAILS" : " FAIL",
                pass.disturbed ? " (the host disturbed this pass)" : "");
  console_print("%s", line);
}

// The summary of all passes: for each test how many failed it, its lowest and highest.
void pass_summary() {
  const TestLimits& l = test_limits;
  const std::uint16_t lower[4] = {l.test1_lower, l.test2_lower, all_bins, l.test4_lower};
  const std::uint16_t upper[4] = {l.test1_upper, l.test2_upper, all_bins, l.test4_upper};
  char line[200];
  std::snprintf(line, sizeof line, "\n\nSummary of %lu passes:", static_cast<unsigned long>(tally.count));
  console_print("%s", line);
  for (int i = 0; i < 4; ++i) {
    char limits[40];
    if (i == 2) std::snprintf(limits, sizeof limits, "must be %u", static_cast<unsigned>(all_bins));
    else std::snprintf(limits, sizeof limits, "limits %u - %u", static_cast<unsigned>(lower[i]),
                       static_cast<unsigned>(upper[i]));
    std::snprintf(line, sizeof line, "\nTest %d - failed in %lu of %lu, lowest %u, highest %u (%s)",
                  i + 1, static_cast<unsigned long>(tally.failed_in[i]),
                  static_cast<unsigned long>(tally.count), static_cast<unsigned>(tally.lowest[i]),
                  static_cast<unsigned>(tally.highest[i]), limits);
    console_print("%s", line);
  }
}

}  // namespace

void test_initialize() {
  tick_install();
  card_detect();
}

void on_user_break(int) {
  if (test_passes != 1 && tally.count > 1) pass_summary();
  console_print("\n\nTest terminated by user.\n");
  tick_remove();
  process_exit(txbtest_user_break);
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
  tally = PassTally{};
  break_handler_set(on_user_break);
  console_print("\n\n%s %s version %s, %s", maker, title, version, date);
  console_print("\nInitializing ");
  test_initialize();
  json_report_search();
  if (!card_found(card_index)) {  // card_missing, or detection that never ran
    report_no_card();
    json_report_no_card_basis();
    console_print("\nTxb card missing or not functional.");
    if (test_explain) explain_no_card();
    tick_remove();
    process_exit(txbtest_no_card);
  }
  card_model = card_index <= card_txb23_at_2d8 ? 2 : 1;
  console_print(card_model == 2 ? "TXB-2 (or TXB-3) card" : "TXB-1 card");
  console_print(" at address %X hex.", test_address_table[card_index]);
  report_card(card_model == 2 ? "TXB-2 (or TXB-3)" : "TXB-1", test_address_table[card_index],
              card_index);
  select_limits();

  first_pass();
  for (std::uint32_t done = 1; test_passes == 0 || done < test_passes; ++done) later_pass(done + 1);
  if (test_passes != 1) {
    pass_summary();
    failed_tests = tally.most_failed;
  }

  if (failed_tests != 0)
    console_print("\n\n*** %u tests FAILED ***\n", failed_tests);
  else
    console_print("\n\n*** All tests PASSED ***\n");
  if (test_explain) explain_measurement(explained);
  console_print("\n\nPress <ENTER> to continue...");
  console_read_char();
  tick_remove();
  process_exit(failed_tests);
}

namespace {

bool take_passes(const char* value, char* message, std::size_t size) {
  std::uint64_t n = 0;
  bool ok = *value != '\0';
  for (const char* s = value; ok && *s; ++s) {
    ok = *s >= '0' && *s <= '9';
    n = n * 10 + static_cast<std::uint64_t>(*s - '0');
    ok = ok && n <= UINT32_MAX;
  }
  if (!ok) {
    std::snprintf(message, size, "--passes '%.64s': expected a whole number from 0 to %lu "
                  "(0: until a break)", value, static_cast<unsigned long>(UINT32_MAX));
    return false;
  }
  test_passes = static_cast<std::uint32_t>(n);
  return true;
}

bool take_explain(const char*, char*, std::size_t) {
  test_explain = true;
  return true;
}

const ProgramOption timer_test_options[] = {
    {"--passes", "N", "run the four tests N times after one detection\n(0: until a break; default 1)",
     false, take_passes},
    {"--explain", nullptr, "say what the measurement shows about the card,\nor why no card was found",
     false, take_explain},
};

const char timer_test_usage[] =
    "Exit status: 0 to 4 failed tests (with --passes, the most in any one pass),\n"
    "5 no working card, 1 user break.\n";

}  // namespace

ProgramIdentity timer_test_identity(int argc, char** argv) {
  static char name[64];
  static char version_line[80];
  program_name_of(argc, argv, "txbtest", name, sizeof name);
  std::snprintf(version_line, sizeof version_line, "%s %s", name, version);
  return ProgramIdentity{name, version_line, timer_test_usage, timer_test_options,
                         sizeof timer_test_options / sizeof timer_test_options[0], version};
}
