// The bench image's settings (TXBTEST/TXBTEST.CFG and the kernel's command line), the
// names of saved reports and the report's screen layout.
#include "console_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using namespace std::literals;

struct FileCase {
  std::string_view text;
  int runs;
  Then then;
  std::vector<std::string> options;
  const char* error;  // a part of the one error line expected, or nullptr for none
};

class SettingsFile : public testing::TestWithParam<FileCase> {};

// Each case reads its text into fresh Settings. A case expects either no error line or exactly one
// that contains the given part. The values are checked either way, so a refused line must leave
// runs, then and options as they were: the defaults, or what an earlier line gave.
TEST_P(SettingsFile, ReadsValuesOrSaysWhichLineIsBad) {
  const FileCase& c = GetParam();
  Settings s;
  read_settings_file(s, c.text, "TXBTEST.CFG");
  if (c.error == nullptr) {
    // The streamed message is built only when the expectation fails, so front() is reached only
    // when errors holds at least one line.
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
  // Test names may hold only letters, digits and '_', and several texts hold NUL, CR or bytes
  // outside ASCII. The index keeps the names apart. For example, the case at index 6 (the UTF-16
  // text with its mark) is named error_6.
  return (info.param.error ? "error_" : "accepted_") + std::to_string(info.index);
}

// A few cases here carry a rule the others do not show. runs=0002 is 2 but runs=0 is refused, so 0
// is only the default and never a value the file gives. In "runs=3\nruns=4" the first value
// stands, and the second line is the error. The '$(reboot)' case gives one error line for the
// whole value, and options stays empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsFile,
    testing::Values(
        FileCase{"", 0, Then::menu, {}, nullptr},
        FileCase{"runs=2\nthen=poweroff\n", 2, Then::poweroff, {}, nullptr},
        // A file from a DOS editor: CR LF, spaces around the parts, capitals, comments.
        FileCase{"# burn-in\r\n  RUNS = 999 \r\n\r\n; quiet\r\nThen=Reboot\r\n", 999, Then::reboot, {}, nullptr},
        FileCase{"options=--no-realtime\t --explain ", 0, Then::menu,
                 {"--no-realtime", "--explain"}, nullptr},
        // Words are words: nothing a shell would make of them (and no option here).
        FileCase{"options=$(reboot) ';' \"a b\" `x` *", 0, Then::menu, {},
                 "'$(reboot)' is not an option the image takes"},
        // A byte-order mark from a Windows editor is not part of the first key.
        FileCase{"\xEF\xBB\xBFruns=2\r\n", 2, Then::menu, {}, nullptr},
        // UTF-16 ("Unicode" in Notepad), with its mark or without: one line that says so.
        FileCase{"\xFF\xFEr\0u\0n\0s\0=\0\x32\0"sv, 0, Then::menu, {}, "UTF-16"},
        FileCase{"\xFE\xFF\0r\0u\0n\0s"sv, 0, Then::menu, {}, "UTF-16"},
        FileCase{"r\0u\0n\0s\0=\0\x32\0\r\0\n\0t\0h\0e\0n\0"sv, 0, Then::menu, {}, "UTF-16"},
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

// The value is 200 'x' followed by a control byte. The one error line must stay under 160
// characters, show "..." where the value was cut, and hold only bytes from space to tilde. So the
// control byte never reaches the screen as it is.
TEST(SettingsFile, AValueShownInAnErrorIsPrintableAndCut) {
  Settings s;
  read_settings_file(s, "then=" + std::string(200, 'x') + "\x07", "TXBTEST.CFG");
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_LT(s.errors[0].size(), 160u);
  EXPECT_NE(s.errors[0].find("..."), std::string::npos);
  for (char c : s.errors[0]) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
}

// The file gives runs=5, then=reboot and options. The kernel's words replace runs and options
// only. x="txbtest.runs=7" is one word whose key is x; the quotes only hold text that looks like a
// txbtest word, so runs is 2, not 7.
TEST(KernelCommandLine, ReplacesTheFilesKeysAndTakesQuotedWords) {
  Settings s;
  read_settings_file(s, "runs=5\nthen=reboot\noptions=--no-realtime\n", "TXBTEST.CFG");
  read_kernel_command_line(
      s, "BOOT_IMAGE=/boot/vmlinuz quiet txbtest.runs=2 txbtest.options=\"--ignore-claims --no-realtime\" x=\"txbtest.runs=7\"\n");
  // txbtest_words is filled only because the kernel's options passed check_options.
  // --ignore-claims passes here because it comes from the kernel's command line.
  EXPECT_EQ(s.txbtest_words, (std::vector<std::string>{"--ignore-claims", "--no-realtime"}));
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.runs, 2);
  EXPECT_EQ(s.then, Then::reboot);  // not on the command line: the file's
  EXPECT_EQ(s.options, (std::vector<std::string>{"--ignore-claims", "--no-realtime"}));
}

// runs=many is refused, and the later runs=3 is still "given twice": a key counts as given even
// when its value was refused. So runs stays at its default 0. color is no key, so it gives a note
// and not an error, and then=poweroff is still taken.
TEST(KernelCommandLine, BadKeysAndValuesAreNamedAndChangeNothing) {
  Settings s;
  read_kernel_command_line(s, "txbtest.runs=many txbtest.then=poweroff txbtest.color=red txbtest.runs=3");
  ASSERT_EQ(s.errors.size(), 2u);
  EXPECT_EQ(s.errors[0], "kernel command line: txbtest.runs=many: runs takes a number of runs from 1 to 999");
  EXPECT_NE(s.errors[1].find("txbtest.runs given twice"), std::string::npos);
  // A word that is no key stops nothing: the screen says it is ignored.
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0],
            "kernel command line: txbtest.color=red is ignored: not a key (the keys are runs, then, explain and options)");
  EXPECT_EQ(s.runs, 0);
  EXPECT_EQ(s.then, Then::poweroff);
}

// The settings as the console takes them: the file, then the kernel's command line over
// it, then what the two say together.
Settings settings_of(std::string_view file, std::string_view cmdline) {
  // The order matters. The kernel's keys can drop the file's errors about them only once the file
  // has been read. settle_settings can judge explain= and options=--explain together only once
  // both sources are in.
  Settings s;
  read_settings_file(s, file, "TXBTEST.CFG");
  read_kernel_command_line(s, cmdline);
  settle_settings(s);
  return s;
}

// The file, then the kernel's command line over it: what the run gets.
struct LayerCase {
  // The file's text, or nullptr-free empty text for none, and the kernel's command line read over
  // it.
  const char* file;
  const char* cmdline;
  std::vector<std::string> words;  // txbtest's options when the run starts
  int runs;
  std::size_t errors;   // lines that stop the run
  std::size_t notes;    // lines that only say something
};

class SettingsLayers : public testing::TestWithParam<LayerCase> {};

