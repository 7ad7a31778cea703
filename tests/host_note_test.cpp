// The note at exit on what the host did to a run, as a function of what the run found,
// the host's figures and the outcome: it blames the host only for a verdict that a
// disturbance of timing could have given, names the PC under test as "this PC" on the
// host bus, never speaks of a FAIL after a break, and counts in words that agree.
// The runs are on the virtual clock, where the host disturbs nothing; the figures are
// given to the note as a disturbed host would have left them.
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/diagnostic.h"
#include "platform/internal/exit.h"
#include "platform/internal/machine.h"
#include "platform/internal/process.h"
#include "tests/support.h"

namespace {

// Some of everything, as on a busy host.
const SimHostFigures busy{2, 450000, 3, 712000, 1, 97000};  // late ticks, stalls, skews

std::string note_of(const Report& r, const SimHostFigures& f, int status) {
  char text[800];
  host_note_text(r, f, status, text, sizeof text);
  return text;
}

// Runs the diagnostic in-process on `card` and gives its exit status; the run's report
// stays in machine.report.
int run_on(const SimCardConfig& card) {
  boot(config_with({card}));
  static char console[1 << 16];
  sim_console_capture(console, sizeof console);
  sim_console_input("\n");
  return exit_status_of([] { timer_test_main(); });
}

SimCardConfig with(SimCardConfig c, void (*change)(SimCardConfig&)) {
  change(c);
  return c;
}

struct Case {
  const char* name;
  SimCardConfig card;
  int status;
  const char* conclusion;  // how the note ends
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostNote : public testing::TestWithParam<Case> {};

TEST_P(HostNote, WeighsTheVerdictByWhatTheRunFound) {
  const Case& c = GetParam();
  ASSERT_EQ(run_on(c.card), c.status);
  const std::string note = note_of(machine.report, busy, c.status);
  const std::string end = c.conclusion;
  ASSERT_GE(note.size(), end.size()) << note;
  EXPECT_EQ(note.substr(note.size() - end.size()), end) << note;
}

const SimCardConfig txb2 = sim_card_default(SimModel::txb2);

INSTANTIATE_TEST_SUITE_P(
    Findings, HostNote,
    testing::Values(
        Case{"NoCard", with(txb2, [](SimCardConfig& c) { c.base = 0x300; }), 5,
             "; every verdict rests on an undisturbed measurement"},
        Case{"Healthy", txb2, 0, "; every verdict rests on an undisturbed measurement"},
        Case{"RateFault", with(txb2, [](SimCardConfig& c) { c.period_ns = 236000; }), 2,
             "; every verdict rests on an undisturbed measurement"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The same runs, with windows that stayed disturbed: the doubt is worded by the finding.
struct DoubtCase {
  const char* name;
  SimCardConfig card;
  int status;
  const char* doubt;
};

void PrintTo(const DoubtCase& c, std::ostream* os) { *os << c.name; }

class HostNoteDoubt : public testing::TestWithParam<DoubtCase> {};

TEST_P(HostNoteDoubt, BlamesTheHostOnlyWhereADisturbanceCouldHaveDoneIt) {
  const DoubtCase& c = GetParam();
  ASSERT_EQ(run_on(c.card), c.status);
  static Report r;
  r = machine.report;
  r.windows_measured_again = 2;
  r.disturbed_windows = 1;
  const std::string note = note_of(r, busy, c.status);
  const std::string end = std::string("2 measurement windows were measured again, 1 of them still "
                                      "disturbed after 5 measurements: ") + c.doubt;
  ASSERT_GE(note.size(), end.size()) << note;
  EXPECT_EQ(note.substr(note.size() - end.size()), end) << note;
}

INSTANTIATE_TEST_SUITE_P(
    Findings, HostNoteDoubt,
    testing::Values(
        DoubtCase{"NothingAnswers", with(txb2, [](SimCardConfig& c) { c.base = 0x300; }), 5,
                  "the verdict stands all the same: every read at the four addresses gave FF, "
                  "which no disturbance of timing causes"},
        DoubtCase{"StandingCounter", with(txb2, [](SimCardConfig& c) { c.stuck = true; }), 5,
                  "the verdict stands all the same: at every address nothing answered or the "
                  "counter stood still, which no disturbance of timing causes"},
        DoubtCase{"StuckBit", with(txb2, [](SimCardConfig& c) { c.bits_low = 0x80; }), 5,
                  "the verdict stands all the same: at every address nothing answered or a "
                  "counter bit never changed, which no disturbance of timing causes"},
        DoubtCase{"SlowCounterNotFound", with(txb2, [](SimCardConfig& c) { c.period_ns = 300000; }), 5,
                  "the missing card may be the host's doing, not the card's"},
        DoubtCase{"FailedTests", with(txb2, [](SimCardConfig& c) { c.period_ns = 236000; }), 2,
                  "a FAIL may be the host's, not the card's"},
        DoubtCase{"Passed", txb2, 0, "the figures may be the host's, not the card's"}),
    [](const testing::TestParamInfo<DoubtCase>& info) { return std::string(info.param.name); });

TEST(HostNoteWords, AfterABreakItSpeaksOfTheFiguresSoFarNeverOfAFail) {
  ASSERT_EQ(run_on(sim_card_default(SimModel::txb2)), 0);
  static Report r;
  r = machine.report;
  r.user_break = true;
  r.windows_measured_again = 1;
  r.disturbed_windows = 1;
  const std::string note = note_of(r, busy, 1);
  EXPECT_EQ(note.find("FAIL"), std::string::npos) << note;
  EXPECT_NE(note.find("1 measurement window was measured again and was still disturbed after 5 "
                      "measurements: the figures measured before the break may be the host's, "
                      "not the card's"),
            std::string::npos)
      << note;
}

TEST(HostNoteWords, OnTheHostBusTheHostIsThisPc) {
  ASSERT_EQ(run_on(sim_card_default(SimModel::txb2)), 0);
  static Report r;
  r = machine.report;
  r.config.bus = SimBus::host;
  r.disturbed_windows = r.windows_measured_again = 1;
  const std::string note = note_of(r, busy, 0);
  EXPECT_EQ(note.rfind("note: this PC held this program off 3 times", 0), 0u) << note;
  EXPECT_NE(note.find("the figures may be this PC's, not the card's"), std::string::npos) << note;
  EXPECT_EQ(note.find("the host"), std::string::npos) << note;
}

TEST(HostNoteWords, CountsOfOneAreSingular) {
  ASSERT_EQ(run_on(sim_card_default(SimModel::txb2)), 0);
  const std::string note = note_of(machine.report, SimHostFigures{1, 400000, 1, 300000, 1, 80000}, 0);
  EXPECT_EQ(note.rfind("note: the host held this program off 1 time (worst 0.300 ms), delivered 1 "
                       "timer tick late (worst 0.400 ms) and skewed 1 measurement window (worst "
                       "0.080 ms); ",
                       0),
            0u)
      << note;
  EXPECT_EQ(note_of(machine.report, SimHostFigures{}, 0), "");  // nothing happened: no note
}

TEST(HostNoteWords, AProgramThatTellsNothingKeepsTheGeneralDoubt) {
  ASSERT_EQ(run_on(sim_card_default(SimModel::txb2)), 0);
  static Report r;
  r = machine.report;
  r.windows = 0;
  EXPECT_EQ(note_of(r, busy, 5).substr(note_of(r, busy, 5).rfind("; ") + 2),
            "the missing card may be the host's doing, not the card's");
}

struct WrapCase {
  const char* text;
  int width;
  const char* wrapped;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << '"' << c.text << "\" at " << c.width; }

class WrapWords : public testing::TestWithParam<WrapCase> {};

TEST_P(WrapWords, BreaksBetweenWordsNeverInsideOne) {
  char out[256];
  wrap_words(GetParam().text, GetParam().width, out, sizeof out);
  EXPECT_STREQ(out, GetParam().wrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapWords,
    testing::Values(WrapCase{"one two three", 80, "one two three"},
                    WrapCase{"one two three", 7, "one two\nthree"},  // exactly the width fits
                    WrapCase{"one two three", 6, "one\ntwo\nthree"},
                    WrapCase{"delivered late", 5, "delivered\nlate"},  // a long word keeps its line
                    WrapCase{"a  b", 80, "a b"}, WrapCase{"", 10, ""}),
    [](const testing::TestParamInfo<WrapCase>& info) { return "Case" + std::to_string(info.index); });

TEST(WrapWordsSize, ACutLineStaysTerminated) {
  char out[8];
  std::memset(out, 'x', sizeof out);
  wrap_words("delivered 0 timer ticks late", 80, out, sizeof out);
  EXPECT_STREQ(out, "deliver");
}

}  // namespace
