// The report (--report FILE): read back with a real JSON parser, it must agree with what
// the screen showed (values, limits, verdicts, the card, the outcome and the status) on
// every configuration the recorded runs use; it must say what the run was set up with;
// and it must be written atomically, and only at the exit of a run that started.
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/internal/json.h"
#include "platform/internal/report.h"
#include "tests/support.h"

namespace {

using nlohmann::json;

const char prompt[] = "Press <ENTER> to continue...";

// One test as the screen shows it.
struct ScreenTest {
  unsigned number;
  std::string name;
  unsigned value, lower, upper;
  bool has_average;
  unsigned average;
  bool passed;
};

// What a technician reads off the screen of a run.
struct Screen {
  bool card = false;
  std::string model;
  unsigned address = 0;
  bool missing = false;
  std::vector<ScreenTest> tests;
  bool summary = false;
  unsigned summary_failed = 0;
  bool broken_off = false;
};

Screen read_screen(const std::string& text) {
  Screen s;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(\nInitializing (TXB-2 \(or TXB-3\)|TXB-1) card at address ([0-9A-F]+) hex\.)"))) {
    s.card = true;
    s.model = m[1];
    s.address = static_cast<unsigned>(std::stoul(m[2], nullptr, 16));
  }
  s.missing = text.find("\nInitializing \nTxb card missing or not functional.") != std::string::npos;
  const std::regex test(
      R"(\n\nTest (\d) - ([^\n]+)\n       - (\d+) (?:bins filled|counts elapsed) )"
      R"(\((?:limits (\d+) - (\d+)|must be (\d+))\)(?:, (\d+) avg per filled bin)?\.)"
      R"(\n       - (PASSES|FAILS))");
  for (auto i = std::sregex_iterator(text.begin(), text.end(), test); i != std::sregex_iterator(); ++i) {
    const std::smatch& t = *i;
    ScreenTest st{};
    st.number = static_cast<unsigned>(std::stoul(t[1]));
    st.name = t[2];
    st.value = static_cast<unsigned>(std::stoul(t[3]));
    st.lower = static_cast<unsigned>(std::stoul(t[4].matched ? t[4] : t[6]));
    st.upper = static_cast<unsigned>(std::stoul(t[5].matched ? t[5] : t[6]));
    st.has_average = t[7].matched;
    st.average = st.has_average ? static_cast<unsigned>(std::stoul(t[7])) : 0;
    st.passed = t[8] == "PASSES";
    s.tests.push_back(st);
  }
  if (std::regex_search(text, m, std::regex(R"(\n\n\*\*\* (\d+) tests FAILED \*\*\*\n)"))) {
    s.summary = true;
    s.summary_failed = static_cast<unsigned>(std::stoul(m[1]));
  } else if (text.find("\n\n*** All tests PASSED ***\n") != std::string::npos) {
    s.summary = true;
  }
  s.broken_off = text.find("\n\nTest terminated by user.\n") != std::string::npos;
  return s;
}

// The detection outcome of a card the screen showed.
unsigned index_of(const Screen& s) {
  if (s.model == "TXB-1") return 4;
  const unsigned bases[] = {0x238, 0x298, 0x2B8, 0x2D8};
  for (unsigned i = 0; i < 4; ++i)
    if (bases[i] == s.address) return i;
  return 99;
}

json parse_report(const std::string& text) {
  json report;
  try {
    report = json::parse(text);
  } catch (const json::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << text;
  }
  return report;
}

