// Fuzzes the bench image's settings: the TXBTEST.CFG file and the kernel's command line
// (txbtest.KEY=VALUE), whose values a technician or a stranger's stick hands to the
// console program, and the layout of a report for the screen. The first byte picks the
// source ('F' the file, 'K' the command line, 'R' a report, else the file). Whatever the
// bytes: every error is one line of printable ASCII; runs stays within its range; an
// options value becomes words with no blank or control character in them, never more
// text than was given; settings read without an error read the same when written back
// as a file; printable() gives printable ASCII within its limit; the report's view gives
// pages within the screen's size, of printable ASCII, and the missing card's explanation
// printable lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/console_config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void check_settings(const Settings& s, std::size_t input_size) {
  check(s.runs >= 0 && s.runs <= max_runs);
  for (const std::string& e : s.errors) {
    check(printable_ascii(e));
    check(e.size() < 400);
  }
  std::size_t chars = 0;
  for (const std::string& w : s.options) {
    check(!w.empty());
    for (unsigned char c : w) check(c != ' ' && c != '\t' && c >= 0x20);
    chars += w.size();
  }
  check(chars <= input_size);
}

const char* then_word(Then t) {
  return t == Then::poweroff ? "poweroff" : t == Then::reboot ? "reboot" : "menu";
}

// Settings with no error, written back as a file, read the same.
void check_round_trip(const Settings& s) {
  if (!s.errors.empty()) return;
  std::string file;
  if (s.runs) file += "runs=" + std::to_string(s.runs) + "\n";
  file += std::string("then=") + then_word(s.then) + "\n";
  if (s.explain_given) file += std::string("explain=") + (s.explain ? "yes" : "no") + "\n";
  if (!s.options.empty()) {
    file += "options=";
    for (std::size_t i = 0; i < s.options.size(); ++i) file += (i ? " " : "") + s.options[i];
    file += "\n";
  }
  Settings again;
  read_settings_file(again, file, "TXBTEST.CFG");
  check(again.errors.empty());
  check(again.runs == s.runs && again.then == s.then && again.options == s.options);
  check(again.explain_given == s.explain_given && (!s.explain_given || again.explain == s.explain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char source = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (source == 'R') {
    const std::string laid_out = format_report(text);
    (void)laid_out;
    for (const auto& [width, height] : {std::pair<std::size_t, std::size_t>{80, 25}, {100, 37}, {20, 6}}) {
      for (const auto& page : report_view(text, {"TXBTEST/RUN00001.JSON", "options --passes 2", true}, width, height)) {
        check(!page.empty() && page.size() <= height - 1);
        for (const std::string& l : page) check(l.size() <= width && printable_ascii(l));
      }
    }
    for (const Paragraph& p : no_card_explanation(text)) check(printable_ascii(p.text));
    const std::string shown = printable(text, 40);
    check(printable_ascii(shown) && shown.size() <= 43);
    return 0;
  }
  Settings s;
  if (source == 'K') read_kernel_command_line(s, text);
  else read_settings_file(s, text, "TXBTEST.CFG");
  check_settings(s, text.size());
  check_round_trip(s);
  return 0;
}
