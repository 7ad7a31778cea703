// The report of a run (--report FILE): what a program tells the platform about its
// run, so that scripts and CI read the outcome from a JSON file instead of the screen.
//
// The platform knows the rest itself (the program, the machine, a user break, the exit
// status) and writes the report at the exit of every run that started: see
// docs/library.md for its schema. Without --report these calls only keep a few fields.
#pragma once

#include <cstdint>

// The card the program found: its model as the program shows it ("TXB-2 (or TXB-3)"),
// its base address and the detection outcome (card_index).
void report_card(const char* model, std::uint16_t address, std::uint16_t index);
// No working card was found: the report's card is null and its outcome "no card".
void report_no_card();

// A test as it is judged, in the order the program runs them.
struct ReportTest {
  std::uint16_t number;
  const char* name;  // as printed ("Bin filling")
  std::uint16_t value;
  std::uint16_t lower, upper;  // the limits as printed
  bool has_average;            // the average per filled bin goes with the value
  std::uint16_t average;
  bool passed;
};
// Keeps the first 16 tests of a run; later ones are not reported.
void report_test(const ReportTest& test);

// One pass of a program that runs its tests several times (txbtest --passes), with its
// two measurement windows. `tests` stays the first pass's; the report's `passes` holds
// every pass, or the first and the last report_passes_kept of a long run with the count
// of those left out, and its `failed` is the most tests any one pass failed.
struct ReportWindow {
  std::uint16_t ticks;         // its length
  std::uint16_t elapsed;       // its elapsed count as the test judged it
  std::uint16_t measurements;  // more than 1: the host disturbed it and it was measured again
  const std::uint16_t* bins;   // its 256 bins, or null to leave them out of the report
};
struct ReportPass {
  std::uint32_t number;  // from 1
  std::uint16_t values[4];
  bool passed[4];
  bool disturbed;  // a verdict of this pass rests on a window still disturbed
  ReportWindow windows[2];
};
inline constexpr std::uint32_t report_passes_kept = 1000;
// Keeps the bins of at most two passes (give them for the first and the first failing).
void report_pass(const ReportPass& pass);

// One check of the search for the card, as the program explains it: `finding` is its
// word for what the check saw ("nothing answers", "counter stands", "stuck bits", "rate",
// "counter runs"), stuck_low and stuck_high the counter bits read stuck at 0 and at 1.
struct ReportCheck {
  std::uint16_t base;
  bool after_mode_word;
  bool ready_after_reset;
  std::uint16_t score;
  std::uint16_t measurements;
  std::uint16_t filled, elapsed;
  const char* finding;
  std::uint8_t stuck_low, stuck_high;
  const std::uint16_t* bins;  // its 256 bins, or null
};
// Keeps the first five.
void report_check(const ReportCheck& check);
// How the model of the card found was told ("ready at once", "ready after the base read",
// "never ready", "after the mode word").
void report_told_by(const char* how);

// Whether a disturbance of the host's timing could have given the run's verdict, as the
// program judges from what it found. A disturbance moves a window's figures (the bins
// filled, the counts elapsed); it cannot make every port read FF, stand a counter still
// in every window, or hold a counter bit that never changes. When it could not, `why`
// says what was found ("every read at the four addresses gave FF"), and the note at exit
// says that the verdict stands however the host disturbed the run. A program that never
// calls it gets the note's general doubt.
void report_verdict_basis(bool host_could_change, const char* why);

// A measurement window as it was taken: how many times it was measured (1, or more
// where the host disturbed it and it was measured again), and whether the measurement
// its figures come from was still disturbed (then the verdict on it is in doubt). The
// report's host figures and the note at exit count them.
void report_window(std::uint16_t measurements, bool disturbed);
// The most measurements a window gets: the first and up to four more.
inline constexpr std::uint16_t window_measurements_max = 5;