// The report agrees with the screen and the exit status of the same run.
void expect_agrees(const json& report, const std::string& screen_text, int status) {
  const Screen screen = read_screen(screen_text);
  ASSERT_TRUE(report.is_object()) << report;
  EXPECT_EQ(report["schema"], 1);
  EXPECT_EQ(report["program"], "txbtest");
  EXPECT_EQ(report["version"], "2.10");
  EXPECT_EQ(report["status"], status);
  EXPECT_FALSE(report.contains("run_status"));
  if (screen.card) {
    ASSERT_TRUE(report["card"].is_object()) << report;
    EXPECT_EQ(report["card"]["model"], screen.model);
    EXPECT_EQ(report["card"]["address"], screen.address);
    EXPECT_EQ(report["card"]["index"], index_of(screen));
  } else {
    EXPECT_TRUE(report["card"].is_null()) << report;
  }
  const json& tests = report["tests"];
  ASSERT_TRUE(tests.is_array());
  ASSERT_EQ(tests.size(), screen.tests.size()) << report;
  unsigned failed = 0;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const ScreenTest& s = screen.tests[i];
    const json& t = tests[i];
    SCOPED_TRACE(s.number);
    EXPECT_EQ(t["number"], s.number);
    EXPECT_EQ(t["name"], s.name);
    EXPECT_EQ(t["value"], s.value);
    EXPECT_EQ(t["lower"], s.lower);
    EXPECT_EQ(t["upper"], s.upper);
    EXPECT_EQ(t.contains("average"), s.has_average);
    if (s.has_average) {
      EXPECT_EQ(t["average"], s.average);
    }
    EXPECT_EQ(t["passed"], s.passed);
    failed += !s.passed;
  }
  EXPECT_EQ(report["failed"], failed);
  if (screen.summary) {
    EXPECT_EQ(screen.summary_failed, failed);
  }
  const char* outcome = screen.broken_off ? "user break"
                        : screen.missing  ? "no card"
                        : failed > 0      ? "failed"
                                          : "passed";
  EXPECT_EQ(report["outcome"], outcome);
}

// The configurations of the recorded runs (golden_test.cpp).
const std::vector<std::vector<std::string>> configurations = {
    {},
    {"--card", "txb1"},
    {"--card", "txb1,ppi=ready"},
    {"--card", "txb3@2d8"},
    {"--card", "txb2@298"},
    {"--card", "txb2@2b8"},
    {"--card", "txb2,fault=stuck"},
    {"--card", "txb2,fault=busy"},
    {"--card", "txb2,fault=bit7=0"},
    {"--card", "txb2,fault=bit0=1"},
    {"--card", "txb2,period=236"},
    {"--card", "none"},
    {"--card", "txb2@298", "--card", "txb1"},
    {"--card", "txb2,period=250", "--seed", "7"},
    {"--card", "txb2,glitch=0"},
    {"--card", "txb1@2b8"},
    {"--card", "txb2@300"},
    {"--card", "txb2,period=237"},
    {"--card", "txb2,period=235"},
};

class ReportAgrees : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ReportAgrees, WithTheScreenAndTheStatus) {
  TempDir dir;
  std::vector<std::string> args = GetParam();
  args.insert(args.end(), {"--report", dir.path("run.json")});
  const RunResult r = run_program(txbtest_path(), args, "\n");
  EXPECT_EQ(r.err, "");
  const json report = parse_report(read_file(dir.path("run.json")));
  expect_agrees(report, r.out, r.status);
  EXPECT_EQ(report["platform"]["bus"], "sim");
  EXPECT_EQ(report["platform"]["clock"], "virtual");
  EXPECT_FALSE(report["platform"].contains("realtime"));
  EXPECT_FALSE(report.contains("host"));
  std::size_t cards = 0;
  for (const std::string& a : GetParam()) cards += a == "--card";
  if (cards == 0) cards = 1;  // the default card
  if (GetParam().size() == 2 && GetParam()[1] == "none") cards = 0;
  EXPECT_EQ(report["platform"]["cards"].size(), cards);
}

