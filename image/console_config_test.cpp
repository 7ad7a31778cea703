// The bench image's settings (TXBTEST/TXBTEST.CFG and the kernel's command line), the
// names of saved reports and the report's screen layout.
#include "console_config.h"

#include <gtest/gtest.h>

namespace {

struct FileCase {
  const char* text;
  int runs;
  Then then;
  std::vector<std::string> options;
  const char* error;  // a part of the one error line expected, or nullptr for none
};

class SettingsFile : public testing::TestWithParam<FileCase> {};

TEST_P(SettingsFile, ReadsValuesOrSaysWhichLineIsBad) {
  const FileCase& c = GetParam();
  Settings s;
  read_settings_file(s, c.text, "TXBTEST.CFG");
  if (c.error == nullptr) {
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  } else {
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_NE(s.errors[0].find(c.error), std::string::npos) << s.errors[0];
  }
  EXPECT_EQ(s.runs, c.runs);
  EXPECT_EQ(s.then, c.then);
  EXPECT_EQ(s.options, c.options);
}

// Each case by its place and whether it expects an error line, in place of its raw bytes.
std::string file_case_name(const testing::TestParamInfo<FileCase>& info) {
  return (info.param.error ? "error_" : "accepted_") + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsFile,
    testing::Values(
        FileCase{"", 0, Then::menu, {}, nullptr},
        FileCase{"runs=2\nthen=poweroff\n", 2, Then::poweroff, {}, nullptr},
        // A file from a DOS editor: CR LF, spaces around the parts, capitals, comments.
        FileCase{"# burn-in\r\n  RUNS = 999 \r\n\r\n; quiet\r\nThen=Reboot\r\n", 999, Then::reboot, {}, nullptr},
        FileCase{"options=--no-realtime\t --ignore-claims ", 0, Then::menu,
                 {"--no-realtime", "--ignore-claims"}, nullptr},
        // Words are words: nothing a shell would make of them.
        FileCase{"options=$(reboot) ';' \"a b\" `x` *", 0, Then::menu,
                 {"$(reboot)", "';'", "\"a", "b\"", "`x`", "*"}, nullptr},
        FileCase{"options=", 0, Then::menu, {}, nullptr},
        FileCase{"runs=0", 0, Then::menu, {}, "TXBTEST.CFG line 1: runs=0: runs takes a number of runs from 1 to 999"},
        FileCase{"runs=1000", 0, Then::menu, {}, "from 1 to 999"},
        FileCase{"runs=-1", 0, Then::menu, {}, "from 1 to 999"},
        FileCase{"runs=2x", 0, Then::menu, {}, "from 1 to 999"},
        FileCase{"runs=", 0, Then::menu, {}, "from 1 to 999"},
        FileCase{"runs=0002", 2, Then::menu, {}, nullptr},
        // Found by the settings fuzzer: a long run of digits once overflowed as it was read.
        FileCase{"runs=44444444444444444444444444444444444441", 0, Then::menu, {}, "from 1 to 999"},
        FileCase{"\n\nthen=halt", 0, Then::menu, {}, "line 3: then=halt: then takes menu, poweroff or reboot"},
        FileCase{"runs=3\nruns=4", 3, Then::menu, {}, "line 2: runs given twice"},
        FileCase{"passes=4", 0, Then::menu, {}, "unknown key 'passes'"},
        FileCase{"runs 2", 0, Then::menu, {}, "'runs 2' is not key=value"},
        FileCase{"options=--trace\x1b[2J", 0, Then::menu, {}, "control character"}),
    file_case_name);

TEST(SettingsFile, EveryBadLineGetsItsOwnLineAndTheGoodOnesStillCount) {
  Settings s;
  read_settings_file(s, "runs=x\nthen=poweroff\nfoo=1\n", "TXBTEST.CFG");
  ASSERT_EQ(s.errors.size(), 2u);
  EXPECT_NE(s.errors[0].find("line 1"), std::string::npos);
  EXPECT_NE(s.errors[1].find("line 3"), std::string::npos);
  EXPECT_EQ(s.then, Then::poweroff);
}

TEST(SettingsFile, AValueShownInAnErrorIsPrintableAndCut) {
  Settings s;
  read_settings_file(s, "then=" + std::string(200, 'x') + "\x07", "TXBTEST.CFG");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_LT(s.errors[0].size(), 160u);
  EXPECT_NE(s.errors[0].find("..."), std::string::npos);
  for (char c : s.errors[0]) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
}

TEST(KernelCommandLine, ReplacesTheFilesKeysAndTakesQuotedWords) {
  Settings s;
  read_settings_file(s, "runs=5\nthen=reboot\noptions=--no-realtime\n", "TXBTEST.CFG");
  read_kernel_command_line(
      s, "BOOT_IMAGE=/boot/vmlinuz quiet txbtest.runs=2 txbtest.options=\"--ignore-claims --no-realtime\" x=\"txbtest.runs=7\"\n");
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.runs, 2);
  EXPECT_EQ(s.then, Then::reboot);  // not on the command line: the file's
  EXPECT_EQ(s.options, (std::vector<std::string>{"--ignore-claims", "--no-realtime"}));
}

