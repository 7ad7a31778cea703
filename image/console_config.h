// The bench image's settings and the small text jobs of its console program: the
// settings file TXBTEST/TXBTEST.CFG and the kernel's command line (txbtest.KEY=VALUE),
// the names of the saved reports, the image's rule for the options it hands to txbtest
// and for the trace file they may name, the room the reports need, a report read for its
// verdict and laid out for the screen. Functions over strings (and, for the trace file,
// over one open folder), so that the console's tests run them on the build machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What happens after the runs.
enum class Then { menu, poweroff, reboot };

struct Settings {
  int runs = 0;                      // 0: one run that waits for ENTER; else 1 to 999
  Then then = Then::menu;
  std::vector<std::string> options;  // more txbtest options, one word each, as given
  // What the options ask for, once they passed the image's rule (see check_options):
  std::vector<std::string> txbtest_words;  // the options for txbtest, the trace's apart
  std::string trace;                 // the trace's file name in TXBTEST/, empty for none
  std::string trace_where;           // where the trace was asked for, for error lines
  unsigned long passes = 1;          // --passes N (0: until a break)
  // explain=: why no card was found, on the screen after the run, and what the
  // measurement says, in the report's view. options=--explain asks for the same: it is
  // not handed to txbtest, whose own explanation (bin maps and all) would push the run's
  // lines off a screen without scroll-back.
  bool explain = true;
  bool explain_given = false;        // explain= was given
  bool explain_option = false;       // options= held --explain
  std::vector<std::string> errors;   // one line each, for the screen; any stops the runs
  // The key each of the readers' errors is about ("runs", "then", "explain", "options"),
  // empty for one about the file as a whole: a key the kernel's command line gives drops
  // the file's errors about it along with the file's value.
  std::vector<std::string> error_keys;
  std::vector<std::string> notes;    // lines for the screen that stop nothing
};

constexpr int max_runs = 999;

// Reads the settings file's text: one key=value a line; blank lines and lines that
// begin with '#' or ';' are left out; spaces around keys and values, a DOS line end and
// a UTF-8 byte-order mark at the start do not count. A UTF-16 file (told by its
// byte-order mark or by NUL bytes) is refused in one line. `where` names the file in
// error lines.
void read_settings_file(Settings& settings, std::string_view text, std::string_view where);

// After both sources: what they say together. explain=no with options=--explain is
// refused in one line.
void settle_settings(Settings& settings);

// Reads the txbtest.KEY=VALUE words of the kernel's command line as /proc/cmdline
// shows it (a word may hold spaces inside double quotes, as the kernel takes it). The
// prefix and the keys are read without regard to case. A key given here replaces the
// file's, and the file's errors about that key with it; a refused value here is an
// error as in the file. A txbtest.* word that is not a key is a note: it is ignored, and
// the screen says so.
void read_kernel_command_line(Settings& settings, std::string_view cmdline);

// The image's rule for options=, whichever source gives it: only options that change
// what is tested and how. --no-realtime, --explain, --passes N and --trace NAME (each at
// most once; a value as the next word or after '='); --ignore-claims only from the
// kernel's command line, which needs the PC's keyboard or its boot server. Everything
// else is refused. Returns the error line, empty when the words pass; fills the
// Settings' txbtest_words, trace and passes.
std::string check_options(const std::vector<std::string>& words, bool from_kernel,
                          Settings& settings);

// A trace's name: a plain file name in TXBTEST/ (letters, digits, '.', '-', '_', at most
// 64, beginning with a letter or a digit, not ending with '.'), and none of the names
// the stick keeps for itself: RUN*.JSON, RUN*.TMP, TXBTEST.CFG, in any case. Returns why
// not, empty when the name is good.
std::string trace_name_problem(std::string_view name);

// The trace's file in the open folder `dir`: nothing, or a regular file with one name.
// A link, a FIFO, a device, a folder or a file with other names is refused. Returns why
// not, empty when it may be written; `bytes` gets the room the file takes now.
std::string trace_file_problem(int dir, const std::string& name, unsigned long long& bytes);