TEST_P(SettingsLayers, TheCommandLinesKeyReplacesTheFilesErrorsIncluded) {
  const LayerCase& c = GetParam();
  const Settings s = settings_of(c.file, c.cmdline);
  // Only the first error is shown, and only when the count differs and the list is not empty.
  EXPECT_EQ(s.errors.size(), c.errors) << (s.errors.empty() ? "" : s.errors.front());
  EXPECT_EQ(s.notes.size(), c.notes);
  // Words and runs are compared only when no error is expected, because any error stops the runs
  // whatever the values hold.
  if (c.errors == 0) {
    EXPECT_EQ(s.txbtest_words, c.words);
    EXPECT_EQ(s.runs, c.runs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    KernelCommandLine, SettingsLayers,
    testing::Values(
        // The prefix and the keys in any case.
        LayerCase{"", "TXBTEST.options=--no-realtime", {"--no-realtime"}, 0, 0, 0},
        LayerCase{"", "txbtest.OPTIONS=--no-realtime TxbTest.Runs=2", {"--no-realtime"}, 2, 0, 0},
        // A refused file value is replaced by the command line's good one...
        LayerCase{"options=--help\n", "txbtest.options=--no-realtime", {"--no-realtime"}, 0, 0, 0},
        LayerCase{"runs=0\nruns=3\n", "txbtest.runs=4", {}, 4, 0, 0},
        LayerCase{"explain=maybe\n", "txbtest.explain=no", {}, 0, 0, 0},
        // ...but not one of another key, nor a refused command-line value.
        LayerCase{"options=--help\n", "txbtest.runs=2", {}, 0, 1, 0},
        LayerCase{"options=--no-realtime\n", "txbtest.options=--help", {}, 0, 1, 0},
        LayerCase{"colour=red\n", "txbtest.runs=2", {}, 0, 1, 0},
        // A txbtest.* word that is no key is shown and ignored.
        LayerCase{"runs=2\n", "txbtest.colour=red TXBTEST.speed", {}, 2, 0, 2},
        LayerCase{"", "txbtestx.runs=2 xtxbtest.runs=3", {}, 0, 0, 0}));

// "txbstickx=2" begins with the name but is another parameter, so it is passed over. In the second
// line, "txbstick" stands bare with no '=' and gives no value, so the call returns false.
TEST(KernelCommandLine, FindsAParameterByItsWholeName) {
  std::string v;
  EXPECT_TRUE(kernel_parameter("a=1 txbstickx=2 txbstick=0D24-D03F b", "txbstick", v));
  EXPECT_EQ(v, "0D24-D03F");
  EXPECT_FALSE(kernel_parameter("txbstickx=2 txbstick", "txbstick", v));
}

// The next number is the highest report number plus one. run00010.json counts in lower case, so
// the answer is 11. RUN00011.TMP, the four-digit RUN0099.JSON, RUNxxxxx.JSON and TXBTEST.CFG are
// not counted. With RUN99999.JSON taken there is no next number, and the result is 0.
TEST(ReportNames, FollowTheHighestNumberAndSortInRunOrder) {
  EXPECT_EQ(next_report_number({".", ".."}), 1);
  EXPECT_EQ(next_report_number({"RUN00001.JSON", "run00010.json", "RUN00002.JSON", "RUN00011.TMP",
                                "RUN0099.JSON", "RUNxxxxx.JSON", "TXBTEST.CFG"}),
            11);
  EXPECT_EQ(next_report_number({"RUN99999.JSON"}), 0);
  // Digits and letters mixed: not a report, whatever the digits say.
  EXPECT_EQ(next_report_number({"RUN12A45.JSON", "RUN00003.JSON", "RUN9999A.JSON"}), 4);
  EXPECT_EQ(next_report_number({"RUN12A45.JSON"}), 1);
  EXPECT_EQ(report_name(7), "RUN00007.JSON");
  // Five digits with leading zeros make the names' text order match run order. "RUN00009.JSON"
  // sorts before "RUN00010.JSON", and 999 before 1000 likewise.
  EXPECT_LT(report_name(9), report_name(10));
  EXPECT_LT(report_name(999), report_name(1000));
}

TEST(ReportLayout, BinsShowOnlyHowManyThereAre) {
  // A check's bins array is written only as its count: [0, 5, 0] becomes "[3 values]". The
  // element's other members stay on its one line.
  EXPECT_EQ(format_report("{\"checks\": [{\"base\": 568, \"bins\": [0, 5, 0], \"finding\": \"rate\"}], \"status\": 5}"),
            "{\n"
            "  \"checks\": [\n"
            "    {\"base\": 568, \"bins\": [3 values], \"finding\": \"rate\"}\n"
            "  ],\n"
            "  \"status\": 5\n"
            "}");
}

TEST(ReportLayout, OneMemberALineAndOneTestALine) {
  // Only the top object and its arrays are opened up. platform stays on one line as an object.
  // Each test element gets a line of its own. The empty "[ ]" is written "[]". The commas, colon,
  // braces and brackets inside the note's quotes are not taken for structure.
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

// ---- the image's rule for options= -----------------------------------------------

struct OptionsCase {
  const char* value;
  bool from_kernel;
  const char* error;  // a part of the one error line, or nullptr when the value passes
  std::vector<std::string> txbtest_words;
  const char* trace;
  unsigned long passes;
};

// A refused case expects what fresh Settings hold: no words, no trace, and one pass.
OptionsCase Refuse(const char* value, bool from_kernel, const char* error) {
  return {value, from_kernel, error, {}, "", 1};
}

class OptionsRule : public testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsRule, TakesOnlyWhatChangesWhatIsTestedAndHow) {
  const OptionsCase& c = GetParam();
  Settings s;
  // The kernel's form quotes the value, so a value with spaces stays one txbtest.options word, as
  // the kernel takes it.
  if (c.from_kernel) read_kernel_command_line(s, std::string("txbtest.options=\"") + c.value + "\"");
  else read_settings_file(s, std::string("options=") + c.value, "TXBTEST.CFG");
  if (c.error == nullptr) {
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.txbtest_words, c.txbtest_words);
    EXPECT_EQ(s.trace, c.trace);
    EXPECT_EQ(s.passes, c.passes);
    // trace_where is set exactly when a trace is named, so error lines can say where it was asked
    // for.
    EXPECT_EQ(s.trace_where.empty(), std::string(c.trace).empty());
  } else {
    ASSERT_EQ(s.errors.size(), 1u) << c.value;
    EXPECT_NE(s.errors[0].find(c.error), std::string::npos) << s.errors[0];
    // A refused value hands nothing on: no option, no trace.
    EXPECT_TRUE(s.options.empty());
    EXPECT_TRUE(s.txbtest_words.empty());
    EXPECT_EQ(s.trace, "");
    EXPECT_EQ(s.passes, 1u);
  }
}

// --passes may take its value as the next word or after '='. txbtest_words always holds it as two
// words ("--passes", "0") either way. --trace is taken out of txbtest_words and kept in trace. The
// name rule holds for both sources ("../TXBTEST.CFG" from the kernel is refused). RUNX.JSON is
// refused although next_report_number would not count it. RUN000~1.JSO is refused for its '~'.
INSTANTIATE_TEST_SUITE_P(
    Values, OptionsRule,
    testing::Values(
        // --explain is the console's to give: txbtest does not get it (see ExplainSetting).
        OptionsCase{"--no-realtime --explain", false, nullptr, {"--no-realtime"}, "", 1},
        OptionsCase{"--passes 10", false, nullptr, {"--passes", "10"}, "", 10},
        OptionsCase{"--passes=0", false, nullptr, {"--passes", "0"}, "", 0},
        OptionsCase{"--passes 4294967295", false, nullptr, {"--passes", "4294967295"}, "", 4294967295ul},
        OptionsCase{"--trace TRACE.TXT", false, nullptr, {}, "TRACE.TXT", 1},
        OptionsCase{"--trace=run-1_a.trc --passes 3", false, nullptr, {"--passes", "3"}, "run-1_a.trc", 3},
        // The name's length at its limit: 64 taken, 65 refused.
        OptionsCase{"--trace Txxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, nullptr, {}, "Txxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 1},
        OptionsCase{"--ignore-claims", true, nullptr, {"--ignore-claims"}, "", 1},
        // From the stick, --ignore-claims would let anyone's file write to ports a driver
        // has said are its own.
        Refuse("--ignore-claims", false, "--ignore-claims is taken only from the kernel's command line"),
        // Outputs, in both spellings, and everything else txbtest knows.
        Refuse("--trace /dev/sda", false, "--trace '/dev/sda': a trace is a plain file name, written in TXBTEST/"),
        Refuse("--trace=/dev/port", false, "--trace '/dev/port': a trace is a plain file name"),
        Refuse("--trace=../TXBTEST.CFG", true, "not a path"),
        Refuse("--trace ..", false, "not a path"),
        Refuse("--trace sub/t.txt", false, "not a path"),
        Refuse("--trace -", false, "begins with a letter or a digit"),
        Refuse("--trace .hidden", false, "begins with a letter or a digit"),
        Refuse("--trace TXBTEST.CFG", false, "TXBTEST.CFG is the stick's settings file"),
        Refuse("--trace txbtest.cfg", false, "settings file"),
        Refuse("--trace TXBTEST.CFG.", false, "does not end with '.'"),
        Refuse("--trace RUN00001.JSON", false, "names of the stick's reports"),
        Refuse("--trace run00007.json", false, "names of the stick's reports"),
        Refuse("--trace RUN00002.TMP", false, "names of the stick's reports"),
        Refuse("--trace RUNX.JSON", false, "names of the stick's reports"),
        Refuse("--trace RUN000~1.JSO", false, "only letters, digits"),
        Refuse("--trace a:b", false, "only letters, digits"),
        Refuse("--trace Txxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, "a trace's name has at most 64 characters"),
        Refuse("--trace", false, "--trace needs a file name"),
        Refuse("--trace a --trace=b", false, "--trace given twice"),
        Refuse("--report /dev/sda", false, "'--report' is not an option the image takes"),
        Refuse("--report=/dev/sda", true, "'--report=/dev/sda' is not an option the image takes"),
        Refuse("--speaker /dev/port", false, "'--speaker' is not an option"),
        Refuse("--help", false, "'--help' is not an option"),
        Refuse("-h", false, "'-h' is not an option"),
        Refuse("--version", true, "'--version' is not an option"),
        Refuse("--bus sim", false, "'--bus' is not an option"),
        Refuse("--card txb1", false, "'--card' is not an option"),
        Refuse("--clock=real", false, "'--clock=real' is not an option"),
        Refuse("--", false, "'--' is not an option"),
        Refuse("extra", false, "'extra' is not an option"),
        Refuse("--no-realtime=1", false, "--no-realtime takes no value"),
        Refuse("--explain --explain", false, "--explain given twice"),
        Refuse("--passes", false, "--passes needs a number"),
        Refuse("--passes x", false, "takes a whole number from 0 to 4294967295"),
        Refuse("--passes=-1", false, "whole number"),
        Refuse("--passes 4294967296", false, "whole number"),
        Refuse("--passes 99999999999999999999", false, "whole number")),
    [](const testing::TestParamInfo<OptionsCase>& info) {
      // Each name is the index, then the source, then the value with every byte that is not a
      // letter or digit turned into '_'. For example, "--trace a:b" from the file gives
      // "<index>_file___trace_a_b". The index keeps apart values that map to the same text.
      std::string name = std::to_string(info.index) + (info.param.from_kernel ? "_kernel_" : "_file_");
      // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
      for (const char* c = info.param.value; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// The file names a trace and two passes. The kernel's options=--explain then replaces all of that.
// The trace and passes return to their defaults, no word is handed on, and only explain_option is
// set.
TEST(OptionsRule, TheKernelsOptionsReplaceTheFilesEvenWhenRefused) {
  Settings s;
  read_settings_file(s, "options=--trace T.TXT --passes 2", "TXBTEST.CFG");
  EXPECT_EQ(s.trace, "T.TXT");
  // Where the trace was asked for: the file's name and the line.
  EXPECT_EQ(s.trace_where, "TXBTEST.CFG line 1");
  read_kernel_command_line(s, "txbtest.options=--explain");
  EXPECT_EQ(s.trace, "");
  EXPECT_TRUE(s.txbtest_words.empty());
  EXPECT_TRUE(s.explain_option);
  EXPECT_EQ(s.passes, 1u);
  // A refused value replaces the file's too: nothing of either is handed on.
  read_settings_file(s, "options=--trace T.TXT --passes 2", "TXBTEST.CFG");
  read_kernel_command_line(s, "txbtest.options=--trace=/dev/sda");
  // Only the kernel's refusal is an error. The file's options were dropped with it, so none of
  // their trace or passes remain.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.trace, "");
  EXPECT_TRUE(s.txbtest_words.empty());
  EXPECT_EQ(s.passes, 1u);
}

// The settings as the kernel writes them and the edges of their filters.
TEST(KernelCommandLine, TheLastWordBeforeTheKernelsNewlineIsRead) {
  Settings s;
  // The kernel's newline follows runs=3 directly, and the value must still read as 3.
  read_kernel_command_line(s, "BOOT_IMAGE=/boot/vmlinuz quiet txbtest.then=reboot txbtest.runs=3\n");
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.runs, 3);
  EXPECT_EQ(s.then, Then::reboot);
  // The quoted value is the last word before the newline, and it still gives two passes.
  read_kernel_command_line(s, "quiet txbtest.options=\"--passes 2\"\n");
  EXPECT_EQ(s.passes, 2u);
}

TEST(Printable, KeepsExactlyTheAsciiFromSpaceToTilde) {
  // Only 0x20 to 0x7E are kept. 0x1F and 0x7F lie just outside that range, and 0x80 and 0xFF lie
  // above ASCII; each becomes '?'.
  EXPECT_EQ(printable("\x1F\x20\x7E\x7F\x80\xFF"), "? ~???");
}

TEST(SettingsFile, RunsTakesSixDigitsAtMost) {
  // The limit is on the number of digits, leading zeros included, and not only on the value.
  // "000999" (six digits) is 999, but "0000999" (seven) is refused although its value is also 999.
  const struct {
    const char* value;
    int runs;  // 0: refused
  } cases[] = {{"999", 999}, {"1000", 0}, {"000999", 999}, {"0000999", 0}, {"000001", 1}, {"0000001", 0}, {"1", 1}, {"0", 0}};
  for (const auto& c : cases) {
    Settings s;
    read_settings_file(s, std::string("runs=") + c.value, "TXBTEST.CFG");
    EXPECT_EQ(s.runs, c.runs) << c.value;
    // runs stays 0 on every refusal, so an empty error list must go with every nonzero result.
    EXPECT_EQ(s.errors.empty(), c.runs != 0) << c.value;
  }
}

TEST(SplitWords, SplitsAtBlanksAndKeepsEverythingElse) {
  // Only spaces and tabs split. Quotes, backquotes, '$(' and '*' stay inside words, so the quoted
  // "a b" gives two words, "\"a" and "b\"". Blanks at either end give no empty words.
  EXPECT_EQ(split_words(" $(reboot) ';'\t\"a b\" `x` * "),
            (std::vector<std::string>{"$(reboot)", "';'", "\"a", "b\"", "`x`", "*"}));
}

// ---- the trace's file in TXBTEST/ -------------------------------------------------

class TraceFolder : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX of this writable array, making each test's folder new. The
    // descriptor on the folder is the `dir` that the trace functions take.
    char name[] = "/tmp/trace-folder-test.XXXXXX";
    // A failed ASSERT in SetUp ends the setup, and the test's body is not run.
    ASSERT_NE(mkdtemp(name), nullptr);
    path = name;
    dir = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
  }
  void TearDown() override {
    close(dir);
    // Removes the folder with everything the test made in it. rm removes links themselves, not
    // what they point to.
    const std::string rm = "rm -rf '" + path + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }
  void file(const char* name, const char* text) {
    // Creates or empties the file in the test's folder, so each test starts with exactly the text
    // given.
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A short write fails the test; the text is written without its terminating NUL.
    ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    close(fd);
  }
  std::string path;
  int dir = -1;
};

TEST_F(TraceFolder, OnlyANewOrRegularFileWithOneNameIsATrace) {
  // The folder gets one file of each kind, named like a trace. The links point to a device path,
  // to a file in the folder, and to a path that does not exist. The end of the test checks that
  // refusing them touched or made nothing.
  file("REGULAR.TXT", "old trace");
  file("TARGET.TXT", "someone else's file");
  ASSERT_EQ(symlinkat("/dev/sda", dir, "TODEV.TXT"), 0);
  ASSERT_EQ(symlinkat("TARGET.TXT", dir, "TOFILE.TXT"), 0);
  ASSERT_EQ(symlinkat("/nonexistent/new", dir, "DANGLING.TXT"), 0);
  ASSERT_EQ(mkfifoat(dir, "FIFO.TXT", 0644), 0);
  ASSERT_EQ(mkdirat(dir, "FOLDER.TXT", 0755), 0);
  // HARD.TXT is a second name for TARGET.TXT's file, so that file now has two names. It must be
  // refused under HARD.TXT.
  ASSERT_EQ(linkat(dir, "TARGET.TXT", dir, "HARD.TXT", 0), 0);
  // Making a character device needs privilege. `device` records whether it was made, and without
  // it that case is skipped in the loop.
  const bool device = mknodat(dir, "DEVICE.TXT", S_IFCHR | 0600, makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    const char* problem;  // nullptr: may be written
  } cases[] = {
      {"NEW.TXT", nullptr},
      {"REGULAR.TXT", nullptr},
      {"TODEV.TXT", "it is a link"},
      {"TOFILE.TXT", "it is a link"},
      {"DANGLING.TXT", "it is a link"},
      {"FIFO.TXT", "it is a FIFO"},
      {"FOLDER.TXT", "it is a folder"},
      {"HARD.TXT", "other names"},
      {"DEVICE.TXT", device ? "it is a device" : nullptr},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "DEVICE.TXT" && !device) continue;  // mknod needs root
    // bytes starts at 1 so that a refused name shows trace_file_problem set it to 0.
    unsigned long long bytes = 1;
    // Both functions are asked about each name and must agree. A name with no problem opens. A
    // refused name fails to open, with the same reason in `why`.
    const std::string problem = trace_file_problem(dir, c.name, bytes);
    std::string why;
    const int fd = open_trace_file(dir, c.name, why);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, "") << c.name;
      EXPECT_GE(fd, 0) << c.name << ": " << why;
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      // REGULAR.TXT held "old trace"; opening it must leave it empty.
      EXPECT_EQ(st.st_size, 0) << c.name << " is emptied";
      // The descriptor is close-on-exec, so programs the console starts do not inherit it.
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      close(fd);
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_NE(why.find(c.problem), std::string::npos) << c.name << ": " << why;
      EXPECT_EQ(bytes, 0u);
    }
  }
  // Nothing a refused name led to was touched or made.
  char buf[64] = {};
  // TARGET.TXT must still read back all 19 bytes of its text. Neither TOFILE.TXT's link nor
  // HARD.TXT's second name emptied it.
  const int target = openat(dir, "TARGET.TXT", O_RDONLY);
  ASSERT_GE(target, 0);
  EXPECT_EQ(read(target, buf, sizeof buf), 19);
  close(target);
  // The dangling link's target must still be absent: no file was made where it points.
  EXPECT_EQ(access("/nonexistent/new", F_OK), -1);
}

