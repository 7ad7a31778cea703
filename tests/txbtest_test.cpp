// txbtest end to end: the built program run as a technician runs it, its standard
// output compared with what the screen must show.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/signal_table.h"
#include "tests/support.h"

namespace {

// The expected screen texts. The prompt has no trailing newline because the cursor stays after it.
const char banner[] = "\n\nQuorvane TXB card Timer Test version 2.10, 01/26/88";
const char prompt[] = "\n\nPress <ENTER> to continue...";

// The default input of one line answers the final prompt so the run can end.
RunResult txbtest(const std::vector<std::string>& args, const std::string& input = "\n") {
  return run_program(txbtest_path(), args, input);
}

// The search resumes one character past each match, so overlapping matches are counted too. For
// example, "aa" occurs twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The default card is a TXB-2 at 238 hex. All of stdout is compared byte for byte, and stderr must
// stay empty.
TEST(Txbtest, DefaultRunShowsTheWholeTranscriptAndPasses) {
  const RunResult r = txbtest({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "\n"
            "\n"
            "Quorvane TXB card Timer Test version 2.10, 01/26/88\n"
            "Initializing TXB-2 (or TXB-3) card at address 238 hex.\n"
            "\n"
            "Test 1 - Bin filling\n"
            "       - 232 bins filled (limits 225 - 235), 20 avg per filled bin.\n"
            "       - PASSES\n"
            "\n"
            "Test 2 - Elapsed counts\n"
            "       - 231 counts elapsed (limits 228 - 232).\n"
            "       - PASSES\n"
            "\n"
            "Test 3 - Multiple pass bin filling\n"
            "       - 256 bins filled (must be 256), 56 avg per filled bin.\n"
            "       - PASSES\n"
            "\n"
            "Test 4 - Multiple pass elapsed counts\n"
            "       - 692 counts elapsed (limits 684 - 696).\n"
            "       - PASSES\n"
            "\n"
            "*** All tests PASSED ***\n"
            "\n"
            "\n"
            "Press <ENTER> to continue...");  // the cursor stays after the prompt
}

// Both specs must be reported as a TXB-1 and judged against the TXB-1 limits: 222–232, 225–229 and
// 675–687.
TEST(Txbtest, Txb1IsReportedWithItsOwnLimits) {
  for (const char* spec : {"txb1", "txb1,ppi=ready"}) {
    SCOPED_TRACE(spec);
    const RunResult r = txbtest({"--card", spec});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nInitializing TXB-1 card at address 238 hex.\n"), std::string::npos);
    EXPECT_NE(r.out.find("bins filled (limits 222 - 232)"), std::string::npos);
    EXPECT_NE(r.out.find("counts elapsed (limits 225 - 229)."), std::string::npos);
    EXPECT_NE(r.out.find("counts elapsed (limits 675 - 687)."), std::string::npos);
    EXPECT_NE(r.out.find("*** All tests PASSED ***"), std::string::npos);
  }
}

// Addresses given with or without 0x, in either case, are shown in upper-case hex with no prefix;
// for example "2b8" becomes "2B8 hex". The limits stay the TXB-2 ones.
TEST(Txbtest, EachCandidateAddressIsShownInHex) {
  const struct {
    const char* spec;
    const char* line;
  } cases[] = {
      {"txb2@238", "TXB-2 (or TXB-3) card at address 238 hex."},
      {"txb3@0x298", "TXB-2 (or TXB-3) card at address 298 hex."},
      {"txb2@2b8", "TXB-2 (or TXB-3) card at address 2B8 hex."},
      {"txb3@2D8", "TXB-2 (or TXB-3) card at address 2D8 hex."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const RunResult r = txbtest({"--card", c.spec});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("\nInitializing ") + c.line + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(limits 684 - 696)"), std::string::npos);
  }
}

// For each spec the output stops after "Initializing " with the missing-card line. No test line
// appears and the status is 5.
TEST(Txbtest, AMissingCardEndsWithStatus5AndRunsNoTest) {
  for (const char* spec : {"none", "txb2@300", "txb2,fault=stuck", "txb2,fault=bit7=0"}) {
    SCOPED_TRACE(spec);
    const RunResult r = txbtest({"--card", spec});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, std::string(banner) + "\nInitializing \nTxb card missing or not functional.");
    EXPECT_EQ(r.err, "");  // the tick was given back before the exit
  }
}

// The status equals the number of failures, and FAILS plus PASSES always total 4. For example,
// period=237 fails only test 2, at its upper limit 232, and period=236 also fails test 4 with 698.
// The FAILED summary must be followed directly by the prompt.
TEST(Txbtest, FailedTestsAreCountedInTheSummaryAndTheStatus) {
  const struct {
    const char* spec;
    int failed;
    const char* failing;  // a verdict line that must show
  } cases[] = {
      {"txb2,period=237", 1, "232 counts elapsed (limits 228 - 232).\n       - FAILS"},
      {"txb2,period=236", 2, "698 counts elapsed (limits 684 - 696).\n       - FAILS"},
      {"txb2,period=235", 3, "235 bins filled (limits 225 - 235), 20 avg per filled bin.\n"
                             "       - FAILS"},
      {"txb2,fault=busy", 3, "TXB-1 card at address 238 hex."},  // taken for a TXB-1
      {"txb2,fault=ready", 3, "TXB-1 card at address 238 hex."},  // ready at once: so is a TXB-1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const RunResult r = txbtest({"--card", c.spec});
    EXPECT_EQ(r.status, c.failed);
    EXPECT_NE(r.out.find(c.failing), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, "- FAILS"), c.failed);
    EXPECT_EQ(count(r.out, "- PASSES"), 4 - c.failed);
    EXPECT_NE(r.out.find("\n\n*** " + std::to_string(c.failed) + " tests FAILED ***\n" + prompt),
              std::string::npos);
  }
}

// Whatever stdin holds (nothing, an empty line, several lines, or text without a newline), the
// wait ends and the run exits 0 with the prompt as its last output.
TEST(Txbtest, TheWaitForEnterEndsAtEndOfInputOrOnALineTypedAhead) {
  for (const char* input : {"", "\n", "anything\nmore\n", "no newline"}) {
    SCOPED_TRACE(input);
    const RunResult r = txbtest({}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(prompt).size()), prompt);
  }
}

