// The TXB card Timer Test: finds the card, measures its counter against the PC timer
// tick over one and three ticks, judges four tests against the limits of the model,
// prints the verdicts and a summary, waits for ENTER and exits with the number of
// failed tests (5 when no working card is found, 1 on a user break).
#pragma once

#include <cstdint>

#include "cardlib/measure.h"
#include "platform/pc.h"

// Lower and upper limit of test 1 (filled bins, one tick), test 2 (elapsed counts, one
// tick) and test 4 (elapsed counts, three ticks). A value passes when
// lower < value < upper.
struct TestLimits {
  std::uint16_t test1_lower, test1_upper;
  std::uint16_t test2_lower, test2_upper;
  std::uint16_t test4_lower, test4_upper;
};

extern std::uint16_t failed_tests;      // the exit status of a completed run
extern std::uint16_t card_model;        // 1 = TXB-1, 2 = TXB-2 or TXB-3
extern CounterHistogram test_histogram;  // the program's own measurement record
extern TestLimits test_limits;          // the limits in force, set by select_limits

// The base address printed for each card_index from card_txb23_at_238 to card_txb1_at_238.
extern const std::uint16_t test_address_table[5];

// The program's own options. --passes N: the four tests N times after one detection (0:
// until a break; 1, the default, is the run as it always was). --explain: what the
// measurement says about the card, after the summary (or after the missing-card
// message), before the prompt.
extern std::uint32_t test_passes;
extern bool test_explain;

// One pass of the four tests: the figures judged, their verdicts, the two windows
// measured (their elapsed counts as judged: the three-tick window's with 512 added) and
// whether a verdict rests on a window the host still disturbed.
struct PassFigures {
  std::uint32_t number;
  std::uint16_t values[4];
  bool passed[4];
  std::uint16_t failed;
  bool disturbed;
  std::uint16_t measurements[2];
  CounterHistogram windows[2];
};

// The program's identity for platform_start: its name as started, its version line, its
// exit statuses and its options.
ProgramIdentity timer_test_identity(int argc, char** argv);

// The program: banner, detection, the card report, the four tests, the summary, the
// wait for ENTER, then the exit. Never returns.
[[noreturn]] void timer_test_main();

// tick_install, then card_detect.
void test_initialize();

// The user-break handler: after several passes their summary so far, then a message,
// the tick service removed, status 1.
void on_user_break(int signal_number);

// Chooses test_limits from card_model.
void select_limits();

// Tests 1 and 2 from the one-tick pass in test_histogram: their lines on the screen (and
// each test's verdict told to the JSON report).
void report_single_pass();

// Tests 3 and 4 from the three-tick pass in test_histogram (512 added to elapsed): their
// lines on the screen (and each verdict told to the JSON report).
void report_multiple_pass();