TEST_F(TraceFolder, AnOldTracesRoomCounts) {
  // A 10000-byte old trace. The room reported must be at least its size, and may be more, since a
  // file can take whole blocks.
  file("OLD.TXT", std::string(10000, 'x').c_str());
  unsigned long long bytes = 0;
  EXPECT_EQ(trace_file_problem(dir, "OLD.TXT", bytes), "");
  EXPECT_GE(bytes, 10000u);
}

// ---- the room of the reports -------------------------------------------------------

TEST(ReportRoom, HoldsTheLargestReportOfItsPasses) {
  // Measured with txbtest: 4,409 bytes for one pass, 5,181 with no card, 555,040 with
  // 3,000 passes that all failed.
  EXPECT_GE(report_room(1, 512), 5181u);
  // 3000 passes is more than the 2000 a report keeps, so this is the largest report. Its room must
  // still hold the measured 555040 bytes.
  EXPECT_GE(report_room(3000, 512), 555040u);
  // Passes 0 runs until a break, with no bound, so it gets the room of the most passes a report
  // keeps.
  EXPECT_EQ(report_room(0, 512), report_room(3000, 512));     // until a break: the most
  // 5000 passes are cut to the 2000 kept, so the room is the same as for 2000.
  EXPECT_EQ(report_room(5000, 512), report_room(2000, 512));  // 2000 passes kept at most
  // The largest report's room stays below min_trace_room, which is 1 << 20 = 1048576 bytes.
  EXPECT_LT(report_room(3000, 512), min_trace_room);
  EXPECT_EQ(report_room(1, 32768) % 32768, 0u);
  // A cluster of 0 still gives a whole multiple of 512 bytes.
  EXPECT_EQ(report_room(1, 0) % 512, 0u);
}

