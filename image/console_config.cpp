#include "console_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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
           std::string_view shown, std::string_view value, bool from_kernel) {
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
    std::vector<std::string> words = split_words(value);
    const std::string problem = check_options(words, from_kernel, settings);
    if (!problem.empty()) {
      error(settings, where, said + ": " + problem);
      return;
    }
    settings.options = std::move(words);
    settings.trace_where = settings.trace.empty() ? std::string() : std::string(where);
  }
}

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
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
  // Windows' Notepad saves "Unicode" as UTF-16, with a byte-order mark; without one, the
  // NUL bytes of its ASCII characters tell it.
  if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" ||
      text.find('\0') != std::string_view::npos) {
    error(settings, where, "the file is UTF-16 text (saved as Unicode): save it as ANSI, ASCII or UTF-8");
    return;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8's byte-order mark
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
    apply(settings, seen, at, lower(key), key, trim(line.substr(eq + 1)), false);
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
    apply(given, seen, "kernel command line", lower(shown.substr(prefix.size())), shown, value, true);
  }
  if (seen.runs) settings.runs = given.runs;
  if (seen.then) settings.then = given.then;
  if (seen.options) {
    settings.options = given.options;
    settings.txbtest_words = given.txbtest_words;
    settings.trace = given.trace;
    settings.trace_where = given.trace_where;
    settings.passes = given.passes;
  }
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
        // A window's 256 bins are for scripts, not for a screen: their count only.
        static constexpr std::string_view bins_key = "\"bins\": ";
        if (c == '[' && out.size() >= bins_key.size() &&
            std::string_view(out).substr(out.size() - bins_key.size()) == bins_key) {
          std::size_t end = json.find(']', i);
          if (end == std::string_view::npos) end = json.size() - 1;
          std::size_t values = 1;
          for (std::size_t k = i; k < end; ++k) values += json[k] == ',';
          out += "[" + std::to_string(values) + " values]";
          i = end;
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

std::string check_options(const std::vector<std::string>& words, bool from_kernel,
                          Settings& settings) {
  std::vector<std::string> pass_on;
  std::string trace;
  unsigned long passes = 1;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string name = w, value;
    bool has_value = false;
    const std::size_t eq = w.find('=');
    if (w.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      has_value = true;
    }
    const bool flag = name == "--no-realtime" || name == "--explain" || name == "--ignore-claims";
    const bool valued = name == "--passes" || name == "--trace";
    if (!flag && !valued) {
      return "'" + printable(w, 40) + "' is not an option the image takes (it takes --no-realtime, " +
             "--passes N, --explain, --trace NAME" + (from_kernel ? ", --ignore-claims)" : ")");
    }
    for (const std::string& s : seen)
      if (s == name) return name + " given twice";
    seen.push_back(name);
    if (flag) {
      if (has_value) return name + " takes no value";
      if (name == "--ignore-claims" && !from_kernel) {
        return "--ignore-claims is taken only from the kernel's command line (GRUB's e), not from the stick";
      }
      pass_on.push_back(name);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= words.size()) return name + (name == "--trace" ? " needs a file name" : " needs a number");
      value = words[++i];
    }
    if (name == "--passes") {
      if (!digits_only(value) || value.size() > 10 || std::stoull(value) > 4294967295ULL) {
        return "--passes '" + printable(value, 40) +
               "': takes a whole number from 0 to 4294967295 (0: until a break)";
      }
      passes = static_cast<unsigned long>(std::stoull(value));
      pass_on.push_back(name);
      pass_on.push_back(value);
    } else {
      const std::string problem = trace_name_problem(value);
      if (!problem.empty()) return "--trace '" + printable(value, 40) + "': " + problem;
      trace = value;
    }
  }
  settings.txbtest_words = std::move(pass_on);
  settings.trace = std::move(trace);
  settings.passes = passes;
  return "";
}