std::string name_of(const testing::TestParamInfo<std::vector<std::string>>& info) {
  std::string name;
  for (const std::string& arg : info.param) {
    if (!name.empty()) name += '_';
    for (char c : arg.substr(arg.rfind("--", 0) == 0 ? 2 : 0))
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return (name.empty() ? "default" : name) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportAgrees, testing::ValuesIn(configurations), name_of);

TEST(Report, ABreakAtThePromptReportsTheTestsAndTheBreak) {
  TempDir dir;
  const RunResult r = run_program(txbtest_path(), {"--report", dir.path("r.json")}, "", prompt);
  EXPECT_EQ(r.status, 1);
  const json report = parse_report(read_file(dir.path("r.json")));
  expect_agrees(report, r.out, 1);
  EXPECT_EQ(report["outcome"], "user break");
  EXPECT_EQ(report["tests"].size(), 4u);
}

TEST(Report, OnStandardOutputItIsTheLastLineAfterTheRunsText) {
  for (const char* spec : {"txb2", "none", "txb2,period=236"}) {
    SCOPED_TRACE(spec);
    const RunResult r = run_program(txbtest_path(), {"--card", spec, "--report", "-"}, "\n");
    ASSERT_FALSE(r.out.empty());
    ASSERT_EQ(r.out.back(), '\n');
    const std::size_t start = r.out.rfind('\n', r.out.size() - 2) + 1;
    const std::string screen = r.out.substr(0, start);
    // The run's text as it is without a report, then a newline to end its last line.
    const RunResult plain = run_program(txbtest_path(), {"--card", spec}, "\n");
    EXPECT_EQ(screen, plain.out + "\n");
    expect_agrees(parse_report(r.out.substr(start)), plain.out, r.status);
  }
}

// The seconds since 1970 of an ISO 8601 UTC time "YYYY-MM-DDTHH:MM:SSZ", or -1.
long long utc_seconds(const std::string& t) {
  std::tm tm{};
  const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (t.size() != 20 || !end || *end != '\0') return -1;
  return static_cast<long long>(timegm(&tm));
}

TEST(Report, SaysWhenTheRunStartedInUtcOnEveryClock) {
  for (const char* clock : {"virtual", "real"}) {
    SCOPED_TRACE(clock);
    TempDir dir;
    const long long before = static_cast<long long>(std::time(nullptr));
    const RunResult r = run_program(txbtest_path(), {"--clock", clock, "--no-realtime", "--card", "none",
                                                     "--report", dir.path("r.json")});
    const long long after = static_cast<long long>(std::time(nullptr));
    const json report = parse_report(read_file(dir.path("r.json")));
    ASSERT_TRUE(report.contains("started")) << report.dump();
    const long long started = utc_seconds(report["started"].get<std::string>());
    EXPECT_GE(started, before) << report["started"];
    EXPECT_LE(started, after) << report["started"];
  }
}

TEST(Report, SaysWhatTheRunWasSetUpWith) {
  TempDir dir;
  const RunResult r = run_program(
      txbtest_path(),
      {"--card", "txb1@2b8,period=250.5,fault=busy,fault=bit2=1,fault=bit5=0,glitch=0,ppi=ready",
       "--card", "txb3@2d8,period=237.125,fault=stuck,fault=ready", "--seed", "18446744073709551615",
       "--report", dir.path("r.json")},
      "\n");
  const json report = parse_report(read_file(dir.path("r.json")));
  const json expected = json::parse(R"({"bus": "sim", "clock": "virtual",
    "seed": 18446744073709551615, "cards": [
      {"model": "txb1", "base": 696, "period_us": 250.5, "faults": ["busy", "bit2=1", "bit5=0"],
       "glitch_ns": 0, "ppi": "ready"},
      {"model": "txb3", "base": 728, "period_us": 237.125, "faults": ["stuck", "ready"],
       "glitch_ns": 1500}]})");
  EXPECT_EQ(report["platform"], expected) << report["platform"].dump();
  expect_agrees(report, r.out, r.status);
}

TEST(Report, OnTheRealClockAgreesAndGivesTheHostsFigures) {
  TempDir dir;
  const RunResult r = run_program(txbtest_path(),
                                  {"--clock", "real", "--report", dir.path("r.json")}, "\n");
  // Whatever the host did to the figures, the report says what the screen said.
  const json report = parse_report(read_file(dir.path("r.json")));
  expect_agrees(report, r.out, r.status);
  const json& platform = report["platform"];
  EXPECT_EQ(platform["clock"], "real");
  EXPECT_TRUE(platform["realtime"].is_boolean());
  EXPECT_TRUE(platform.contains("seed"));
  for (const char* figure : {"late_ticks", "worst_late_ns", "stalls", "worst_stall_ns"})
    EXPECT_TRUE(report["host"][figure].is_number_unsigned()) << figure << " " << report;
}

