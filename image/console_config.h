// The bench image's settings and the small text jobs of its console program: the
// settings file TXBTEST/TXBTEST.CFG and the kernel's command line (txbtest.KEY=VALUE),
// the names of the saved reports, and a report laid out for the screen. Pure functions
// over strings, so that the console's tests run them on the build machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What happens after the runs.
enum class Then { menu, poweroff, reboot };

struct Settings {
  int runs = 0;                      // 0: one run that waits for ENTER; else 1 to 999
  Then then = Then::menu;
  std::vector<std::string> options;  // more txbtest options, one word each
  std::vector<std::string> errors;   // one line each, for the screen
};

constexpr int max_runs = 999;

// Reads the settings file's text: one key=value a line; blank lines and lines that
// begin with '#' or ';' are left out; spaces around keys and values and a DOS line end
// do not count. `where` names the file in error lines.
void read_settings_file(Settings& settings, std::string_view text, std::string_view where);

// Reads the txbtest.KEY=VALUE words of the kernel's command line as /proc/cmdline
// shows it (a word may hold spaces inside double quotes, as the kernel takes it).
// Keys given here replace the file's.
void read_kernel_command_line(Settings& settings, std::string_view cmdline);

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

// A one-line JSON report laid out for a screen: the top object's members one a line,
// an array's elements one a line below it; strings are kept as they are.
std::string format_report(std::string_view json);