// Opens (creating it) and empties the trace's file in `dir`, safely: no link is followed,
// no device or FIFO is opened, and what was opened is checked to be that regular file.
// Returns the descriptor (close-on-exec), or -1 with `why` set.
int open_trace_file(int dir, const std::string& name, std::string& why);

// The room on the stick that one saved report takes at most with `passes` passes (0:
// until a break), rounded up to whole clusters of `cluster` bytes. A report holds at most
// 2000 passes (the first and the last 1000).
unsigned long long report_room(unsigned long passes, unsigned long long cluster);

// A trace is written only when it can have this much room (the limit on its size also
// bounds the report txbtest writes in the console's work folder).
constexpr unsigned long long min_trace_room = 1 << 20;

// What the console takes from a run's JSON report, read with a JSON parser.
struct ReportSummary {
  std::string outcome;   // "passed", "failed", "no card", "user break"
  int status = -1;       // the exit status the report gives
  int run_status = -1;   // with status 74, the run's own; else -1
  int failed = 0;
};
// False when the text is not a JSON object with a known outcome and a status.
bool read_report(std::string_view json, ReportSummary& summary);

// The verdict for the screen: "all tests passed", "2 tests failed", "no working card
// found", "broken off by the user".
std::string verdict(const ReportSummary& summary);

// Why a run that wrote no report tested nothing, from its wait status.
std::string not_tested_reason(int wait_status);

// The value of the kernel's command-line parameter NAME (NAME=VALUE), if given.
bool kernel_parameter(std::string_view cmdline, std::string_view name, std::string& value);

// Splits an options value into words at spaces and tabs; nothing else is special.
std::vector<std::string> split_words(std::string_view text);

// Text for a screen line: control characters and bytes outside ASCII become '?', and
// more than `limit` characters are cut short with "...".
std::string printable(std::string_view text, std::size_t limit = 60);

// Saved reports are named RUN00001.JSON, RUN00002.JSON, ...: the number of the next one
// after the names already in the folder (1 for none, 0 when 99999 is taken).
constexpr int max_report_number = 99999;
int next_report_number(const std::vector<std::string>& names);
std::string report_name(int number);

// Text broken into lines of at most `width` characters at spaces (a word longer than a
// line is cut); lines after the first begin with `indent` spaces. Leading spaces of the
// text are kept on its first line; "\n" starts a new line.
std::vector<std::string> wrap(std::string_view text, std::size_t width, std::size_t indent = 0);

// A paragraph of a screen's text: its continuation lines are indented.
struct Paragraph {
  std::string text;
  std::size_t indent = 0;
};

// Why no card was found, from a run's report whose outcome is "no card": what the search
// saw at each address (addresses that saw the same share a line) and what a technician
// can do next. Empty when the report holds no checks.
std::vector<Paragraph> no_card_explanation(std::string_view json);

// Why a run whose tests failed failed, as the report's view gives it first: what the
// measurement says and what to do next. Empty for any other outcome.
std::vector<Paragraph> failed_explanation(std::string_view json);

// The report view: a run's JSON report as pages for a screen of `width` columns and
// `height` lines, each page at most height - 1 lines (the last line is the screen's, for
// the key that turns the page or for the menu) and none wider than `width`. Every page
// begins with a title naming the report (`saved_as`, empty when it was not saved) and the
// page. Its content: the run's result; when it started and how it was run (`how`: the
// options the console gave); the card, its model and address; each test's figure, limits
// and verdict; with `explain`, the explanation (first for a run that failed or found no
// card); the passes' summary; this PC's disturbance of the timing; with `explain`, the
// maps of the windows' bins on the last pages.
struct ViewContext {
  std::string saved_as;
  std::string how;
  bool explain = true;
};
std::vector<std::vector<std::string>> report_view(std::string_view json, const ViewContext& context,
                                                  std::size_t width, std::size_t height);

// A one-line JSON report laid out for a screen: the top object's members one a line,
// an array's elements one a line below it; strings are kept as they are.
std::string format_report(std::string_view json);