TEST(Report, IsWrittenOnlyAtTheExitOfARunThatStarted) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--bogus"}, 64},
      {{"--card", "txb9"}, 64},
      {{"--trace", "/nonexistent-dir/t"}, 73},
      {{"--help"}, 0},
      {{"-V"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--report", dir.path("r.json")});
    const RunResult r = run_program(txbtest_path(), args, "\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(entries_of(dir.path()).empty());
  }
  // A fatal error ends the process with no clean-up, and no report nor temporary file.
  TempDir dir;
  setenv("TXB_FATAL", "divide", 1);
  const RunResult r = run_program(fatal_probe_path(), {"--report", dir.path("r.json")});
  unsetenv("TXB_FATAL");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST(Report, ReplacesAnOldReportWholeByRenamingANewFileOverIt) {
  TempDir dir;
  const std::string path = dir.path("r.json");
  ASSERT_EQ(std::system(("printf old > " + path + " && chmod 640 " + path).c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  FILE* reader = std::fopen(path.c_str(), "r");  // a reader that has the old one open
  ASSERT_NE(reader, nullptr);
  const RunResult r = run_program(txbtest_path(), {"--report", path}, "\n");
  EXPECT_EQ(r.status, 0);
  char held[16] = "";
  EXPECT_EQ(std::fread(held, 1, sizeof held - 1, reader), 3u);
  std::fclose(reader);
  EXPECT_STREQ(held, "old");  // never truncated: replaced
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);  // the mode it had
  expect_agrees(parse_report(read_file(path)), r.out, 0);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"r.json"});  // no temporary left

  // Through a symbolic link, the file it points at is replaced and the link stays.
  const std::string link = dir.path("latest.json");
  ASSERT_EQ(symlink("r.json", link.c_str()), 0);
  EXPECT_EQ(run_program(txbtest_path(), {"--card", "none", "--report", link}, "\n").status, 5);
  struct stat l;
  ASSERT_EQ(lstat(link.c_str(), &l), 0);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  EXPECT_EQ(parse_report(read_file(path))["outcome"], "no card");
}

// Every bin as the report writes it and a JSON reader reads it back: each value from 0
// to 299 (one, two and three digits, the pieces the writer copies whole below 100 and
// the digits it writes above), and the widest ones.
TEST(Report, EveryBinIsWrittenAsItsValue) {
  TempDir dir;
  const std::string path = dir.path("r.json");
  SimConfig config = config_with({card(SimModel::txb2)});
  config.report_path = path.c_str();
  boot(config);
  static std::uint16_t bins[2][256];
  for (int i = 0; i < 256; ++i) bins[0][i] = static_cast<std::uint16_t>(i);
  const std::uint16_t widest[] = {999, 1000, 9999, 10000, 65534, 65535};
  for (int i = 0; i < 256; ++i) {
    bins[1][i] = i < 44 ? static_cast<std::uint16_t>(256 + i) : widest[i % 6];
  }
  for (const auto& b : bins) {
    report_check(ReportCheck{0x238, false, true, 2, 1, 256, 230, "counts", 0, 0, b});
  }
  EXPECT_EQ(exit_status_of([] { process_exit(0); }), 0);
  const nlohmann::json report = parse_report(read_file(path));
  ASSERT_EQ(report["checks"].size(), 2u) << read_file(path);
  for (int c = 0; c < 2; ++c) {
    const auto& got = report["checks"][c]["bins"];
    ASSERT_EQ(got.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(got[i].get<int>(), bins[c][i]) << "check " << c << ", bin " << i;
  }
}

// The report's replacement when the system says no (TXB_FAIL makes the calls fail): the
// status, what stderr says, and what the folder holds afterwards. The old report stays
// as it was and no temporary file is left, whichever step failed; where unnamed files
// are not offered, a named temporary file takes their place.
struct RefusalCase {
  const char* fail;      // TXB_FAIL
  bool old_file;         // a report there before
  int status;
  const char* error;     // in stderr, or nullptr for none
  bool needs_tmpfile;    // the row is about unnamed files: the folder must offer them
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "TXB_FAIL=" << c.fail << (c.old_file ? " over an old report" : ""); }

class ReportRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(ReportRefused, LeavesTheOldFileAndNoTemporaryFile) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.path("r.json");
  if (c.needs_tmpfile) {
    const int fd = open(dir.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) GTEST_SKIP() << dir.path() << " offers no unnamed files (O_TMPFILE): " << std::strerror(errno);
    close(fd);
  }
  if (c.old_file) {
    ASSERT_EQ(std::system(("printf old > " + path).c_str()), 0);
  }
  setenv("TXB_FAIL", c.fail, 1);
  const RunResult r = run_program(txbtest_path(), {"--report", path}, "\n");
  unsetenv("TXB_FAIL");
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.error) {
    EXPECT_NE(r.err.find("report file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the run's own exit status was 0, exiting with 74"), std::string::npos) << r.err;
    if (c.old_file) {
      EXPECT_EQ(read_file(path), "old");
    }
    EXPECT_EQ(entries_of(dir.path()), c.old_file ? std::vector<std::string>{"r.json"} : std::vector<std::string>{});
  } else {
    EXPECT_EQ(r.err, "");
    expect_agrees(parse_report(read_file(path)), r.out, 0);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"r.json"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ReportRefused,
    testing::Values(
        // The flush before the rename, the unnamed file's link, the rename.
        RefusalCase{"fsync:EIO", true, 74, "Input/output error", false},
        RefusalCase{"fsync:ENOSPC", false, 74, "No space left on device", false},
        RefusalCase{"linkat:EPERM", true, 74, "Operation not permitted", true},
        RefusalCase{"rename:EXDEV", true, 74, "Invalid cross-device link", false},
        RefusalCase{"rename:EACCES", false, 74, "Permission denied", false},
        // No unnamed files (FAT, no /proc): a named temporary file, renamed...
        RefusalCase{"tmpfile:EOPNOTSUPP", true, 0, nullptr, false},
        RefusalCase{"tmpfile:EISDIR", false, 0, nullptr, false},
        // ...and removed again when a later step fails.
        RefusalCase{"tmpfile:EOPNOTSUPP,fsync:EIO", true, 74, "Input/output error", false},
        RefusalCase{"tmpfile:EOPNOTSUPP,rename:EXDEV", true, 74, "Invalid cross-device link", false},
        RefusalCase{"tmpfile:EOPNOTSUPP,rename:EXDEV", false, 74, "Invalid cross-device link", false},
        // A value that names nothing it knows changes nothing.
        RefusalCase{"fsync:EWHAT,sync:EIO,rename", true, 0, nullptr, false}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::to_string(info.index); });

// Every string of the report: escaped, valid UTF-8 whatever the bytes, and cut to a
// shorter whole string, never half of one, where the room runs out.
TEST(Report, StringsAreValidJsonWhateverTheirBytesAndCutWhole) {
  const struct {
    const char* text;
    std::size_t size;
    const char* written;
    std::size_t length;  // the whole string's
  } cases[] = {
      {"a\"b\\c", 64, "\"a\\\"b\\\\c\"", 9},
      {"\x1b\n\x7f", 64, "\"\\u001b\\u000a\x7f\"", 15},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", 64, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", 12},
      {"\xff\xc0\xaf\xed\xa0\x80\xe2\x82", 64,  // each byte that starts no character
       "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\"", 50},
      {"caf\xc3\xa9", 7, "\"caf\"", 7},  // no room for the closing quote after \xc3\xa9
      {"caf\xc3\xa9", 8, "\"caf\xc3\xa9\"", 7},
      {"\x01x", 7, "\"\"", 9},  // not half an escape
      {"abc", 2, "", 5},        // no room even for ""
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<char> out(c.size, 'Z');
    EXPECT_EQ(report_json_string(c.text, out.data(), out.size()), c.length);
    EXPECT_STREQ(out.data(), c.written);
    if (c.written[0]) {
      EXPECT_TRUE(json::parse(c.written, nullptr, false).is_string());
    }
  }
}

}  // namespace