// ---- a run's report ----------------------------------------------------------------

TEST(RunReport, IsReadAsJsonNotSearched) {
  ReportSummary s;
  // Spacing the layout does not promise, and a string that holds what a search looked for.
  ASSERT_TRUE(read_report("{\"note\": \"\\\"outcome\\\": \\\"passed\\\"\",\n\"failed\":0,"
                          "\"outcome\" :\"no card\",\"status\":5}", s));
  // The note holds "outcome": "passed" escaped inside a string, ahead of the real member. A text
  // search would find it first, but the parser reads the real outcome, "no card", in spite of the
  // odd spacing around ':'.
  EXPECT_EQ(s.outcome, "no card");
  EXPECT_EQ(verdict(s), "no working card found");
  ASSERT_TRUE(read_report("{\"failed\": 3, \"outcome\": \"failed\", \"status\": 74, \"run_status\": 3}", s));
  EXPECT_EQ(verdict(s), "3 tests failed");
  // Status 74 carries the run's own status in run_status, which is 3 here.
  EXPECT_EQ(s.status, 74);
  EXPECT_EQ(s.run_status, 3);
  ASSERT_TRUE(read_report("{\"failed\": 1, \"outcome\": \"failed\", \"status\": 1}", s));
  EXPECT_EQ(verdict(s), "1 test failed");
  // s is reused from the call before, which set run_status to 3. With status 1, reading must reset
  // it to -1 and not keep the old 3.
  EXPECT_EQ(s.run_status, -1);
  ASSERT_TRUE(read_report("{\"failed\": 0, \"outcome\": \"passed\", \"status\": 0}", s));
  EXPECT_EQ(verdict(s), "all tests passed");
  ASSERT_TRUE(read_report("{\"outcome\": \"user break\", \"status\": 1}", s));
  EXPECT_EQ(verdict(s), "broken off by the user");
  // Each text lacks something read_report needs. They are: empty text, an unclosed object, an
  // array, null, no status, no outcome, an unknown outcome, an outcome that is not a string, a
  // status given as a string, and an object with no closing brace.
  for (const char* bad : {"", "{", "[]", "null", "{\"outcome\": \"passed\"}", "{\"status\": 0}",
                          "{\"outcome\": \"great\", \"status\": 0}", "{\"outcome\": 1, \"status\": 0}",
                          "{\"outcome\": \"passed\", \"status\": \"0\"}", "{\"outcome\": \"passed\", \"status\": 0"}) {
    EXPECT_FALSE(read_report(bad, s)) << bad;
  }
}