std::string trace_name_problem(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return "a trace is a plain file name, written in TXBTEST/ on the stick, not a path";
  }
  if (name.empty()) return "a trace needs a file name";
  if (name.size() > 64) return "a trace's name has at most 64 characters";
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') {
      return "a trace's name holds only letters, digits, '.', '-' and '_'";
    }
  }
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) {
    return "a trace's name begins with a letter or a digit";
  }
  // FAT drops a name's trailing dots: TXBTEST.CFG. would be TXBTEST.CFG.
  if (name.back() == '.') return "a trace's name does not end with '.'";
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "TXBTEST.CFG") return "TXBTEST.CFG is the stick's settings file";
  auto ends = [&](std::string_view tail) {
    return upper.size() >= tail.size() && upper.compare(upper.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (upper.compare(0, 3, "RUN") == 0 && (ends(".JSON") || ends(".TMP"))) {
    return "RUN*.JSON and RUN*.TMP are the names of the stick's reports";
  }
  return "";
}

namespace {

std::string kind_problem(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (S_ISDIR(st.st_mode)) return "it is a folder";
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_nlink > 1) return "the file has other names (hard links)";
  return "";
}

}  // namespace

std::string trace_file_problem(int dir, const std::string& name, unsigned long long& bytes) {
  bytes = 0;
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
  }
  std::string problem = kind_problem(st);
  if (problem.empty()) bytes = static_cast<unsigned long long>(st.st_blocks) * 512;
  return problem;
}

int open_trace_file(int dir, const std::string& name, std::string& why) {
  unsigned long long bytes;
  why = trace_file_problem(dir, name, bytes);
  if (!why.empty()) return -1;
  // O_NONBLOCK: a FIFO put there meanwhile neither blocks the open nor is kept.
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = errno == ELOOP ? "it is a link" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) why = std::strerror(errno);
  else why = kind_problem(st);
  if (why.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) why = std::strerror(errno);
  if (why.empty() && ftruncate(fd, 0) != 0) why = std::strerror(errno);
  if (!why.empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

unsigned long long report_room(unsigned long passes, unsigned long long cluster) {
  // Measured: 4.4 KB for one pass, 5.2 KB with no card (the search's bins), 555 KB with
  // 3,000 passes that all failed (2,000 kept, about 275 bytes each).
  const unsigned long long kept = passes == 0 || passes > 2000 ? 2000 : passes;
  const unsigned long long bytes = 8192 + 300 * kept;
  if (cluster == 0) cluster = 512;
  return (bytes + cluster - 1) / cluster * cluster;
}

bool read_report(std::string_view json, ReportSummary& summary) {
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  const auto outcome = j.find("outcome");
  const auto status = j.find("status");
  if (outcome == j.end() || !outcome->is_string() || status == j.end() || !status->is_number_integer()) {
    return false;
  }
  ReportSummary s;
  s.outcome = outcome->get<std::string>();
  if (s.outcome != "passed" && s.outcome != "failed" && s.outcome != "no card" && s.outcome != "user break") {
    return false;
  }
  s.status = status->get<int>();
  const auto run_status = j.find("run_status");
  if (run_status != j.end() && run_status->is_number_integer()) s.run_status = run_status->get<int>();
  const auto failed = j.find("failed");
  if (failed != j.end() && failed->is_number_integer()) s.failed = failed->get<int>();
  summary = s;
  return true;
}

std::string verdict(const ReportSummary& s) {
  if (s.outcome == "passed") return "all tests passed";
  if (s.outcome == "no card") return "no working card found";
  if (s.outcome == "user break") return "broken off by the user";
  return s.failed == 1 ? "1 test failed" : std::to_string(s.failed) + " tests failed";
}

std::string not_tested_reason(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "txbtest was ended by signal " + std::to_string(WTERMSIG(wait_status));
  const int s = WEXITSTATUS(wait_status);
  switch (s) {
    case 0: return "txbtest ran no test (status 0 without a report: it printed its help or its version)";
    case 64: return "txbtest refused its options (status 64)";
    case 69: return "no access to the I/O ports on this PC (status 69)";
    case 73: return "an output file could not be opened (status 73)";
    case 74: return "an output failed and no report was written (status 74)";
    case 77: return "no permission for the I/O ports (status 77)";
    case 127: return "txbtest could not be started";
    case 255: return "txbtest met a fatal error (status 255)";
    default: return "txbtest ended with status " + std::to_string(s) + " and wrote no report";
  }
}
