// The report of a run (--report FILE): what the program told the platform
// (platform/report.h), the run's configuration, and the JSON file written at exit
// (report.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/internal/outputs.h"
#include "platform/report.h"
#include "platform/sim.h"

inline constexpr int report_max_tests = 16;
inline constexpr int report_max_checks = 5;

// A pass as the report keeps it: its figures, and its windows' bins for at most two.
struct KeptWindow {
  std::uint16_t ticks, elapsed, measurements;
  int bins;  // the index into Report::bins, or -1
};
struct KeptPass {
  std::uint32_t number;
  std::uint16_t values[4];
  bool passed[4];
  bool disturbed;
  KeptWindow windows[2];
};
struct KeptCheck {
  ReportCheck check;
  char finding[24];
  int bins;  // index into Report::check_bins, or -1
};

struct ReportedTest {
  ReportTest test;
  char name[48];  // test.name points here
};

struct Report {
  SimConfig config;    // as the run was started
  bool card_told;      // the program said what it found
  bool card_found;     // ...a card, as below, rather than none
  char model[32];
  std::uint16_t address, index;
  ReportedTest tests[report_max_tests];
  int test_count;
  bool user_break;     // a user break was taken
  // Passes: the first report_passes_kept, then the latest report_passes_kept in a ring.
  KeptPass first_passes[report_passes_kept];
  KeptPass last_passes[report_passes_kept];
  std::uint32_t pass_count;   // passes reported
  std::uint16_t most_failed;  // the most tests one pass failed
  std::uint16_t bins[4][256];  // the bins of at most two passes' two windows
  int bins_used;
  KeptCheck checks[report_max_checks];
  int check_count;
  std::uint16_t check_bins[report_max_checks][256];
  char told_by[32];
  char started[24];
  bool basis_told;         // the program said whether the host could change its verdict
  bool host_could_change;  // ...and this is what it said
  char basis_why[160];     // ...what it found, where the host could not  // when the run started: the host's UTC wall-clock time, ISO 8601
  std::uint32_t windows;                 // measurement windows the program took
  std::uint32_t windows_measured_again;  // windows measured more than once
  std::uint32_t disturbed_windows;       // ...whose figures still came from a disturbed one
};

// Forgets the previous run and takes the time as the new one's start; the program's
// version stays.
void report_reset(Report* r, const SimConfig& config);
// The version the report gives: the one the program registers (ProgramIdentity::version),
// else the words of its --version line after its name, else that line's last word; cut
// to 31 bytes on a character boundary.
void report_set_version(const ProgramIdentity& program);
// A user break was taken (by the program's handler or the default).
void report_note_break(Report* r);
// What the program tells the platform (the functions of platform/report.h, each kept
// in `r`).
void report_note_card(Report* r, const char* model, std::uint16_t address, std::uint16_t index);
void report_note_no_card(Report* r);
void report_note_test(Report* r, const ReportTest& test);
void report_note_pass(Report* r, const ReportPass& pass);
void report_note_check(Report* r, const ReportCheck& check);
void report_note_told_by(Report* r, const char* how);
void report_note_verdict_basis(Report* r, bool host_could_change, const char* why);
void report_note_window(Report* r, std::uint16_t measurements, bool disturbed);

// Writes the report of `r` to `file`, naming `program`, with the host's figures `host` on
// the real clock: atomically (a temporary file in the target's directory,
// then a rename) for a regular file or one not yet there, else straight to its open
// descriptor (fd, standard output when to_stdout). `status` is the exit status;
// `run_status` the run's own, given in the report when it differs. False when the
// report could not be written whole; the failure stays on the file.
bool report_write(const Report* r, OutputFile* file, int status, int run_status,
                  const char* program, const SimHostFigures& host);