// Each wait status is built as exit status << 8, the layout that WEXITSTATUS reads. 9 alone is a
// process ended by signal 9. Status 0 without a report means the run printed help or its version.
// 127 is the shell's status for a command it could not start. Any status not in the table, such as
// 5, is named as it stands.
TEST(RunReport, ARunWithoutOneSaysWhyNothingWasTested) {
  const struct {
    int status;
    const char* reason;
  } cases[] = {
      {0 << 8, "ran no test (status 0 without a report: it printed its help or its version)"},
      {64 << 8, "refused its options (status 64)"},
      {69 << 8, "no access to the I/O ports on this PC (status 69)"},
      {73 << 8, "output file could not be opened (status 73)"},
      {74 << 8, "no report was written (status 74)"},
      {77 << 8, "no permission for the I/O ports (status 77)"},
      {127 << 8, "could not be started"},
      {255 << 8, "fatal error (status 255)"},
      {5 << 8, "status 5 and wrote no report"},
      {9, "ended by signal 9"},
  };
  for (const auto& c : cases) {
    // Each reason is searched for as part of the line, so the line may say more around it.
    EXPECT_NE(not_tested_reason(c.status).find(c.reason), std::string::npos) << not_tested_reason(c.status);
  }
}

// ---- explain= ------------------------------------------------------------------------

struct ExplainCase {
  std::string_view file;
  const char* cmdline;
  bool explain;
  // A part of the one error line expected, or nullptr when the settings pass.
  const char* error;  // a part of the one error line, or nullptr
};

class ExplainSetting : public testing::TestWithParam<ExplainCase> {};

// The explain setting ends on for most cases and off only when told. Whatever source asked for
// --explain, txbtest_words must never hold it.
TEST_P(ExplainSetting, IsOnUnlessSaidOtherwiseAndNeverHandedToTxbtest) {
  const ExplainCase& c = GetParam();
  const Settings s = settings_of(c.file, c.cmdline);
  if (c.error == nullptr) {
    EXPECT_TRUE(s.errors.empty()) << s.errors.front();
    EXPECT_EQ(s.explain, c.explain);
  } else {
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_NE(s.errors[0].find(c.error), std::string::npos) << s.errors[0];
  }
  // Checked for every case, refused ones included.
  for (const std::string& w : s.txbtest_words) EXPECT_NE(w, "--explain");
}

// The cases show several rules. explain is on when nothing is given. yes and no are read in any
// case. explain=no with --explain gives one error, whichever source gives either. The kernel's
// options without --explain drop the file's --explain, so explain=no stands. A bare
// txbtest.explain, with no value, is a refused value and not a note.
INSTANTIATE_TEST_SUITE_P(
    Sources, ExplainSetting,
    testing::Values(ExplainCase{"", "", true, nullptr},
                    ExplainCase{"explain=no\n", "", false, nullptr},
                    ExplainCase{"Explain = No\r\n", "", false, nullptr},
                    ExplainCase{"explain=yes\n", "", true, nullptr},
                    ExplainCase{"", "quiet txbtest.explain=no", false, nullptr},
                    // The kernel's word replaces the file's.
                    ExplainCase{"explain=no\n", "txbtest.explain=yes", true, nullptr},
                    ExplainCase{"explain=yes\n", "txbtest.explain=NO", false, nullptr},
                    // options=--explain says the same as explain=yes, and is given once.
                    ExplainCase{"options=--explain\n", "", true, nullptr},
                    ExplainCase{"explain=yes\noptions=--no-realtime --explain\n", "", true, nullptr},
                    ExplainCase{"", "txbtest.options=--explain txbtest.explain=yes", true, nullptr},
                    ExplainCase{"explain=no\noptions=--explain\n", "", true, "explain=no and options=--explain"},
                    ExplainCase{"options=--explain\n", "txbtest.explain=no", true, "explain=no and options=--explain"},
                    // The kernel's options replace the file's --explain.
                    ExplainCase{"explain=no\noptions=--explain\n", "txbtest.options=--no-realtime", false, nullptr},
                    ExplainCase{"explain=maybe\n", "", true, "explain=maybe: explain takes yes or no"},
                    ExplainCase{"explain=no\nexplain=no\n", "", true, "explain given twice"},
                    ExplainCase{"", "txbtest.explain", true, "explain takes yes or no"}),
    [](const testing::TestParamInfo<ExplainCase>& info) { return std::to_string(info.index); });

// ---- lines for the screen -------------------------------------------------------------

struct WrapCase {
  const char* text;
  std::size_t width, indent;
  std::vector<std::string> lines;
};

class Wrap : public testing::TestWithParam<WrapCase> {};

// The whole list of lines must match, including the empty line that empty text gives.
TEST_P(Wrap, BreaksAtSpacesWithinTheWidth) {
  const WrapCase& c = GetParam();
  EXPECT_EQ(wrap(c.text, c.width, c.indent), c.lines);
}

