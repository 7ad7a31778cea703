// The platform's side of a program's command line and exit, seen from outside as a
// user sees it: txbtest run as a subprocess.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/txbtest_status.h"
#include "tests/support.h"

namespace {

TEST(Program, BadCommandLineExits64WithOneLineNamingTheWord) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cards"}, {"stray"}, {"--card", "txb9"}, {"--card", "txb2,fault=bit9=1"},
      {"--clock", "slow"}, {"--seed", "x"}, {"--card"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const RunResult r = run_program(txbtest_path(), args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(args.back()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
  }
}

TEST(Program, HelpAndVersion) {
  RunResult r = run_program(txbtest_path(), {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: txbtest", 0), 0u) << r.out;
  for (const char* word : {"--card", "--clock", "--seed", "--trace", "period=", "fault=stuck",
                           "fault=busy", "fault=ready", "fault=bitN", "glitch=", "ppi="})
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  // Where to read more: the manual, and the guide to a card in this PC.
  EXPECT_NE(r.out.find("See txbtest(1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("host.md"), std::string::npos) << r.out;
  r = run_program(txbtest_path(), {"--version"});
  EXPECT_EQ(r.status, 0);
  // The platform's line names both buses, not the simulated PC alone.
  EXPECT_EQ(r.out, "txbtest 2.10\nTXB card support library, for a simulated PC or this PC's "
                   "own I/O ports\n");
}

// The statuses --help gives, as the program and the platform end with them: txbtest's own
// and the platform's, and those the two-argument platform_start gives the Timer Test.
TEST(Program, HelpGivesEachExitStatusAsItsNameHasIt) {
  const struct {
    int status;
    const char* words;
  } statuses[] = {{txbtest_no_card, "no working card"},
                  {txbtest_user_break, "user break"},
                  {exit_bad_command_line, "bad command line"},
                  {exit_unavailable, "no port access on this machine"},
                  {exit_cannot_create, "an output file cannot be written"},
                  {exit_output_failed, "an output failed during the run"},
                  {exit_no_permission, "no permission for port access"},
                  {exit_fatal, "fatal error"}};
  for (const std::string& program : {txbtest_path(), fatal_probe_path()}) {
    SCOPED_TRACE(program);
    const RunResult r = run_program(program, {"--help"});
    ASSERT_EQ(r.status, 0);
    std::string help = r.out;  // a status and its words may be on two lines
    for (char& c : help)
      if (c == '\n') c = ' ';
    for (const auto& c : statuses)
      EXPECT_NE(help.find(" " + std::to_string(c.status) + " " + c.words), std::string::npos)
          << c.words << "\n" << r.out;
    EXPECT_NE(help.find("Exit status: 0 to " + std::to_string(txbtest_most_failed) +
                        " failed tests"),
              std::string::npos)
        << r.out;
  }
}

// Every line of --help fits a terminal of 80 columns with the cursor after it: 79 at
// most, in txbtest and in other programs on the platform, whose help adds their own
// options and statuses.
TEST(Program, NoLineOfTheHelpIsWiderThan79Columns) {
  for (const std::string& program : {txbtest_path(), timing_demo_path(), fatal_probe_path()}) {
    SCOPED_TRACE(program);
    const RunResult r = run_program(program, {"--help"});
    ASSERT_EQ(r.status, 0);
    ASSERT_FALSE(r.out.empty());
    ASSERT_EQ(r.out.back(), '\n');
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = r.out.substr(start, end - start);
      EXPECT_LE(line.size(), 79u) << line.size() << " columns: " << line;
      EXPECT_EQ(line.find('\t'), std::string::npos) << line;  // a tab's width is the terminal's
    }
  }
}

// The first word of a line of the form "txbtest (VERSION) ...", the changelog's first
// entry, without an epoch or a Debian revision.
std::string changelog_version(const std::string& line) {
  const std::size_t open = line.find('('), close = line.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::string v = line.substr(open + 1, close - open - 1);
  if (const std::size_t colon = v.find(':'); colon != std::string::npos) v.erase(0, colon + 1);
  if (const std::size_t dash = v.rfind('-'); dash != std::string::npos) v.erase(dash);
  return v;
}

// The build's version is the one every place gives: --version's first line, the banner,
// the two-argument platform_start's version line, the package's changelog.
TEST(Program, EveryPlaceGivesTheBuildsVersion) {
  const std::string version = TXB_PROJECT_VERSION;
  RunResult r = run_program(txbtest_path(), {"--version"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "txbtest " + version);
  r = run_program(fatal_probe_path(), {"--version"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "fatal_probe " + version);
  r = run_program(txbtest_path(), {}, "\n");
  EXPECT_EQ(r.out.find("\n\nQuorvane TXB card Timer Test version " + version + ", "), 0u)
      << r.out;
  std::ifstream changelog(TXB_SOURCE_DIR "/debian/changelog");
  std::string first;
  ASSERT_TRUE(std::getline(changelog, first));
  EXPECT_EQ(first.rfind("txbtest (", 0), 0u) << first;
  EXPECT_EQ(changelog_version(first), version) << first;
}

TEST(Program, AnotherProgramOnThePlatformHasItsOwnNameVersionAndStatuses) {
  RunResult r = run_program(timing_demo_path(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "timing_demo 2.10");
  r = run_program(timing_demo_path(), {"--help"});
  EXPECT_EQ(r.out.rfind("Usage: timing_demo", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("failed tests"), std::string::npos) << r.out;
  r = run_program(timing_demo_path(), {"--bogus"});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.err.rfind("timing_demo: ", 0), 0u) << r.err;
}

// --bus host where the program may not have the ports: as a user without privileges
// (root's run is dropped to one, so that the test never touches this PC's ports), the
// refusal is 69 where the kernel gives no port access (as here) and 77 where it does but
// the user may not; one line on standard error, nothing on standard output.
TEST(Program, TheHostBusIsRefusedWhereThePortsCannotBeHad) {
  std::vector<std::string> args = {"--bus", "host", "--trace", "/dev/null"};
  std::string program = txbtest_path();
  if (geteuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  const RunResult r = run_program(program, args);
  EXPECT_TRUE(r.status == 69 || r.status == 77) << r.status << " " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(r.status == 69 ? "kernel" : "root"), std::string::npos) << r.err;
}

TEST(Program, AnOutputFileThatCannotBeWrittenStopsTheRunBeforeItStarts) {
  const RunResult r = run_program(txbtest_path(), {"--trace", "/nonexistent-dir/trace.txt"});
  EXPECT_GT(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("/nonexistent-dir/trace.txt"), std::string::npos) << r.err;
}

TEST(Program, TraceIsTheSameForTheSameOptions) {
  auto trace_of = [](const char* path) {
    const RunResult r = run_program(txbtest_path(), {"--seed", "5", "--trace", path}, "\n");
    EXPECT_EQ(r.status, 0);
    std::string text;
    if (FILE* f = std::fopen(path, "r")) {
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    std::remove(path);
    return text;
  };
  TempDir dir;
  const std::string a = trace_of(dir.path("a").c_str());
  EXPECT_GT(a.size(), 100000u);
  EXPECT_EQ(a, trace_of(dir.path("b").c_str()));
  EXPECT_NE(a.find(" vector 0x1C hooked\n"), std::string::npos);
  EXPECT_NE(a.find(" vector 0x1C bios\n"), std::string::npos);
  const std::string last = a.substr(a.rfind('\n', a.size() - 2) + 1);
  EXPECT_NE(last.find(" exit 0\n"), std::string::npos) << last;
}

TEST(Program, FatalErrorsEndWithStatus255AndOneLine) {
  const std::string probe = fatal_probe_path();
  const struct {
    const char* what;
    const char* line;
  } cases[] = {{"divide", "fatal_probe: fatal: integer division by zero\n"},
               {"stack", "fatal_probe: fatal: stack overflow\n"},
               {"null", "fatal_probe: fatal: memory fault\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("TXB_FATAL", c.what, 1);
    const RunResult r = run_program(probe, {});
    unsetenv("TXB_FATAL");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.line);
  }
}

}  // namespace