TEST(KernelCommandLine, BadKeysAndValuesAreNamedAndChangeNothing) {
  Settings s;
  read_kernel_command_line(s, "txbtest.runs=many txbtest.then=poweroff txbtest.color=red txbtest.runs=3");
  ASSERT_EQ(s.errors.size(), 3u);
  EXPECT_EQ(s.errors[0], "kernel command line: txbtest.runs=many: runs takes a number of runs from 1 to 999");
  EXPECT_NE(s.errors[1].find("unknown key 'txbtest.color'"), std::string::npos);
  EXPECT_NE(s.errors[2].find("txbtest.runs given twice"), std::string::npos);
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(s.then, Then::poweroff);
}

TEST(KernelCommandLine, FindsAParameterByItsWholeName) {
  std::string v;
  EXPECT_TRUE(kernel_parameter("a=1 txbstickx=2 txbstick=0D24-D03F b", "txbstick", v));
  EXPECT_EQ(v, "0D24-D03F");
  EXPECT_FALSE(kernel_parameter("txbstickx=2 txbstick", "txbstick", v));
}

TEST(ReportNames, FollowTheHighestNumberAndSortInRunOrder) {
  EXPECT_EQ(next_report_number({".", ".."}), 1);
  EXPECT_EQ(next_report_number({"RUN00001.JSON", "run00010.json", "RUN00002.JSON", "RUN00011.TMP",
                                "RUN0099.JSON", "RUNxxxxx.JSON", "TXBTEST.CFG"}),
            11);
  EXPECT_EQ(next_report_number({"RUN99999.JSON"}), 0);
  EXPECT_EQ(report_name(7), "RUN00007.JSON");
  EXPECT_LT(report_name(9), report_name(10));
  EXPECT_LT(report_name(999), report_name(1000));
}

TEST(ReportLayout, BinsShowOnlyHowManyThereAre) {
  EXPECT_EQ(format_report("{\"checks\": [{\"base\": 568, \"bins\": [0, 5, 0], \"finding\": \"rate\"}], \"status\": 5}"),
            "{\n"
            "  \"checks\": [\n"
            "    {\"base\": 568, \"bins\": [3 values], \"finding\": \"rate\"}\n"
            "  ],\n"
            "  \"status\": 5\n"
            "}");
}

TEST(ReportLayout, OneMemberALineAndOneTestALine) {
  const std::string json =
      "{\"schema\": 1, \"platform\": {\"bus\": \"host\", \"realtime\": true}, \"card\": null, "
      "\"tests\": [{\"number\": 1, \"passed\": true}, {\"number\": 2, \"passed\": false}], "
      "\"faults\": [ ], \"note\": \"a, b: {c} [d]\", \"status\": 2}";
  EXPECT_EQ(format_report(json),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"platform\": {\"bus\": \"host\", \"realtime\": true},\n"
            "  \"card\": null,\n"
            "  \"tests\": [\n"
            "    {\"number\": 1, \"passed\": true},\n"
            "    {\"number\": 2, \"passed\": false}\n"
            "  ],\n"
            "  \"faults\": [],\n"
            "  \"note\": \"a, b: {c} [d]\",\n"
            "  \"status\": 2\n"
            "}");
}

}  // namespace