// Some cases worked through. At width 20, "the host delivered 1" is exactly 20 characters and
// stays one line. At width 12 with indent 4, "  Tests 1" keeps its leading spaces, since adding "
// and" would reach 13. At width 8 with indent 2, the 17-character "/proc/self/fd/3/x" is cut into
// pieces of 6 after the indent. "word  word  word" does not fit, so its double spaces become
// single.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    testing::Values(WrapCase{"", 80, 0, {""}},
                    WrapCase{"the host delivered 1 timer tick late", 20, 0, {"the host delivered 1", "timer tick late"}},
                    // Never inside a word: "delive" / "red".
                    WrapCase{"it was delivered late", 12, 0, {"it was", "delivered", "late"}},
                    WrapCase{"  Tests 1 and 2, one tick", 12, 4, {"  Tests 1", "    and 2,", "    one tick"}},
                    WrapCase{"exactly ten", 11, 0, {"exactly ten"}},
                    WrapCase{"exactly ten!", 11, 0, {"exactly", "ten!"}},
                    // A word longer than a line is cut where the line ends.
                    WrapCase{"see /proc/self/fd/3/x now", 8, 2, {"see", "  /proc/", "  self/f", "  d/3/x", "  now"}},
                    WrapCase{"one\ntwo three", 5, 0, {"one", "two", "three"}},
                    WrapCase{"a\n\nb", 5, 0, {"a", "", "b"}},
                    // A line that fits keeps its spacing: a table's columns.
                    WrapCase{"1 Bin filling     225  PASSES", 40, 0, {"1 Bin filling     225  PASSES"}},
                    WrapCase{"word  word  word", 10, 0, {"word word", "word"}}),
    [](const testing::TestParamInfo<WrapCase>& info) { return std::to_string(info.index); });

// ---- the report's view, on reports the diagnostic wrote ---------------------------------

std::string txbtest_report(const std::string& options) {
  // mkstemp makes a new, empty file under a unique name. It is closed at once so txbtest can open
  // it by name through --report.
  char name[] = "/tmp/txbview-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return "";
  close(fd);
  // TXBTEST_PATH comes from the build. Standard input is /dev/null, so the run reads end of input
  // and not the terminal. All of its output is thrown away; only the report file counts.
  const std::string command = std::string(TXBTEST_PATH) + " " + options + " --report " + name + " </dev/null >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::string text;
  // std::system gives -1 only when no shell could be run. Any exit status of txbtest, failing runs
  // included, still leads to the report being read.
  if (status != -1) {
    if (std::FILE* f = std::fopen(name, "r")) {
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
  }
  // The file is removed whatever happened. An empty result means there was no report to read.
  unlink(name);
  return text;
}

// The page (from 0) that holds `text`, or -1.
int page_of(const std::vector<std::vector<std::string>>& pages, const std::string& text) {
  // Searches within one line at a time, so text that a line break splits is not found.
  for (std::size_t p = 0; p < pages.size(); ++p)
    for (const std::string& l : pages[p])
      if (l.find(text) != std::string::npos) return static_cast<int>(p);
  return -1;
}

// All pages' lines, joined for the messages of failed expectations.
std::string all_text(const std::vector<std::vector<std::string>>& pages) {
  std::string s;
  for (const auto& p : pages)
    for (const std::string& l : p) s += l + "\n";
  return s;
}

// The pages' text with each line break and the indent after it as one space: what the
// words say, wherever the lines were broken.
std::string words_of(const std::vector<std::vector<std::string>>& pages) {
  // Joining lines this way lets a phrase be found wherever the view broke it. For example, "
  // Tests 1" and "    and 2," give "Tests 1 and 2,".
  std::string s;
  for (const auto& p : pages) {
    for (const std::string& l : p) {
      std::size_t i = 0;
      while (i < l.size() && l[i] == ' ') ++i;
      if (!s.empty()) s += ' ';
      s += l.substr(i);
    }
  }
  return s;
}

struct ViewCase {
  const char* options;  // txbtest's, on the simulated bus
  const char* outcome;  // the view's result line
  const char* address;  // the card's address as the view shows it, or nullptr for none
  // Phrases that must be in the view with explain on, and absent with it off.
  std::vector<const char*> explained;  // in the explanation, with explain on
};

class ReportView : public testing::TestWithParam<ViewCase> {};

TEST_P(ReportView, FitsEachScreenPageByPageWithTheExplanationWhereItBelongs) {
  const ViewCase& c = GetParam();
  const std::string json = txbtest_report(c.options);
  ASSERT_FALSE(json.empty()) << c.options;
  // The view's result line names the outcome. A case with no address is a run that found no card.
  const bool failed = std::string(c.outcome).find("failed") != std::string::npos;
  const bool no_card = c.address == nullptr;
  // Three screens are used: the usual 80x25, a larger 100x37, and a narrow 40x12, each with
  // explain on and off.
  for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{80, 25}, {100, 37}, {40, 12}}) {
    for (bool explain : {true, false}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + (explain ? "" : " explain=no"));
      // The context gives the saved name for the title, the `how` text for the run line, and
      // explain.
      const auto pages = report_view(json, {"TXBTEST/RUN00001.JSON", "options --passes 1", explain}, width, height);
      ASSERT_FALSE(pages.empty());
      for (std::size_t p = 0; p < pages.size(); ++p) {
        // Each page leaves the screen's last line free for the key that turns the page or for the
        // menu.
        EXPECT_LE(pages[p].size(), height - 1) << "page " << p + 1 << all_text(pages);
        for (const std::string& l : pages[p]) EXPECT_LE(l.size(), width) << l;
        EXPECT_EQ(pages[p][0].find("The last run's report"), 0u) << pages[p][0];
      }
      const std::string text = words_of(pages);
      EXPECT_EQ(text.find("The last run's report (TXBTEST/RUN00001.JSON)"), 0u) << text;
      // At 40 columns only the page sizes and titles are checked, since long phrases break
      // differently there.
      if (width < 80) continue;  // the narrow screen: only the sizes
      EXPECT_NE(text.find(std::string("Result: ") + c.outcome), std::string::npos) << text;
      EXPECT_NE(text.find("Started: 20"), std::string::npos) << text;
      EXPECT_NE(text.find(" UTC (this PC's clock)"), std::string::npos) << text;
      // The run line joins txbtest's own description of the run with the `how` text from the
      // context.
      EXPECT_NE(text.find("Run: txbtest 2.10 on the simulated bus, virtual clock; options --passes 1"), std::string::npos) << text;
      EXPECT_NE(text.find(no_card ? std::string("Card: none found") : std::string("at address ") + c.address + " hex"),
                std::string::npos) << text;
      EXPECT_NE(text.find("This PC's timing: not watched"), std::string::npos) << text;
      if (!no_card) {
        EXPECT_NE(text.find("Passes: "), std::string::npos) << text;
        // Each test with its figure, limits and verdict, from the report itself.
        const std::string figures = std::string(c.options) + " ";
        for (const char* name : {"1 Bin filling", "2 Elapsed counts", "3 Multiple pass bin filling", "4 Multiple pass elapsed counts"}) {
          EXPECT_NE(text.find(name), std::string::npos) << text;
        }
        // With a card found, a test's limits are shown; here "must be 256" is searched for.
        EXPECT_NE(text.find("must be 256"), std::string::npos) << text;
      }
      for (const char* e : c.explained) {
        if (explain) EXPECT_NE(text.find(e), std::string::npos) << e << text;
        else EXPECT_EQ(text.find(e), std::string::npos) << e << text;
      }
      // With explain off, none of the explanation's phrases and none of the bins' maps may appear.
      if (!explain) {
        EXPECT_EQ(text.find("Bins of the"), std::string::npos) << text;
        continue;
      }
      // The explanation's heading depends on the outcome: the search's for no card, the
      // measurement's otherwise.
      const int why = page_of(pages, no_card ? "Why no card was found:" : "What the measurement says");
      ASSERT_GE(why, 0) << text;
      if (failed || no_card) {
        // The explanation first: on the first page, before the run's own lines.
        EXPECT_EQ(why, 0) << text;
        EXPECT_LT(text.find(no_card ? "Why no card was found:" : "What the measurement says"), text.find("Started: ")) << text;
        EXPECT_NE(text.find("Next: "), std::string::npos) << text;
      } else {
        // A summary on one screen: everything but the bins' maps fits the first page.
        for (const char* part : {"Started: ", "Card: ", "4 Multiple pass elapsed counts", "Passes: ", "This PC's timing"}) {
          // For a passed run, every part of the summary must be on page 0.
          EXPECT_EQ(page_of(pages, part), 0) << part << text;
        }
      }
      if (!no_card) {
        // The full explanation stays in the view: the bins' maps, on pages of their own.
        const int bins = page_of(pages, "Bins of the one-tick window");
        // With a card found, the bins' maps come on a page after the explanation's.
        EXPECT_GT(bins, why) << text;
        EXPECT_NE(text.find("Empty bins: "), std::string::npos) << text;
      }
    }
  }
}

