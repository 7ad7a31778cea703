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

// A measurement window as it was taken: how many times it was measured (1, or more
// where the host disturbed it and it was measured again), and whether the measurement
// its figures come from was still disturbed (then the verdict on it is in doubt). The
// report's host figures and the note at exit count them.
void report_window(std::uint16_t measurements, bool disturbed);
// The most measurements a window gets: the first and up to four more.
inline constexpr std::uint16_t window_measurements_max = 5;