// Each exit path (pass, missing card, failures) is traced. The last line must name the exit
// status, the line before it must return vector 0x1C to the BIOS, and the vector must be hooked
// exactly once.
TEST(Txbtest, EveryWayOutGivesTheTickBackBeforeExiting) {
  const struct {
    const char* spec;
    const char* status;
  } cases[] = {{"txb2", "exit 0"}, {"none", "exit 5"}, {"txb2,period=235", "exit 3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    TempDir dir;
    const std::string path = dir.path("trace");
    const RunResult r = txbtest({"--card", c.spec, "--trace", path});
    std::string trace;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char buf[1 << 16];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) trace.append(buf, n);
      std::fclose(f);
    }
    std::remove(path.c_str());
    // The last two events: interrupt 1Ch back to the BIOS, then the exit.
    const std::size_t last = trace.rfind('\n', trace.size() - 2);
    const std::size_t before = trace.rfind('\n', last - 1);
    EXPECT_NE(trace.substr(before, last - before).find(" vector 0x1C bios"), std::string::npos);
    EXPECT_NE(trace.substr(last).find(c.status), std::string::npos);
    EXPECT_EQ(count(trace, " vector 0x1C hooked\n"), 1);
  }
}

// The prompt is given to run_program with no input. The run must still have printed its passing
// report, then end with the termination message and status 1, with no "still hooked" complaint on
// stderr.
TEST(Txbtest, ABreakAtThePromptEndsTheRunWithStatus1) {
  const RunResult r = run_program(txbtest_path(), {}, "", prompt);
  EXPECT_EQ(r.status, 1);
  const std::string end = std::string(prompt) + "\n\nTest terminated by user.\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_NE(r.out.find("*** All tests PASSED ***"), std::string::npos);
  EXPECT_EQ(r.err.find("still hooked"), std::string::npos) << r.err;
}

// Each signal of the table sent from outside while the run waits at its prompt, on the
// virtual clock: a break ends it as Ctrl-C does (the message, the report's outcome,
// status 1); SIGALRM is nothing, and ENTER ends the run as always.
class TxbtestSignalled : public ::testing::TestWithParam<OutsideSignal> {};

// The report is parsed without exceptions, so a missing or malformed file shows up as a non-object
// and stops the test. A break must give status 1 with outcome "user break". Any other signal
// leaves the run to finish at the prompt with status 0 and outcome "passed".
TEST_P(TxbtestSignalled, AtThePromptABreakEndsTheRunWithItsReportOrNothingHappens) {
  TempDir dir;
  const RunResult r = txbtest_signalled_at_prompt({}, GetParam().number, dir.path("r.json"));
  const nlohmann::json report = nlohmann::json::parse(read_file(dir.path("r.json")), nullptr, false);
  ASSERT_TRUE(report.is_object()) << "no report; status " << r.status << "\n" << r.err;
  EXPECT_NE(r.out.find("*** All tests PASSED ***"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  if (GetParam().effect == SignalEffect::user_break) {
    EXPECT_EQ(r.status, 1);
    const std::string end = std::string(prompt) + "\n\nTest terminated by user.\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    EXPECT_EQ(report["outcome"], "user break");
    EXPECT_EQ(report["status"], 1);
  } else {
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.out.size(), std::string(prompt).size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::string(prompt).size()), prompt);
    EXPECT_EQ(report["outcome"], "passed");
    EXPECT_EQ(report["status"], 0);
  }
}

// There is one instance per entry of outside_signals(), each named by signal_test_name.
INSTANTIATE_TEST_SUITE_P(Signals, TxbtestSignalled, testing::ValuesIn(outside_signals()),
                         [](const auto& info) { return signal_test_name(info.param); });

}  // namespace
