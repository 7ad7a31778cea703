// txbtest end to end on the real clock: the host's timer and scheduler decide the
// figures, so these tests assert what the host cannot change: the shape of the run, the
// ways out, the tick given back.
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/types.h>

#include "tests/signal_table.h"
#include "tests/support.h"

namespace {

const char banner[] = "\n\nQuorvane TXB card Timer Test version 2.10, 01/26/88";
const char prompt[] = "\n\nPress <ENTER> to continue...";

// A run on the real clock. The host's scheduler decides its figures: a stall of some
// milliseconds in the one-tick check can hide the card (status 5) or fail a test. A
// window the host disturbed is measured again, so a wrong verdict needs a window still
// disturbed after five measurements, and the program must then say so: a verdict other
// than a healthy card's never comes without the note that it rests on a disturbed one.
RunResult real_run(const std::vector<std::string>& args, const std::string& input,
                   const char* interrupt_after) {
  std::vector<std::string> words = {"--clock", "real"};
  words.insert(words.end(), args.begin(), args.end());
  return run_program(txbtest_path(), words, input, interrupt_after);
}

bool host_noted(const RunResult& r) {
  return r.err.find("note: the host held this program off") != std::string::npos &&
         r.err.find(" still disturbed after ") != std::string::npos;
}

// A healthy card's run that did not reach `status`: the host's doing, which the note
// must own up to. Then the test has nothing more to check.
bool interfered(const RunResult& r, int status) {
  if (r.status == status) return false;
  EXPECT_TRUE(host_noted(r)) << "status " << r.status << " without the host's note: " << r.err;
  return true;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(TxbtestRealClock, ABreakAtThePromptEndsTheRunWithStatus1) {
  const RunResult r = real_run({}, "", prompt);
  if (r.status == 5 && interfered(r, 1)) return;  // no prompt: the card was missed
  EXPECT_EQ(r.status, 1);
  const std::string end = std::string(prompt) + "\n\nTest terminated by user.\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_EQ(r.err.find("still hooked"), std::string::npos) << r.err;
}

TEST(TxbtestRealClock, ABreakDuringTheMeasurementsEndsTheRunWithStatus1) {
  for (const char* after : {"\nInitializing ", "Test 2 - Elapsed counts"}) {
    SCOPED_TRACE(after);
    const RunResult r = real_run({}, "", after);
    if (r.status == 5 && interfered(r, 1)) continue;  // the card was missed before the break
    EXPECT_EQ(r.status, 1);
    const std::string end = "\n\nTest terminated by user.\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    // No summary and no prompt; unless this test's own reader was held off by a busy
    // host until the run (under real-time scheduling) had reached its prompt: then the
    // break came at the prompt.
    if (r.out.find("***") != std::string::npos) {
      EXPECT_NE(r.out.find(std::string(prompt) + end), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err.find("still hooked"), std::string::npos) << r.err;
  }
}

TEST(TxbtestRealClock, RunsAlikeOnTheRealClock) {
  const RunResult r = real_run({}, "\n", nullptr);
  // A healthy card passes, or the host owns up to the verdict; the run's shape is the same.
  EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
  if (interfered(r, 0) && r.status == 5) return;
  EXPECT_EQ(r.out.rfind(std::string(banner) + "\nInitializing TXB-2 (or TXB-3) card at address 238 hex.", 0), 0u);
  EXPECT_EQ(count(r.out, "- PASSES") + count(r.out, "- FAILS"), 4);
}

void pause_ms(int ms) {
  const timespec t{0, ms * 1000000L};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

// A SIGALRM from outside is not a tick. Stopped, sent SIGALRM, held stopped until the
// timer's own tick is due and continued, the program meets the two signals back to back
// (the case that once made a window wait for the 16-bit tick count to wrap, an hour at
// full load): it still ends, with its verdict. The pauses only let the host's timer
// fall due while the program is stopped; the figures are the host's.
TEST(TxbtestRealClock, AStraySigalrmWhileStoppedNeitherHangsNorChangesTheVerdict) {
  pid_t pid = -1;
  ChildSetup setup;
  setup.input = "\n";
  setup.on_start = [&pid](pid_t p) { pid = p; };
  setup.input_after = "\nInitializing ";  // the timer and its handler are set up
  setup.before_input = [&pid] {
    for (int i = 0; i < 12; ++i) {
      kill(pid, SIGSTOP);
      kill(pid, SIGALRM);
      pause_ms(70);  // more than a tick: the timer's own signal is pending too
      kill(pid, SIGCONT);
      pause_ms(20 + 13 * i % 60);  // into the program's windows at different moments
    }
  };
  const RunResult r = run_child(txbtest_path(), {"--clock", "real"}, setup);
  EXPECT_EQ(r.out.rfind(banner, 0), 0u) << r.out;
  if (interfered(r, 0)) return;
  EXPECT_EQ(count(r.out, "- PASSES"), 4) << r.out;
  EXPECT_NE(r.out.find(prompt), std::string::npos);
}

// The table's signals on the real clock, sent at the prompt: a break ends the run as on
// the virtual clock, with its report; SIGALRM from outside is no tick and no break, and
// ENTER ends the run with its own verdict. The host decides only the verdicts, which a
// break cannot change (they are on the screen before the prompt): the status is the
// break's, or the count of the tests the screen shows as failed. A run whose card the
// host hid never reaches the prompt; the host's note must own up to it.
class TxbtestRealClockSignalled : public ::testing::TestWithParam<OutsideSignal> {};

TEST_P(TxbtestRealClockSignalled, AtThePromptABreakEndsTheRunWithItsReportOrNothingHappens) {
  TempDir dir;
  const RunResult r =
      txbtest_signalled_at_prompt({"--clock", "real"}, GetParam().number, dir.path("r.json"));
  const nlohmann::json report = nlohmann::json::parse(read_file(dir.path("r.json")), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no report; status " << r.status << "\n" << r.err;
  if (r.out.find(prompt) == std::string::npos && interfered(r, 0)) return;
  EXPECT_EQ(report["status"], r.status);
  if (GetParam().effect == SignalEffect::user_break) {
    EXPECT_EQ(r.status, 1);
    const std::string end = std::string(prompt) + "\n\nTest terminated by user.\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    EXPECT_EQ(report["outcome"], "user break");
  } else {
    EXPECT_EQ(r.status, count(r.out, "- FAILS")) << r.out;
    EXPECT_EQ(r.out.find("Test terminated by user."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(prompt).size()), prompt);
    EXPECT_EQ(report["outcome"], r.status == 0 ? "passed" : "failed");
  }
  EXPECT_EQ(r.err.find("still hooked"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, TxbtestRealClockSignalled, testing::ValuesIn(outside_signals()),
                         [](const auto& info) { return signal_test_name(info.param); });

}  // namespace