// Each case runs txbtest on the simulated bus with these options. There are two with no card,
// three that pass at different addresses or ready states, and two with a period of 245. The last
// case runs 2100 passes, and its explanation names the pass it speaks of.
INSTANTIATE_TEST_SUITE_P(
    Runs, ReportView,
    testing::Values(
        ViewCase{"--card none", "no working card found (status 5).", nullptr,
                 {"238 (also after the mode word), 298, 2B8, 2D8: nothing answers: every read gives",
                  "Next: seat the card firmly in its slot, check that its address switches select"}},
        ViewCase{"--card txb2,fault=stuck", "no working card found (status 5).", nullptr,
                 {"238 (also after the mode word): a card answers, but its counter stands", "298, 2B8, 2D8: nothing answers",
                  "Next: a card answers but its counter does not count"}},
        ViewCase{"--card txb2", "all tests passed (status 0).", "238",
                 {"Tests 1 and 2, one tick: 231 counts elapsed, a period of 237.8 us",
                  "as a TXB-2 or TXB-3 does."}},
        ViewCase{"--card txb3@2d8", "all tests passed (status 0).", "2D8",
                 {"Tests 3 and 4, three ticks:", "Only at 238 are the models told apart: a card found at 2D8 is taken",
                  "The search: 238, 298, 2B8: nothing answers", "2D8: a card's counter runs here."}},
        ViewCase{"--card txb1,ppi=ready", "all tests passed (status 0).", "238",
                 {"After a reset the card read ready at once, as a TXB-1 does", "from the 242 us of a TXB-1"}},
        ViewCase{"--card txb2,period=245", "3 tests failed (status 3).", "238",
                 {"a period of 245.2 us, +3.0% from", "test 2 passes periods of 237.8 to 239.8 us",
                  "Test 1: 225 of the 256 bins filled in one tick, where 226 to 234 pass"}},
        ViewCase{"--card txb2,period=245 --passes 2100", "3 tests failed (status 3).", "238",
                 {"What the measurement says (pass 1):"}}),
    [](const testing::TestParamInfo<ViewCase>& info) { return std::to_string(info.index); });

// What the first page of the view holds on an 80x25 screen, as the bench image's guide
// says: with no card, the whole report on one page; with tests passed, the summary (the
// tests' table included) first; with tests failed, the explanation and the next step,
// then when and how it ran and the card, and the tests' table on the next page. Every
// page's title counts the pages, a single page's too.
struct FirstPageCase {
  const char* options;
  std::size_t pages;
  std::vector<const char*> first;  // on the first page, in this order
  // nullptr when no page after the first is checked.
  const char* later;               // the first thing on the second page, or nullptr
};

class ViewFirstPage : public testing::TestWithParam<FirstPageCase> {};

TEST_P(ViewFirstPage, HoldsWhatTheGuideSaysOnAnEightyByTwentyFiveScreen) {
  // Only the 80x25 screen with explain on; the title's saved name is fixed.
  const FirstPageCase& c = GetParam();
  const std::string json = txbtest_report(c.options);
  ASSERT_FALSE(json.empty()) << c.options;
  const auto pages = report_view(json, {"TXBTEST/RUN00001.JSON", "", true}, 80, 25);
  ASSERT_EQ(pages.size(), c.pages) << all_text(pages);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // Every title says "page P of N", and a single page's title says "page 1 of 1".
    EXPECT_EQ(pages[p][0], "The last run's report (TXBTEST/RUN00001.JSON), page " + std::to_string(p + 1) + " of " +
                               std::to_string(pages.size()) + ":");
  }
  std::string first;
  for (const std::string& l : pages[0]) first += l + "\n";
  std::size_t at = 0;
  for (const char* t : c.first) {
    // Each part is searched from where the one before was found, so the parts must appear in the
    // listed order.
    const std::size_t found = first.find(t, at);
    ASSERT_NE(found, std::string::npos) << t << "\n" << first;
    at = found;
  }
  // The later part must be missing from the first page and begin the second.
  if (c.later) {
    EXPECT_EQ(first.find(c.later), std::string::npos) << first;
    EXPECT_EQ(page_of(pages, c.later), 1) << all_text(pages);
  }
}

// With no card, the whole report fits one page. A passed run takes 3 pages and a failed run 4. For
// the failed run, the tests' table starts on the second page.
INSTANTIATE_TEST_SUITE_P(
    Runs, ViewFirstPage,
    testing::Values(
        FirstPageCase{"--card none", 1,
                      {"Result: no working card found", "Why no card was found:", "Next: ", "Started: ", "Card: none found",
                       "This PC's timing: "},
                      nullptr},
        FirstPageCase{"--card txb2", 3,
                      {"Result: all tests passed", "Started: ", "Card: ", "1 Bin filling", "4 Multiple pass elapsed counts",
                       "Passes: 1.", "This PC's timing: ", "What the measurement says:"},
                      nullptr},
        FirstPageCase{"--card txb2,period=245", 4,
                      {"Result: 3 tests failed", "What the measurement says:", "Next: ", "Started: ", "Run: ", "Card: "},
                      "1 Bin filling"}),
    [](const testing::TestParamInfo<FirstPageCase>& info) { return std::to_string(info.index); });

