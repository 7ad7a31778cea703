// What the diagnostic says about a card beyond its verdicts: --explain (why no card was
// found, the counter's period, the bins, how the model was told), --passes (the tests
// again and again), and the same in the report, on the virtual clock.
#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/explain.h"
#include "tests/support.h"

namespace {

using nlohmann::json;

struct Explained {
  RunResult run;
  json report;
};

Explained explained(std::vector<std::string> args, const std::string& input = "\n") {
  TempDir dir;
  args.insert(args.end(), {"--explain", "--report", dir.path("r.json")});
  Explained e{run_program(txbtest_path(), args, input), json()};
  e.report = json::parse(read_file(dir.path("r.json")), nullptr, false);
  EXPECT_FALSE(e.report.is_discarded()) << e.run.err;
  return e;
}

// The line the explanation gives for the check at `base` ("238" or "238, after the mode
// word"), from ": " on.
std::string check_line(const std::string& screen, const std::string& base) {
  const std::string start = "\n  " + base + ": ";
  const std::size_t at = screen.find(start);
  if (at == std::string::npos) return "";
  const std::size_t end = screen.find('\n', at + 1);
  return screen.substr(at + start.size(), end == std::string::npos ? std::string::npos : end - at - start.size());
}

TEST(Explain, EachStuckCounterBitIsNamedWithItsValue) {
  for (int bit = 0; bit < 8; ++bit)
    for (int level = 0; level < 2; ++level) {
      const std::string fault = "bit" + std::to_string(bit) + "=" + std::to_string(level);
      SCOPED_TRACE(fault);
      const Explained e = explained({"--card", "txb2,fault=" + fault});
      EXPECT_EQ(e.run.status, 5);
      EXPECT_NE(e.run.out.find("\nTxb card missing or not functional.\n\nWhy no card was found:"),
                std::string::npos);
      EXPECT_EQ(check_line(e.run.out, "238"), "the counter runs, but counter bit " +
                                                  std::to_string(bit) + " never changes (stuck at " +
                                                  std::to_string(level) + ").");
      const json& check = e.report["checks"][0];
      EXPECT_EQ(check["base"], 0x238);
      EXPECT_EQ(check["finding"], "stuck bits");
      EXPECT_EQ(check[level ? "stuck_at_1" : "stuck_at_0"], json::array({bit}));
      EXPECT_EQ(check[level ? "stuck_at_0" : "stuck_at_1"], json::array());
    }
}

TEST(Explain, SaysWhatEachCandidateShowedWhenNoCardIsFound) {
  const std::string nothing =
      "nothing answers: every read gives FF (no card there, or the card's address switches are "
      "set to another address).";
  const struct {
    const char* card;
    std::string at_238;  // what the check at 238 (and the one after the mode word) saw
    const char* finding;
  } cases[] = {
      {"none", nothing, "nothing answers"},
      {"txb2@300", nothing, "nothing answers"},  // a card away from the candidates
      {"txb2,fault=stuck", "a card answers, but its counter stands", "counter stands"},
      {"txb2,period=500", "the counter runs at a rate no model has: 110 counts in one tick",
       "rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    const Explained e = explained({"--card", c.card});
    EXPECT_EQ(e.run.status, 5);
    EXPECT_EQ(check_line(e.run.out, "238").rfind(c.at_238, 0), 0u) << e.run.out;
    EXPECT_EQ(check_line(e.run.out, "238, after the mode word").rfind(c.at_238, 0), 0u);
    for (const char* base : {"298", "2B8", "2D8"}) EXPECT_EQ(check_line(e.run.out, base), nothing);
    ASSERT_EQ(e.report["checks"].size(), 5u);
    EXPECT_EQ(e.report["checks"][0]["finding"], c.finding);
    EXPECT_EQ(e.report["checks"][4]["after_mode_word"], true);
    EXPECT_EQ(e.report["checks"][4]["finding"], c.finding);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(e.report["checks"][i]["finding"], "nothing answers");
    EXPECT_EQ(e.report["checks"][0]["bins"].size(), 256u);
  }
}

TEST(Explain, SaysHowTheModelWasTold) {
  const struct {
    const char* card;
    const char* told_by;
    const char* says;
  } cases[] = {
      {"txb2", "ready after the base read", "read not ready until its base port was read"},
      {"txb2,fault=busy", "never ready", "that made it look like a TXB-1 at 238"},
      {"txb2@298,fault=busy", "not told apart", "a card found at 298 is taken for a TXB-2 or TXB-3"},
      {"txb1", "after the mode word", "a TXB-1 whose parallel port group was cold"},
      {"txb1,ppi=ready", "ready at once", "read ready at once, as a TXB-1 does"},
      {"txb2,fault=ready", "ready at once", "read ready at once, as a TXB-1 does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    const Explained e = explained({"--card", c.card});
    EXPECT_NE(e.run.out.find(c.says), std::string::npos) << e.run.out;
    EXPECT_EQ(e.report["card"]["told_by"], c.told_by);
    // Before the prompt, after the summary.
    EXPECT_LT(e.run.out.find("*** "), e.run.out.find(c.says));
    EXPECT_LT(e.run.out.find(c.says), e.run.out.find("Press <ENTER> to continue..."));
  }
}

// The period each window measured, to the window's resolution (a count is about 1.0 us
// over one tick and 0.35 us over three), against the card's own.
TEST(Explain, GivesTheCountersPeriodInEachWindow) {
  for (double period : {236.0, 237.0, 240.0, 250.0}) {
    SCOPED_TRACE(period);
    char spec[40];
    std::snprintf(spec, sizeof spec, "txb2,period=%g", period);
    const Explained e = explained({"--card", spec});
    std::smatch m;
    const std::regex line(R"(\nTests (1 and 2, one|3 and 4, three) ticks?: (\d+) counts elapsed, a period of ([0-9.]+) us, ([+-][0-9.]+)% from the 238 us of a TXB-2 or TXB-3; test (2|4) passes periods of ([0-9.]+) to ([0-9.]+) us\.)");
    int windows = 0;
    for (auto i = std::sregex_iterator(e.run.out.begin(), e.run.out.end(), line); i != std::sregex_iterator(); ++i) {
      const auto& w = *i;
      const bool one = w[1] == "1 and 2, one";
      const double measured = std::stod(w[3]);
      EXPECT_NEAR(measured, period, one ? 1.1 : 0.4) << w[0];
      EXPECT_NEAR(std::stod(w[4]), (measured / 238 - 1) * 100, 0.06) << w[0];
      EXPECT_EQ(w[6], one ? "237.8" : "237.1");
      EXPECT_EQ(w[7], one ? "239.8" : "240.5");
      ++windows;
    }
    EXPECT_EQ(windows, 2) << e.run.out;
    // The report's windows hold the same periods.
    const json& pass = e.report["passes"][0];
    EXPECT_NEAR(pass["windows"][0]["period_us"].get<double>(), period, 1.1);
    EXPECT_NEAR(pass["windows"][1]["period_us"].get<double>(), period, 0.4);
  }
}

TEST(Explain, MapsTheBinsAndNamesTheEmptyOnes) {
  const Explained e = explained({});
  const std::string heading = "\n\nBins of the one-tick window (# filled, . empty):";
  const std::size_t map = e.run.out.find(heading);
  ASSERT_NE(map, std::string::npos);
  // 16 rows of 16, then the empty bins as ranges; the report's bins agree.
  const json& bins = e.report["passes"][0]["windows"][0]["bins"];
  ASSERT_EQ(bins.size(), 256u);
  std::string rows, empty;
  for (int row = 0; row < 16; ++row) {
    char label[8];
    std::snprintf(label, sizeof label, "\n  %3d ", row * 16);
    rows += label;
    for (int v = row * 16; v < row * 16 + 16; ++v) rows += bins[v].get<int>() ? '#' : '.';
  }
  EXPECT_EQ(e.run.out.substr(map + heading.size(), rows.size()), rows);
  for (int v = 0; v < 256; ++v) {
    if (bins[v].get<int>()) continue;
    int last = v;
    while (last < 255 && !bins[last + 1].get<int>()) ++last;
    empty += (empty.empty() ? "" : ", ") + std::to_string(v) + (last > v ? "-" + std::to_string(last) : "");
    v = last;
  }
  EXPECT_NE(e.run.out.find("\nEmpty bins: " + empty + "."), std::string::npos) << empty;
  EXPECT_NE(e.run.out.find("\n\nBins of the three-tick window"), std::string::npos);
  EXPECT_NE(e.run.out.find("\nEmpty bins: none."), std::string::npos);
}

// A window's bins for the finding: `values` read five times each, `elapsed` counts.
CardCheck check_of(const std::vector<unsigned>& values, std::uint16_t elapsed) {
  CardCheck c{};
  c.base = 0x238;
  c.ready_after_reset = true;
  c.score = 1;  // not a counter that runs as a card's
  for (unsigned v : values) c.histogram.bins[v] = 5;
  c.histogram.filled = static_cast<std::uint16_t>(values.size());
  c.histogram.total = static_cast<std::uint16_t>(5 * values.size());
  c.histogram.average = 5;
  c.histogram.elapsed = elapsed;
  return c;
}

// first, first + step, ... : `n` values (modulo 256).
std::vector<unsigned> run_of(unsigned first, unsigned n, unsigned step = 1) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < n; ++i) v.push_back((first + i * step) & 0xFF);
  return v;
}

// Even values whose bits 1 to 7 each still change: the first `n` of those whose half is
// not 3 modulo 4 (96 in all), so that bit 0 alone never changes.
std::vector<unsigned> even_values(unsigned n) {
  std::vector<unsigned> v;
  for (unsigned x = 0; x < 256 && v.size() < n; x += 2)
    if ((x / 2) % 4 != 3) v.push_back(x);
  return v;
}

// Where a rate ends and stuck bits begin: with k bits that never change the others can
// show 256 >> k values, and three quarters of those make the bits stuck; one run of
// values whose count agrees with the elapsed one to within two is a slow counter.
TEST(Explain, TheBoundaryBetweenARateAndStuckBits) {
  const struct {
    const char* what;
    CardCheck check;
    const char* finding;
    std::uint8_t stuck_low, stuck_high;
  } cases[] = {
      {"bit 0 never set in 96 values: three quarters of 128", check_of(even_values(96), 30),
       "stuck bits", 0x01, 0x00},
      {"bit 0 never set in 95 values", check_of(even_values(95), 30), "rate", 0, 0},
      {"bits 0 and 1 never set in 48 values: three quarters of 64",
       check_of(run_of(0, 48, 4), 30), "stuck bits", 0x03, 0x00},
      {"bits 0 and 1 never set in 47 values", check_of(run_of(4, 47, 4), 30), "rate", 0, 0},
      {"bit 7 always set in 96 values", check_of(run_of(0x80 + 16, 96), 20), "stuck bits", 0x00,
       0x80},
      {"bit 7 always set in 95 values", check_of(run_of(0x80 + 16, 95), 20), "rate", 0, 0},
      // One run of 128 values, 0 to 127, bit 7 never set: a slow counter that never got
      // that far when its elapsed count agrees, to within two, with its 127 steps.
      {"one run, elapsed 2 over its steps", check_of(run_of(0, 128), 129), "rate", 0, 0},
      {"one run, elapsed 3 over", check_of(run_of(0, 128), 130), "stuck bits", 0x80, 0x00},
      {"one run, elapsed 2 under", check_of(run_of(0, 128), 125), "rate", 0, 0},
      {"one run, elapsed 3 under", check_of(run_of(0, 128), 124), "stuck bits", 0x80, 0x00},
      {"one run across 255 to 0, elapsed as its steps", check_of(run_of(0xC0, 128), 127), "rate",
       0, 0},
      {"two runs (0 to 59, 61 to 127), elapsed as their steps", check_of([] {
         std::vector<unsigned> v = run_of(0, 60);
         for (unsigned x : run_of(61, 67)) v.push_back(x);
         return v;
       }(), 126),
       "stuck bits", 0x80, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CheckFinding f = check_finding(c.check);
    EXPECT_STREQ(finding_word(f.finding), c.finding);
    EXPECT_EQ(f.stuck_low, c.stuck_low);
    EXPECT_EQ(f.stuck_high, c.stuck_high);
  }
}

TEST(Passes, RunTheTestsAgainAndSummarizeEveryPass) {
  const struct {
    const char* card;
    unsigned status;  // the most tests one pass failed
  } cases[] = {{"txb2", 0}, {"txb2,period=237", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    TempDir dir;
    const RunResult r = run_program(txbtest_path(), {"--card", c.card, "--passes", "3", "--report", dir.path("r")}, "\n");
    EXPECT_EQ(r.status, static_cast<int>(c.status));
    // The first pass as a one-pass run shows it, then a line for passes 2 and 3.
    const RunResult one = run_program(txbtest_path(), {"--card", c.card}, "\n");
    const std::string first = one.out.substr(0, one.out.find("\n\n*** "));
    EXPECT_EQ(r.out.rfind(first, 0), 0u);
    const json report = json::parse(read_file(dir.path("r")));
    ASSERT_EQ(report["passes"].size(), 3u);
    unsigned most = 0;
    for (int n = 0; n < 3; ++n) {
      const json& p = report["passes"][n];
      EXPECT_EQ(p["number"], n + 1);
      most = std::max(most, p["failed"].get<unsigned>());
      if (n == 0) continue;
      char line[160];
      std::snprintf(line, sizeof line, "\nPass %d - %d bins, %d counts, %d bins, %d counts: ", n + 1,
                    p["values"][0].get<int>(), p["values"][1].get<int>(), p["values"][2].get<int>(),
                    p["values"][3].get<int>());
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_EQ(most, c.status);
    EXPECT_EQ(report["failed"], c.status);
    EXPECT_EQ(report["tests"].size(), 4u);  // the first pass
    EXPECT_NE(r.out.find("\n\nSummary of 3 passes:\nTest 1 - failed in "), std::string::npos);
    EXPECT_NE(r.out.find(c.status ? "\n\n*** " + std::to_string(c.status) + " tests FAILED ***\n"
                                  : std::string("\n\n*** All tests PASSED ***\n")),
              std::string::npos);
    // Bins go with the first pass (and the first failing one) only.
    EXPECT_TRUE(report["passes"][0]["windows"][0].contains("bins"));
    EXPECT_FALSE(report["passes"][2]["windows"][0].contains("bins") &&
                 report["passes"][1]["windows"][0].contains("bins"));
  }
}

// "1", "2 and 4", "1, 2 and 4": the tests a pass failed, as a sentence lists them.
std::string listed(const std::vector<int>& tests) {
  std::string out;
  for (std::size_t i = 0; i < tests.size(); ++i)
    out += (i == 0 ? "" : i + 1 == tests.size() ? " and " : ", ") + std::to_string(tests[i]);
  return out;
}

// Every later pass's line whole, and every line of the summary, from the passes the
// report holds: a card whose passes all pass, one that fails a test in some passes and
// not others, one that fails two tests and one that fails three.
TEST(Passes, EachLaterPasssLineAndTheSummaryAgreeWholeWithTheReport) {
  const struct {
    const char* card;
    const char* seen;  // a verdict some later pass shows, so that the table keeps its kinds
  } cases[] = {{"txb2,period=240", ": PASSES\n"},
               {"txb2,period=237", ": test 2 FAILS\n"},
               {"txb2,period=236", ": tests 2 and 4 FAIL\n"},
               {"txb2,period=250", ": tests 1, 2 and 4 FAIL\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.card);
    TempDir dir;
    const RunResult r = run_program(txbtest_path(), {"--card", c.card, "--passes", "4", "--report", dir.path("r")}, "\n");
    EXPECT_NE(r.out.find(c.seen), std::string::npos) << r.out;
    const json report = json::parse(read_file(dir.path("r")));
    const json& passes = report["passes"];
    ASSERT_EQ(passes.size(), 4u);
    std::string lines;
    unsigned failed_in[4] = {}, lowest[4], highest[4];
    for (std::size_t n = 0; n < passes.size(); ++n) {
      const json& p = passes[n];
      std::vector<int> failed;
      for (int t = 0; t < 4; ++t) {
        const unsigned v = p["values"][t].get<unsigned>();
        if (!p["passed"][t].get<bool>()) failed.push_back(t + 1), ++failed_in[t];
        lowest[t] = n ? std::min(lowest[t], v) : v;
        highest[t] = n ? std::max(highest[t], v) : v;
      }
      EXPECT_EQ(p["failed"], failed.size());
      if (n == 0) continue;
      lines += (n == 1 ? "\n\n" : "\n") + std::string("Pass ") + std::to_string(n + 1) + " - " +
               p["values"][0].dump() + " bins, " + p["values"][1].dump() + " counts, " +
               p["values"][2].dump() + " bins, " + p["values"][3].dump() + " counts: " +
               (failed.empty() ? "PASSES"
                : failed.size() == 1 ? "test " + listed(failed) + " FAILS"
                                     : "tests " + listed(failed) + " FAIL");
    }
    lines += "\n\nSummary of 4 passes:";
    for (int t = 0; t < 4; ++t) {
      const json& test = report["tests"][t];  // the limits, as the first pass judged them
      lines += "\nTest " + std::to_string(t + 1) + " - failed in " + std::to_string(failed_in[t]) +
               " of 4, lowest " + std::to_string(lowest[t]) + ", highest " +
               std::to_string(highest[t]) + " (" +
               (t == 2 ? "must be " + test["lower"].dump()
                       : "limits " + test["lower"].dump() + " - " + test["upper"].dump()) +
               ")";
    }
    lines += "\n\n*** ";
    EXPECT_NE(r.out.find(lines), std::string::npos) << "expected:" << lines << "\nscreen:" << r.out;
  }
}

TEST(Passes, ALongRunKeepsTheFirstAndLastThousandInTheReport) {
  TempDir dir;
  const RunResult r = run_program(txbtest_path(), {"--passes", "2003", "--report", dir.path("r")}, "\n");
  EXPECT_EQ(r.status, 0);
  const json report = json::parse(read_file(dir.path("r")));
  ASSERT_EQ(report["passes"].size(), 2000u);
  EXPECT_EQ(report["passes"][999]["number"], 1000);
  EXPECT_EQ(report["passes"][1000]["number"], 1004);
  EXPECT_EQ(report["passes"][1999]["number"], 2003);
  EXPECT_EQ(report["passes_left_out"], 3);
}

TEST(Passes, ZeroRunsUntilABreakThatKeepsThePassesSoFar) {
  TempDir dir;
  const RunResult r = run_program(txbtest_path(), {"--passes", "0", "--report", dir.path("r")}, "", "\nPass 5 - ");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n\nSummary of "), std::string::npos);
  const std::string end = "\n\nTest terminated by user.\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  const json report = json::parse(read_file(dir.path("r")));
  EXPECT_EQ(report["outcome"], "user break");
  EXPECT_GE(report["passes"].size(), 5u);
}

TEST(Passes, ABadCountIsABadCommandLine) {
  for (const char* n : {"-1", "x", "", "4294967296", "1.5"}) {
    SCOPED_TRACE(n);
    const RunResult r = run_program(txbtest_path(), {"--passes", n});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--passes"), std::string::npos) << r.err;
  }
}

}  // namespace
