#include "console_config.h"

#include <cctype>
#include <cstdio>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Which keys a source has set, so that one source giving a key twice is refused.
struct Seen {
  bool runs = false;
  bool then = false;
  bool options = false;
};

void error(Settings& settings, std::string_view where, const std::string& what) {
  settings.errors.push_back(std::string(where) + ": " + what);
}

// One key=value of either source; `shown` is how the source spells the key.
void apply(Settings& settings, Seen& seen, std::string_view where, const std::string& key,
           std::string_view shown, std::string_view value) {
  const std::string said = printable(shown, 30) + "=" + printable(value);
  bool* mark = key == "runs" ? &seen.runs : key == "then" ? &seen.then
                                          : key == "options" ? &seen.options : nullptr;
  if (mark == nullptr) {
    error(settings, where, "unknown key '" + printable(shown, 30) + "' (the keys are runs, then and options)");
    return;
  }
  if (*mark) {
    error(settings, where, printable(shown, 30) + " given twice");
    return;
  }
  *mark = true;
  if (key == "runs") {
    int n = 0;
    bool ok = !value.empty() && value.size() <= 6;  // six digits at most: no overflow
    for (char c : value) {
      if (!ok) break;
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + (c - '0');
    }
    if (!ok || n < 1 || n > max_runs) {
      error(settings, where, said + ": runs takes a number of runs from 1 to 999");
      return;
    }
    settings.runs = n;
  } else if (key == "then") {
    const std::string v = lower(value);
    if (v == "menu") settings.then = Then::menu;
    else if (v == "poweroff") settings.then = Then::poweroff;
    else if (v == "reboot") settings.then = Then::reboot;
    else error(settings, where, said + ": then takes menu, poweroff or reboot");
  } else {
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        error(settings, where, said + ": options holds a control character");
        return;
      }
    }
    settings.options = split_words(value);
  }
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() == limit) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7F ? c : '?';
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) words.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

void read_settings_file(Settings& settings, std::string_view text, std::string_view where) {
  Seen seen;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::string at = std::string(where) + " line " + std::to_string(number);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      error(settings, at, "'" + printable(line) + "' is not key=value");
      continue;
    }
    const std::string_view key = trim(line.substr(0, eq));
    apply(settings, seen, at, lower(key), key, trim(line.substr(eq + 1)));
  }
}

namespace {

// The kernel's own splitting of its command line: words at spaces, double quotes
// keep spaces inside a word and are dropped.
std::vector<std::string> kernel_words(std::string_view cmdline) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : cmdline) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

}  // namespace

void read_kernel_command_line(Settings& settings, std::string_view cmdline) {
  constexpr std::string_view prefix = "txbtest.";
  Settings given;  // the command line's keys, laid over the file's afterwards
  Seen seen;
  for (const std::string& word : kernel_words(cmdline)) {
    if (word.compare(0, prefix.size(), prefix) != 0) continue;
    const std::size_t eq = word.find('=');
    const std::string_view shown = std::string_view(word).substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(word).substr(eq + 1);
    apply(given, seen, "kernel command line", lower(shown.substr(prefix.size())), shown, value);
  }
  if (seen.runs) settings.runs = given.runs;
  if (seen.then) settings.then = given.then;
  if (seen.options) settings.options = given.options;
  for (std::string& e : given.errors) settings.errors.push_back(std::move(e));
}

bool kernel_parameter(std::string_view cmdline, std::string_view name, std::string& value) {
  for (const std::string& word : kernel_words(cmdline)) {
    if (word.size() > name.size() && word.compare(0, name.size(), name) == 0 &&
        word[name.size()] == '=') {
      value = word.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

int next_report_number(const std::vector<std::string>& names) {
  int highest = 0;
  for (const std::string& name : names) {
    const std::string n = lower(name);
    if (n.size() != 13 || n.compare(0, 3, "run") != 0 || n.compare(8, 5, ".json") != 0) continue;
    int number = 0;
    bool digits = true;
    for (int i = 3; i < 8; ++i) {
      if (n[i] < '0' || n[i] > '9') digits = false;
      else number = number * 10 + (n[i] - '0');
    }
    if (digits && number > highest) highest = number;
  }
  return highest >= max_report_number ? 0 : highest + 1;
}

std::string report_name(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "RUN%05d.JSON", number);
  return name;
}

std::string format_report(std::string_view json) {
  std::string out;
  std::vector<char> open;  // the containers around the current character
  bool in_string = false, escaped = false;
  auto newline = [&](std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  // Members of the top object and elements of an array in it get lines of their own;
  // anything deeper stays on its line. Spacing outside strings is the layout's own.
  auto on_lines = [&] { return open.size() == 1 || (open.size() == 2 && open.back() == '['); };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        // An empty one stays as it is.
        std::size_t j = i + 1;
        while (j < json.size() && (json[j] == ' ' || json[j] == '\t' || json[j] == '\n' || json[j] == '\r')) ++j;
        if (j < json.size() && json[j] == (c == '{' ? '}' : ']')) {
          out += c;
          out += json[j];
          i = j;
          break;
        }
        out += c;
        open.push_back(c);
        if (on_lines()) newline(open.size());
        break;
      }
      case '}':
      case ']':
        if (on_lines()) newline(open.size() - 1);
        if (!open.empty()) open.pop_back();
        out += c;
        break;
      case ',':
        out += c;
        if (on_lines()) newline(open.size());
        else out += ' ';
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}