// This PC's disturbance, as the real clock's report gives it; one of each is singular.
TEST(ReportView, SaysWhatThisPCDidToTheTiming) {
  std::string json = txbtest_report("--card txb2");
  // More than 2 bytes, so there is a closing brace to cut at.
  ASSERT_GT(json.size(), 2u);
  // The last '}' closes the top object. The head keeps everything before it, so a host member can
  // be added before the object is closed again.
  const std::size_t end = json.rfind('}');
  const std::string head = json.substr(0, end);
  auto view_of = [&](const std::string& host) {
    // An empty saved name makes the title read "(not saved)", which is checked below.
    return words_of(report_view(head + ", \"host\": " + host + "}\n", {"", "", true}, 80, 25));
  };
  // The view gives nanoseconds in milliseconds to one decimal. 4115477 ns is 4.1 ms, 2948431 ns is
  // 2.9 ms, and 2917246 ns is 2.9 ms.
  std::string text = view_of("{\"late_ticks\": 4, \"worst_late_ns\": 2948431, \"stalls\": 64, \"worst_stall_ns\": 4115477, "
                             "\"skewed_windows\": 4, \"worst_skew_ns\": 2917246, \"windows_measured_again\": 3, \"disturbed_windows\": 3}");
  EXPECT_NE(text.find("This PC's timing: it held the test off 64 times (the worst 4.1 ms), delivered 4 timer "
                      "ticks late (the worst 2.9 ms) and skewed 4 windows (the worst 2.9 ms); 3 windows "
                      "were measured again, 3 of them still disturbed."),
            std::string::npos) << text;
  // With counts of 1, each phrase is singular: "1 time", "1 timer tick", "1 window was". A count
  // of 0 disturbed windows is still stated.
  text = view_of("{\"late_ticks\": 1, \"worst_late_ns\": 1000000, \"stalls\": 1, \"worst_stall_ns\": 2000000, "
                 "\"skewed_windows\": 1, \"worst_skew_ns\": 500000, \"windows_measured_again\": 1, \"disturbed_windows\": 0}");
  EXPECT_NE(text.find("held the test off 1 time (the worst 2.0 ms), delivered 1 timer tick late"), std::string::npos) << text;
  EXPECT_NE(text.find("1 window was measured again, 0 of them still disturbed."), std::string::npos) << text;
  // With every count at 0, the line becomes one phrase: no disturbance seen.
  text = view_of("{\"late_ticks\": 0, \"worst_late_ns\": 0, \"stalls\": 0, \"worst_stall_ns\": 0, "
                 "\"skewed_windows\": 0, \"worst_skew_ns\": 0, \"windows_measured_again\": 0, \"disturbed_windows\": 0}");
  EXPECT_NE(text.find("This PC's timing: no disturbance seen."), std::string::npos) << text;
  EXPECT_EQ(text.find("The last run's report (not saved)"), 0u) << text;
  // The card was found, so the sentence about hiding a card is left out.
  EXPECT_EQ(text.find("cannot have hidden a card"), std::string::npos) << text;
}

// No card, and a disturbed run: whether the disturbance can have hidden the card.
TEST(ReportView, SaysWhenTheDisturbanceCannotHaveHiddenTheCard) {
  // Two late ticks and nothing else: enough for a disturbance line in every view.
  const std::string host = ", \"host\": {\"late_ticks\": 2, \"worst_late_ns\": 1000000, \"stalls\": 0, "
                           "\"worst_stall_ns\": 0, \"skewed_windows\": 0, \"worst_skew_ns\": 0, "
                           "\"windows_measured_again\": 0, \"disturbed_windows\": 0}}\n";
  // The sentence must appear for nothing answering, a counter that stands, and a stuck bit. It
  // must be absent for period=400, which is not one of those three findings.
  for (const auto& [card, stands] : {std::pair<const char*, bool>{"none", true}, {"txb2,fault=stuck", true},
                                     {"txb2,fault=bit3=1", true}, {"txb2,period=400", false}}) {
    const std::string json = txbtest_report(std::string("--card ") + card);
    ASSERT_GT(json.size(), 2u);
    const std::string text = words_of(report_view(json.substr(0, json.rfind('}')) + host, {"", "", true}, 80, 25));
    EXPECT_NE(text.find("delivered 2 timer ticks late"), std::string::npos) << text;
    EXPECT_EQ(text.find("It cannot have hidden a card: nothing answering, a counter that stands and a stuck bit "
                        "are no disturbance's doing.") != std::string::npos,
              stands)
        << card << text;
  }
}

// After a search that found no card, the screen's explanation: one line a finding.
TEST(NoCardExplanation, SaysWhatEachAddressSawAndWhatToDoNext) {
  // The card sits at 2B8 with bit 3 stuck at 1. The three addresses that saw nothing share one
  // line, and 2B8 gets its own. The Next line follows the one finding of a card that answers.
  const auto why = no_card_explanation(txbtest_report("--card txb2@2b8,fault=bit3=1"));
  std::string text;
  for (const Paragraph& p : why) text += p.text + "\n";
  EXPECT_EQ(text,
            "Why no card was found:\n"
            "  238 (also after the mode word), 298, 2D8: nothing answers: every read gives FF (no card there, or the "
            "card's address switches are set to another address).\n"
            "  2B8: the counter runs, but counter bit 3 stuck at 1 (it never changes).\n"
            "Next: a card answers but its counter does not count as a TXB card's does. Seat it firmly, try another "
            "slot and run the test again (R); a card that shows the same in another slot is faulty.\n");
  // A no-card report with no checks gives nothing, and so does text that is not JSON.
  EXPECT_TRUE(no_card_explanation("{\"outcome\": \"no card\", \"status\": 5}").empty());
  EXPECT_TRUE(no_card_explanation("not JSON").empty());
}

// docs/bench-image.md shows the screen after a run with no card: the same words, broken
// where an 80-column screen breaks them.
TEST(NoCardExplanation, IsTheOneTheBenchImagesDocsShow) {
  // Reads the guide's markdown and finds the code block that holds the no-card screen.
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/docs/bench-image.md");
  std::vector<std::string> block;
  bool inside = false;
  for (std::string l; std::getline(in, l);) {
    // Drops the two-space indent of a list item. Lines too short to hold it become empty.
    const std::string line = l.size() > 2 ? l.substr(2) : "";  // the list item's indent
    // Starts only once a fence has opened a block (block not empty) and that block's line reads
    // the heading.
    if (!inside && line == "Why no card was found:" && !block.empty()) inside = true;
    // A fence inside the wanted block ends the search. Any other fence starts a new block, with a
    // "" placeholder marking that it is open.
    if (l.find("```") != std::string::npos) {
      if (inside) break;
      block.clear();
      block.push_back("");  // a fence: a block begins
      continue;
    }
    if (inside) block.push_back(line);
  }
  ASSERT_FALSE(block.empty()) << "no screen of a missing card in docs/bench-image.md";
  std::vector<std::string> screen;
  // The screen as the console shows it: each paragraph wrapped to 80 columns with its indent, then
  // the result line.
  for (const Paragraph& p : no_card_explanation(txbtest_report("--card none")))
    for (const std::string& l : wrap(p.text, 80, p.indent)) screen.push_back(l);
  screen.push_back("Result: no working card found.");
  // The placeholder is skipped; the rest of the block must equal the screen line for line.
  EXPECT_EQ(std::vector<std::string>(block.begin() + 1, block.end()), screen);
}

// The settings file the image ships: every key named in its comments, and nothing set.
TEST(ShippedSettingsFile, NamesEveryKeyAndSetsNothing) {
  // Read in binary, so CR LF and any byte-order mark reach the reader just as they are on the
  // stick.
  std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/image/TXBTEST.CFG", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // Each key appears only in a commented-out line.
  for (const char* key : {"# runs=", "# then=", "# explain=", "# options="}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  Settings s;
  read_settings_file(s, text, "TXBTEST.CFG");
  // Read as the console reads it, the shipped file gives no error and leaves every setting at its
  // default, explain included.
  EXPECT_TRUE(s.errors.empty()) << s.errors.front();
  EXPECT_EQ(s.runs, 0);
  EXPECT_TRUE(s.options.empty());
  EXPECT_FALSE(s.explain_given);
}

}  // namespace
