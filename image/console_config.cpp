/*
 * Reads the console's settings from key=value file text and from txbtest.KEY=VALUE words of the
 * kernel command line. It checks the keys runs, then, explain and options; the options words are
 * turned into txbtest's own arguments, a trace name and a pass count. It also turns a run's JSON
 * report into text for the screen. Both sources check keys through apply, each with its own Seen,
 * and error() keeps error_keys parallel to errors so that read_kernel_command_line, run after the
 * file was read, can drop the file's errors for keys it replaces; settle_settings comes last.
 * report_view parses a report once, builds sections of Paragraphs from readers that treat a
 * missing or mistyped member as absent, then wraps them and splits them into titled pages.
 */
#include "console_config.h"

#include "app/txbtest_status.h"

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

// Only space and tab separate words; '\r' is stripped by trim alone, and a newline inside a quoted
// kernel value is refused as a control character before any split.
bool is_space(char c) { return c == ' ' || c == '\t'; }

// Strips spaces, tabs and carriage returns from both ends, so a line ending in CRLF reads like one
// ending in LF; the result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Lowercases byte by byte through unsigned char, because passing a negative char to tolower is
// undefined; keys and the then and explain values are matched through this, so 'Runs' and 'RUNS'
// are one key.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Which keys a source has set, so that one source giving a key twice is refused.
struct Seen {
  // Each flag is raised by apply before the value is checked, so a key is refused as given twice
  // even when its first value was itself refused.
  bool runs = false;
  bool then = false;
  bool options = false;
  bool explain = false;
};

// Keeps error_keys exactly as long as errors: lines pushed straight onto errors elsewhere, as
// settle_settings does, get an empty key from the resize. With two errors and one key, a third
// error pads the keys to two with an empty string and then adds its own. An empty key marks an
// error that no later source can replace.
void error(Settings& settings, std::string_view where, const std::string& what, std::string_view key = {}) {
  settings.errors.push_back(std::string(where) + ": " + what);
  settings.error_keys.resize(settings.errors.size() - 1);  // lines added by others have no key
  settings.error_keys.emplace_back(key);
}

// One key=value of either source; `shown` is how the source spells the key.
void apply(Settings& settings, Seen& seen, std::string_view where, const std::string& key,
           std::string_view shown, std::string_view value, bool from_kernel) {
  // The source's own spelling of the key, cut to 30 characters, then the value with unprintable
  // bytes shown as '?', so every message built from it is printable.
  const std::string said = printable(shown, 30) + "=" + printable(value);
  // Picks the Seen flag of the lowercased key; null means the key is none of the four.
  bool* mark = key == "runs" ? &seen.runs : key == "then" ? &seen.then
                : key == "options" ? &seen.options : key == "explain" ? &seen.explain : nullptr;
  // An unknown key on the kernel command line is only a note; in the file it is an error with no
  // key, so no command-line setting can drop it.
  if (mark == nullptr) {
    const std::string keys = "(the keys are runs, then, explain and options)";
    if (from_kernel) {
      settings.notes.push_back(std::string(where) + ": " + said + " is ignored: not a key " + keys);
    } else {
      error(settings, where, "unknown key '" + printable(shown, 30) + "' " + keys);
    }
    return;
  }
  // The duplicate's error carries the key, so the same key given on the kernel command line drops
  // it along with the file's value.
  if (*mark) {
    error(settings, where, printable(shown, 30) + " given twice", key);
    return;
  }
  *mark = true;
  // Accepts one to six decimal digits; six keep n at most 999999, far inside an int. '+5', '',
  // '5x' and '1234567' are refused, while '007' reads as 7. On any refusal settings.runs keeps
  // what it held.
  if (key == "runs") {
    int n = 0;
    bool ok = !value.empty() && value.size() <= 6;  // six digits at most: no overflow
    for (char c : value) {
      if (!ok) break;
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + (c - '0');
    }
    // n < 1 catches '0' and '000', which pass the digit scan.
    if (!ok || n < 1 || n > max_runs) {
      error(settings, where, said + ": runs takes a number of runs from 1 to 999", key);
      return;
    }
    settings.runs = n;
  } else if (key == "then") {
    // Matched without regard to case, so 'PowerOff' selects Then::poweroff; a refused value leaves
    // settings.then as it was.
    const std::string v = lower(value);
    if (v == "menu") settings.then = Then::menu;
    else if (v == "poweroff") settings.then = Then::poweroff;
    else if (v == "reboot") settings.then = Then::reboot;
    else error(settings, where, said + ": then takes menu, poweroff or reboot", key);
  } else if (key == "explain") {
    // explain_given is raised only after a valid yes or no, so a refused value leaves explain and
    // explain_given untouched; settle_settings' conflict check looks at explain_given.
    const std::string v = lower(value);
    if (v == "yes") settings.explain = true;
    else if (v == "no") settings.explain = false;
    else {
      error(settings, where, said + ": explain takes yes or no", key);
      return;
    }
    settings.explain_given = true;
  } else {
    // Bytes below 0x20 other than tab are refused before the split, where tab is a separator;
    // bytes at 0x7F and above pass here and stay inside the words.
    for (char c : value) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        error(settings, where, said + ": options holds a control character", key);
        return;
      }
    }
    // check_options writes txbtest_words, trace, passes and explain_option only when every word
    // passes, so a refused options value leaves those fields, and options itself, as they were.
    std::vector<std::string> words = split_words(value);
    const std::string problem = check_options(words, from_kernel, settings);
    if (!problem.empty()) {
      error(settings, where, said + ": " + problem, key);
      return;
    }
    // options keeps every word as given, --explain and the trace's words included, while
    // txbtest_words holds only what is passed on.
    settings.options = std::move(words);
    // Must follow check_options, which has just set trace: the source's name is kept only when a
    // trace was named, and cleared otherwise.
    settings.trace_where = settings.trace.empty() ? std::string() : std::string(where);
  }
}

// True only for a nonempty run of ASCII digits, so '--passes=' with its empty value is refused.
bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Copies at most limit characters, each byte outside 0x20..0x7E as '?', and adds '...' only when
// text goes on past the limit, so the result is at most limit + 3 long. With limit 3, 'abcd' gives
// 'abc...' and 'abc' gives 'abc'; with limit 0, any nonempty text gives '...'.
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

// Splits at runs of spaces and tabs and never yields an empty word: '  a<tab> b ' gives 'a' and
// 'b'. The words together never hold more characters than text.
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

// Reads one file's lines with its own Seen, so a key repeated within the file is refused; errors
// are named '<where> line N'. Each key is trimmed and lowercased for matching but shown as
// written, and the value is trimmed; only the first '=' splits, so 'options=--trace=a' keeps
// '--trace=a' as its value.
void read_settings_file(Settings& settings, std::string_view text, std::string_view where) {
  // Windows' Notepad saves "Unicode" as UTF-16, with a byte-order mark; without one, the
  // NUL bytes of its ASCII characters tell it.
  if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" ||
      text.find('\0') != std::string_view::npos) {
    // The error has no key and no line is read, so no setting is taken from such a file.
    error(settings, where, "the file is UTF-16 text (saved as Unicode): save it as ANSI, ASCII or UTF-8");
    return;
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8's byte-order mark
  Seen seen;
  // Every line counts, blank and comment lines included, so a message names the line as an editor
  // numbers it.
  int number = 0;
  while (!text.empty()) {
    // A last line without '\n' is still read; a '\n' at the very end empties text, so no extra
    // empty line is counted.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    line = trim(line);
    // A line whose first character after trimming is '#' or ';' is a comment; a '#' later in a
    // line belongs to the value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::string at = std::string(where) + " line " + std::to_string(number);
    const std::size_t eq = line.find('=');
    // A line without '=' is an error with no key, so a command-line setting never drops it.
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
  // any marks that a word has begun, so a pair of quotes alone yields an empty word while a run of
  // separators yields none; a quote left open keeps spaces to the end. txbtest.options="--passes
  // 2" gives the one word txbtest.options=--passes 2.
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

// Applies the txbtest.* words to a fresh Settings with its own Seen: a key given twice on the
// command line is refused, but a key in both the file and the command line is no duplicate. The
// prefix is matched without regard to case and stripped before the key is lowered; a word without
// '=' gets an empty value, so 'txbtest.runs' alone is refused. It must run after the file was
// read, since it lays its keys over settings and filters the errors already there.
void read_kernel_command_line(Settings& settings, std::string_view cmdline) {
  constexpr std::string_view prefix = "txbtest.";
  Settings given;  // the command line's keys, laid over the file's afterwards
  Seen seen;
  for (const std::string& word : kernel_words(cmdline)) {
    if (lower(std::string_view(word).substr(0, prefix.size())) != prefix) continue;
    const std::size_t eq = word.find('=');
    // shown keeps the prefix, so messages name the word as typed, such as 'TXBTEST.Runs'.
    const std::string_view shown = std::string_view(word).substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(word).substr(eq + 1);
    apply(given, seen, "kernel command line", lower(shown.substr(prefix.size())), shown, value, true);
  }
  // A key the command line gave replaces the file's value even when its own value was refused:
  // settings then takes what a fresh Settings holds, and the refusal stands among the errors.
  if (seen.runs) settings.runs = given.runs;
  if (seen.then) settings.then = given.then;
  if (seen.explain) {
    settings.explain = given.explain;
    settings.explain_given = true;
  }
  // All the fields that apply and check_options fill for options are copied together, so they
  // never mix the file's words with the command line's.
  if (seen.options) {
    settings.explain_option = given.explain_option;
    settings.options = given.options;
    settings.txbtest_words = given.txbtest_words;
    settings.trace = given.trace;
    settings.trace_where = given.trace_where;
    settings.passes = given.passes;
  }
  // The file's errors about a key given here go with the file's value.
  std::vector<std::string> errors, keys;
  // Keeps the file's errors in order, dropping those keyed to a key given here; keyless errors,
  // such as unknown keys, lines without '=', UTF-16 or settle_settings' conflict, always stay. The
  // index guard covers error_keys shorter than errors.
  for (std::size_t i = 0; i < settings.errors.size(); ++i) {
    const std::string key = i < settings.error_keys.size() ? settings.error_keys[i] : std::string();
    const bool replaced = (key == "runs" && seen.runs) || (key == "then" && seen.then) ||
                          (key == "explain" && seen.explain) || (key == "options" && seen.options);
    if (replaced) continue;
    errors.push_back(std::move(settings.errors[i]));
    keys.push_back(key);
  }
  // The command line's errors follow the file's; each came through error(), so given.error_keys
  // has an entry for every one.
  for (std::size_t i = 0; i < given.errors.size(); ++i) {
    errors.push_back(std::move(given.errors[i]));
    keys.push_back(given.error_keys[i]);
  }
  settings.errors = std::move(errors);
  settings.error_keys = std::move(keys);
  for (std::string& n : given.notes) settings.notes.push_back(std::move(n));
}

// Call after both sources are read. The conflict is a keyless error pushed straight onto errors,
// and --explain then sets explain whatever the explain key said; with --explain alone explain
// becomes true while explain_given stays false.
void settle_settings(Settings& settings) {
  if (settings.explain_option && settings.explain_given && !settings.explain) {
    settings.errors.push_back("explain=no and options=--explain ask for opposite things: give one of them");
  }
  if (settings.explain_option) settings.explain = true;
}

// Finds the first word, split as the kernel splits, that begins with name followed by '=', matched
// with case; the value may be empty. For 'console', 'console=ttyS0' gives 'ttyS0' and 'consoles=x'
// no match. value is untouched when nothing matches.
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

// Zero-pads to five digits, so 13 gives RUN00013.JSON, the 13-character form next_report_number
// reads back; snprintf cuts anything past the 16-byte buffer.
std::string report_name(int number) {
  char name[16];
  std::snprintf(name, sizeof name, "RUN%05d.JSON", number);
  return name;
}

// Lays report JSON out without parsing it: text in strings, escapes included, is copied as is, so
// braces and commas there are never taken for structure, and whitespace outside strings is
// replaced by the layout's own. {"a":1,"b":[2,3]} becomes seven lines: '{', '  "a": 1,', '  "b":
// [', '    2,', '    3', '  ]', '}'; {"a":{"x":1,"y":2}} keeps '"a": {"x": 1, "y": 2}' on one
// line.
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
      // A backslash escapes the next character, so an escaped quote does not end the string.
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
        // An empty container is copied closed and never pushed onto open, so it gets no line break
        // and the depth stays as it was.
        if (j < json.size() && json[j] == (c == '{' ? '}' : ']')) {
          out += c;
          out += json[j];
          i = j;
          break;
        }
        // A window's 256 bins are for scripts, not for a screen: their count only.
        static constexpr std::string_view bins_key = "\"bins\": ";
        // out already ends with '"bins": ' because ':' is written as ': '. The values are counted
        // as one more than the commas before the first ']', so 256 numbers show as '[256 values]';
        // i jumps to that ']', which is thus consumed.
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
        // open's size is the depth, so the first member is indented two spaces per level.
        if (on_lines()) newline(open.size());
        break;
      }
      case '}':
      case ']':
        // The closer goes on its own line at the enclosing depth; open is popped only when
        // nonempty, so a stray closer is copied without upsetting the depth.
        if (on_lines()) newline(open.size() - 1);
        if (!open.empty()) open.pop_back();
        out += c;
        break;
      case ',':
        out += c;
        // Inside deeper containers a comma is followed by one space instead of a line break.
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

// Checks the words in order and, only when all pass, stores their meaning in settings; otherwise
// it returns the first problem and settings is untouched. A word is '--name=value' only when it
// starts with '--' and holds '='; otherwise a valued option takes the next word, whatever it is,
// so in '--trace --explain' the trace name '--explain' is refused. {'--passes', '2', '--explain'}
// sets txbtest_words to '--passes', '2', passes to 2 and explain_option.
std::string check_options(const std::vector<std::string>& words, bool from_kernel,
                          Settings& settings) {
  std::vector<std::string> pass_on;
  std::string trace;
  // Without --passes, passes stays 1.
  unsigned long passes = 1;
  std::vector<std::string> seen;
  bool explain = false;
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
    // Duplicates are judged by name, so '--passes=2' together with '--passes 3' is refused.
    for (const std::string& s : seen)
      if (s == name) return name + " given twice";
    seen.push_back(name);
    if (flag) {
      if (has_value) return name + " takes no value";
      if (name == "--ignore-claims" && !from_kernel) {
        return "--ignore-claims is taken only from the kernel's command line (GRUB's e), not from the stick";
      }
      // The console explains the run itself, in words that fit its screen.
      if (name == "--explain") explain = true;
      else pass_on.push_back(name);
      continue;
    }
    // The value is the next word, which i then skips; at the end of the words there is none.
    if (!has_value) {
      if (i + 1 >= words.size()) return name + (name == "--trace" ? " needs a file name" : " needs a number");
      value = words[++i];
    }
    if (name == "--passes") {
      // The checks run in this order so that stoull sees at most ten digits, which can neither
      // throw nor overflow; '4294967296' is refused and '0' accepted.
      if (!digits_only(value) || value.size() > 10 || std::stoull(value) > 4294967295ULL) {
        return "--passes '" + printable(value, 40) +
               "': takes a whole number from 0 to 4294967295 (0: until a break)";
      }
      passes = static_cast<unsigned long>(std::stoull(value));
      // The value is passed on as a word of its own even when given as '--passes=2'.
      pass_on.push_back(name);
      pass_on.push_back(value);
    } else {
      const std::string problem = trace_name_problem(value);
      if (!problem.empty()) return "--trace '" + printable(value, 40) + "': " + problem;
      // The trace name is kept apart and never added to the words passed on.
      trace = value;
    }
  }
  settings.txbtest_words = std::move(pass_on);
  settings.trace = std::move(trace);
  settings.passes = passes;
  settings.explain_option = explain;
  return "";
}

// Returns the first reason name cannot be a trace file, or '' when it can; '/', '.' and '..' are
// judged before emptiness and length. The comparisons with TXBTEST.CFG and the report names ignore
// case, so 'run7.tmp' and 'Txbtest.cfg' are refused while 'trace-1.bin' passes.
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
  // Any name beginning with RUN and ending with .JSON or .TMP is refused, 'RUNNER.TMP' and
  // 'RUN.JSON' included.
  if (upper.compare(0, 3, "RUN") == 0 && (ends(".JSON") || ends(".TMP"))) {
    return "RUN*.JSON and RUN*.TMP are the names of the stick's reports";
  }
  return "";
}

namespace {

// Judged on a stat that does not follow links; a name with more than one hard link is refused, so
// truncating it cannot empty a file reachable under another name.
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
  // A name that does not exist is no problem: bytes stays 0 and the open creates the file. Any
  // other failure of the stat returns its system message.
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
  }
  std::string problem = kind_problem(st);
  // bytes is the space the file takes now, counted in 512-byte blocks, not its length; it is set
  // only for a file that may be used.
  if (problem.empty()) bytes = static_cast<unsigned long long>(st.st_blocks) * 512;
  return problem;
}

// Opens name inside dir for writing, creating it, and returns a descriptor the caller then owns,
// or -1 with why set. The kind is checked before the open and again on the descriptor, since the
// name can change between the two; O_NOFOLLOW makes a link put there meanwhile fail with ELOOP.
// O_NONBLOCK is cleared and the file truncated only after both checks, so a refused file keeps its
// content.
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

// An upper estimate of a report's size rounded up to whole clusters: 8192 bytes plus 300 per kept
// pass, at most 2000 kept, with passes 0 (until a break) taken as 2000. One pass on 4096-byte
// clusters gives 8492, rounded to 12288; 3000 passes give 608192, rounded to 610304. A cluster of
// 0 is taken as 512.
unsigned long long report_room(unsigned long passes, unsigned long long cluster) {
  // Measured: 4.4 KB for one pass, 5.2 KB with no card (the search's bins), 555 KB with
  // 3,000 passes that all failed (2,000 kept, about 275 bytes each).
  const unsigned long long kept = passes == 0 || passes > 2000 ? 2000 : passes;
  const unsigned long long bytes = 8192 + 300 * kept;
  if (cluster == 0) cluster = 512;
  return (bytes + cluster - 1) / cluster * cluster;
}

// Parses without exceptions: invalid JSON, a non-object, a missing or mistyped outcome or status,
// or an outcome other than the four known ones gives false and leaves summary untouched.
// run_status and failed are taken only when they are integers; otherwise they keep the values of a
// fresh ReportSummary.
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

// Any outcome but the three named reads as failed tests counted from s.failed: 3 gives '3 tests
// failed'.
std::string verdict(const ReportSummary& s) {
  if (s.outcome == "passed") return "all tests passed";
  if (s.outcome == "no card") return "no working card found";
  if (s.outcome == "user break") return "broken off by the user";
  return s.failed == 1 ? "1 test failed" : std::to_string(s.failed) + " tests failed";
}

// Takes a status as wait() reports it: a killed txbtest gives its signal number, otherwise the
// exit status is named through the constants of txbtest_status.h, and any other status is given as
// a number.
std::string not_tested_reason(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "txbtest was ended by signal " + std::to_string(WTERMSIG(wait_status));
  const int s = WEXITSTATUS(wait_status);
  switch (s) {
    case 0: return "txbtest ran no test (status 0 without a report: it printed its help or its version)";
    case exit_bad_command_line: return "txbtest refused its options (status 64)";
    case exit_unavailable: return "no access to the I/O ports on this PC (status 69)";
    case exit_cannot_create: return "an output file could not be opened (status 73)";
    case exit_output_failed: return "an output failed and no report was written (status 74)";
    case exit_no_permission: return "no permission for the I/O ports (status 77)";
    case 127: return "txbtest could not be started";  // the status of a failed exec, the shell's
    case exit_fatal: return "txbtest met a fatal error (status 255)";
    default: return "txbtest ended with status " + std::to_string(s) + " and wrote no report";
  }
}

// ---- text for the screen ----------------------------------------------------------------

std::vector<std::string> wrap(std::string_view text, std::size_t width, std::size_t indent) {
  // Cuts text at each '\n' and wraps each part to width, joining words with single spaces and
  // starting continuation lines with indent spaces. The loop runs while start <= text.size(), so
  // '' gives one empty line and 'a\n' gives 'a' and ''. With width 11 and indent 2, 'alpha beta
  // gamma' gives 'alpha beta' and '  gamma'. Width 0 becomes 1 and an indent as wide as the line
  // becomes 0, so each continuation line has room.
  std::vector<std::string> lines;
  if (width == 0) width = 1;
  if (indent >= width) indent = 0;
  std::size_t start = 0;
  do {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    start = end + 1;
    // A part that fits keeps its spacing (a table's columns).
    if (part.size() <= width) {
      lines.emplace_back(part);
      continue;
    }
    // The part's own leading spaces stay on its first line.
    std::size_t lead = 0;
    while (lead < part.size() && part[lead] == ' ') ++lead;
    // Leading spaces are kept only when narrower than the line; otherwise all of them are dropped.
    std::string current(part.substr(0, lead < width ? lead : 0));
    bool first = true;
    bool any = false;  // a word on the current line
    std::size_t i = lead;
    auto flush = [&] {
      lines.push_back(current);
      current.assign(indent, ' ');
      first = false;
      any = false;
    };
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      if (i >= part.size()) break;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      std::string_view word = part.substr(i, j - i);
      i = j;
      const std::size_t need = current.size() + (any ? 1 : 0) + word.size();
      // A word that does not fit after the words already on the line starts a new one; after this,
      // any is false whenever the cutting loop below is entered.
      if (any && need > width) flush();
      // A word longer than a whole line is cut where the line ends.
      while (current.size() + (any ? 1 : 0) + word.size() > width) {
        if (any) flush();
        // current holds at most the indent or the leading spaces, both narrower than width, so
        // room is at least 1 and each turn progresses. With width 4 and indent 0, 'abcdefghij'
        // gives 'abcd', 'efgh' and 'ij'.
        const std::size_t room = width - current.size();
        current += word.substr(0, room);
        word.remove_prefix(room);
        flush();
      }
      if (word.empty()) continue;
      if (any) current += ' ';
      current += word;
      any = true;
    }
    // A part of spaces only, wider than the line, still gives one empty line through first.
    if (any || first) lines.push_back(current);
  } while (start <= text.size());
  return lines;
}

namespace {

using Json = nlohmann::json;

// Multiplied by a window's ticks, gives the span in microseconds that its counts divide into
// periods.
constexpr double tick_us = 54925.40954;  // one timer tick of the PC
// The nominal periods a measured period is compared with, as a percentage.
constexpr double txb1_period_us = 242.0, txb23_period_us = 238.0;

// Gives otherwise for a non-object, a missing member, a non-integer (a float included) or a
// magnitude past 2^40; the default -1 lets callers tell an absent figure from 0. An unsigned value
// is compared as unsigned, since a huge one read as long long would wrap.
long long number(const Json& o, const char* key, long long otherwise = -1) {
  if (!o.is_object()) return otherwise;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return otherwise;
  // A report's figures are far within this; anything beyond is not a figure.
  constexpr long long limit = 1LL << 40;
  if (it->is_number_unsigned() ? it->get<unsigned long long>() > static_cast<unsigned long long>(limit)
                               : it->get<long long>() < -limit || it->get<long long>() > limit) {
    return otherwise;
  }
  return it->get<long long>();
}
// Integers and floats alike; values outside plus or minus 1e12 count as absent.
double real_number(const Json& o, const char* key, double otherwise = -1) {
  if (!o.is_object()) return otherwise;
  const auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return otherwise;
  const double v = it->get<double>();
  return v > -1e12 && v < 1e12 ? v : otherwise;
}
// Only strings count, made printable and cut at 80 characters plus '...', so report text cannot
// put control bytes on the screen.
std::string text_of(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return printable(it->get<std::string>(), 80);
}
// True only for a boolean true; 1 or "yes" give false.
bool flag(const Json& o, const char* key) {
  if (!o.is_object()) return false;
  const auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
// A missing member, or any lookup on a non-object, gives a static null, so lookups chain without
// checks; the reference points into o or the static and lives as long as they do.
const Json& member(const Json& o, const char* key) {
  static const Json none;
  if (!o.is_object()) return none;
  const auto it = o.find(key);
  return it == o.end() ? none : *it;
}
const Json& element(const Json& a, std::size_t i) {
  static const Json none;
  // Like member, for a non-array or an index out of range.
  return a.is_array() && i < a.size() ? a[i] : none;
}

// Formats one double with a printf format holding one conversion; output past 63 characters is
// cut.
std::string format(const char* f, double v) {
  char s[64];
  std::snprintf(s, sizeof s, f, v);
  return s;
}
std::string hex(long long v) {
  char s[32];
  // Upper-case hex without a prefix: 696 gives '2B8'.
  std::snprintf(s, sizeof s, "%llX", static_cast<unsigned long long>(v));
  return s;
}
// 1,447 for a count.
std::string count(long long v) {
  // Negatives show as 0. A comma goes before each digit that has a multiple of three digits after
  // it: 1234567 gives '1,234,567'.
  std::string digits = std::to_string(v < 0 ? 0 : v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}
std::string plural(long long n, const char* one, const char* many) {
  // The singular only for exactly 1, so 0 gives '0 counts'.
  return count(n) + " " + (n == 1 ? one : many);
}
// Nanoseconds to milliseconds with one decimal: 2500000 gives '2.5 ms'.
std::string milliseconds(long long ns) { return format("%.1f ms", static_cast<double>(ns) / 1e6); }

// The 256 bins of a window, when the report kept them.
bool bins_of(const Json& o, unsigned (&bins)[256]) {
  // Only an array of exactly 256 entries counts; an entry that is not a non-negative integer
  // counts as an empty bin.
  const Json& b = member(o, "bins");
  if (!b.is_array() || b.size() != 256) return false;
  for (std::size_t i = 0; i < 256; ++i) bins[i] = b[i].is_number_unsigned() ? b[i].get<unsigned>() : 0;
  return true;
}

// The empty bins as ranges: "29-51, 200".
std::string empty_ranges(const unsigned (&bins)[256]) {
  // Each run of empty bins becomes 'first-last' or a lone number, in order; last stops at 255, so
  // a run reaching the end needs no other bound. All filled gives 'none', all empty '0-255'.
  std::string out;
  for (unsigned v = 0; v < 256; ++v) {
    if (bins[v]) continue;
    unsigned last = v;
    while (last < 255 && !bins[last + 1]) ++last;
    if (!out.empty()) out += ", ";
    out += std::to_string(v);
    if (last != v) out += "-" + std::to_string(last);
    v = last;
  }
  return out.empty() ? "none" : out;
}

// Joins the integers with ', ' and puts ' and ' before the array's last element: [3, 5, 7] gives
// '3, 5 and 7', [4] gives '4'. Non-integers are skipped.
std::string bit_list(const Json& bits) {
  std::string out;
  for (std::size_t i = 0; bits.is_array() && i < bits.size(); ++i) {
    if (!bits[i].is_number_integer()) continue;
    if (!out.empty()) out += i + 1 == bits.size() ? " and " : ", ";
    out += std::to_string(bits[i].get<long long>());
  }
  return out;
}

// What one check of the search saw, in the diagnostic's words.
std::string check_words(const Json& c) {
  // finding comes through text_of, so an unknown one is echoed printable with a full stop, and an
  // absent one reads 'not told.'.
  const std::string finding = text_of(c, "finding");
  if (finding == "counter runs") return "a card's counter runs here.";
  if (finding == "nothing answers") {
    return "nothing answers: every read gives FF (no card there, or the card's address switches are set to another address).";
  }
  if (finding == "counter stands") {
    unsigned bins[256];
    std::string value;
    if (bins_of(c, bins)) {
      // value ends with the highest bin that has a count, the one value a standing counter gives.
      for (unsigned v = 0; v < 256; ++v)
        if (bins[v]) value = " (it always reads " + std::to_string(v) + ")";
    }
    return "a card answers, but its counter stands" + value + ".";
  }
  if (finding == "stuck bits") {
    std::string s = "the counter runs, but ";
    const std::string low = bit_list(member(c, "stuck_at_0")), high = bit_list(member(c, "stuck_at_1"));
    // The closing words count both arrays' elements together, while each 'bit' or 'bits' follows
    // its own array's size.
    const bool many = member(c, "stuck_at_0").size() + member(c, "stuck_at_1").size() > 1;
    if (!low.empty()) s += "counter bit" + std::string(member(c, "stuck_at_0").size() > 1 ? "s " : " ") + low + " stuck at 0";
    if (!low.empty() && !high.empty()) s += " and ";
    if (!high.empty()) s += "counter bit" + std::string(member(c, "stuck_at_1").size() > 1 ? "s " : " ") + high + " stuck at 1";
    return s + (many ? " (they never change)." : " (it never changes).");
  }
  if (finding == "rate") {
    // The period is added only when the report gives a positive one.
    const double period = real_number(c, "period_us");
    return "the counter runs at a rate no model has: " + plural(number(c, "elapsed", 0), "count", "counts") +
           " in one tick" + (period > 0 ? format(", a period of about %.1f us", period) : std::string()) +
           " (as far as a one-tick window can tell: its count is modulo 256).";
  }
  return finding.empty() ? "not told." : finding + ".";
}

// The search's checks, those that saw the same on one line: "298, 2B8: nothing answers...";
// the check at 238 after the mode word is "238 (also after the mode word)" beside the first.
std::vector<Paragraph> search_lines(const Json& checks) {
  // Groups checks whose words are identical, in first-seen order, and lists each group's places in
  // hex. A check after the mode word at a place the group already lists is joined to it, otherwise
  // listed on its own: 298, 2B8 and 238 finding nothing, plus 238 after the mode word, give '298,
  // 2B8, 238 (also after the mode word): nothing answers...'. Indent 4 hangs wrapped lines under
  // the text.
  struct Group {
    std::string words;
    std::vector<std::string> places;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; checks.is_array() && i < checks.size(); ++i) {
    const Json& c = checks[i];
    const std::string words = check_words(c), base = hex(number(c, "base", 0));
    Group* g = nullptr;
    // Words are unique across groups, so at most one group matches.
    for (Group& each : groups)
      if (each.words == words) g = &each;
    if (g == nullptr) {
      groups.push_back({words, {}});
      // g is looked up afresh each turn, since push_back may move the groups.
      g = &groups.back();
    }
    if (!flag(c, "after_mode_word")) {
      g->places.push_back(base);
      continue;
    }
    bool joined = false;
    for (std::string& p : g->places) {
      if (p == base) {
        p += " (also after the mode word)";
        joined = true;
        break;
      }
    }
    if (!joined) g->places.push_back(base + " after the mode word");
  }
  std::vector<Paragraph> out;
  for (const Group& g : groups) {
    std::string places;
    for (const std::string& p : g.places) places += (places.empty() ? "" : ", ") + p;
    out.push_back({"  " + places + ": " + g.words, 4});
  }
  return out;
}

bool any_finding(const Json& checks, const char* finding) {
  for (std::size_t i = 0; checks.is_array() && i < checks.size(); ++i)
    if (text_of(checks[i], "finding") == finding) return true;
  return false;
}

// What a technician can do after a search that found no card.
std::string no_card_next_step(const Json& checks) {
  // Only the four findings named here count as an answer; with none of them the advice is about
  // seating and address switches, with any of them about a card that may be faulty.
  const bool answered = any_finding(checks, "counter stands") || any_finding(checks, "stuck bits") ||
                        any_finding(checks, "rate") || any_finding(checks, "counter runs");
  if (!answered) {
    return "Next: seat the card firmly in its slot, check that its address switches select 238, 298, 2B8 or "
           "2D8, or try another slot; then R runs the test again.";
  }
  return "Next: a card answers but its counter does not count as a TXB card's does. Seat it firmly, try "
         "another slot and run the test again (R); a card that shows the same in another slot is faulty.";
}

std::string told_by_words(const std::string& how, long long address) {
  // An unknown or absent told_by gives '' and the caller adds nothing.
  if (how == "after the mode word") {
    return "The card was found only by the check made after the mode word was written to 23F: a TXB-1 "
           "whose parallel port group was cold.";
  }
  if (how == "ready at once") return "After a reset the card read ready at once, as a TXB-1 does: so it is taken for a TXB-1.";
  if (how == "ready after the base read") {
    return "After a reset the card read not ready until its base port was read, as a TXB-2 or TXB-3 does.";
  }
  if (how == "never ready") {
    return "After a reset the card's status never read ready, not even once its base port was read: that "
           "made it look like a TXB-1 at 238, and it is judged against the TXB-1's limits.";
  }
  if (how == "not told apart") {
    return "Only at 238 are the models told apart: a card found at " + hex(address) + " is taken for a TXB-2 or TXB-3.";
  }
  return "";
}

// The pass the explanation tells of: the first that failed a test, else the first.
const Json& explained_pass(const Json& report) {
  // A pass counts as failed when its failed figure is above 0; with no passes the result is a null
  // Json.
  const Json& passes = member(report, "passes");
  for (std::size_t i = 0; passes.is_array() && i < passes.size(); ++i)
    if (number(passes[i], "failed", 0) > 0) return passes[i];
  return element(passes, 0);
}

const Json& test_numbered(const Json& report, long long n) {
  // A test without an integer number reads as -1, so it matches no number asked for here.
  const Json& tests = member(report, "tests");
  for (std::size_t i = 0; tests.is_array() && i < tests.size(); ++i)
    if (number(tests[i], "number") == n) return tests[i];
  static const Json none;
  return none;
}

// What the measurement says about a card that was found.
std::vector<Paragraph> measurement_explanation(const Json& report) {
  // One paragraph for each of the explained pass's first two windows (tests 1 and 2 on the
  // one-tick window, 3 and 4 on the three-tick one), one for each of tests 1 and 3 this pass
  // failed, then how the model was told and whether the pass was disturbed. The card is a TXB-1
  // when its model begins with 'TXB-1', else a TXB-2 or TXB-3, and that sets the nominal period.
  std::vector<Paragraph> out;
  const Json& pass = explained_pass(report);
  const Json& passes = member(report, "passes");
  const bool txb1 = text_of(member(report, "card"), "model").compare(0, 5, "TXB-1") == 0;
  const double nominal = txb1 ? txb1_period_us : txb23_period_us;
  const char* model = txb1 ? "a TXB-1" : "a TXB-2 or TXB-3";
  std::string head = "What the measurement says";
  // The pass is named only when the report holds more than one.
  if (passes.is_array() && passes.size() > 1) head += " (pass " + std::to_string(number(pass, "number", 1)) + ")";
  out.push_back({head + ":", 0});
  const Json& windows = member(pass, "windows");
  const char* what[2] = {"Tests 1 and 2, one tick", "Tests 3 and 4, three ticks"};
  const long long elapsed_test[2] = {2, 4};
  for (std::size_t w = 0; w < 2 && windows.is_array() && w < windows.size(); ++w) {
    const Json& win = windows[w];
    const long long ticks = number(win, "ticks", w == 0 ? 1 : 3);
    const long long elapsed = number(win, "elapsed", 0);
    const double period = real_number(win, "period_us");
    std::string s = "  " + std::string(what[w]) + ": " + plural(elapsed, "count", "counts") + " elapsed";
    const Json& t = test_numbered(report, elapsed_test[w]);
    const long long lower = number(t, "lower"), upper = number(t, "upper");
    // period <= 0 covers an absent period, read as -1.
    if (period <= 0) {
      s += ", so no period can be told.";
    } else {
      // Counts from lower + 1 to upper - 1 pass, so passing periods run from span/(upper - 1) to
      // span/(lower + 1): one tick with lower 220 and upper 233 gives 236.7 to 248.5 us. A period
      // of 244.4 us on a TXB-1 reads +1.0% from 242.
      const double span = static_cast<double>(ticks) * tick_us;
      s += format(", a period of %.1f us", period) + format(", %+.1f%%", (period / nominal - 1) * 100) +
           format(" from the %.0f us of ", nominal) + model;
      // lower >= 0 leaves out absent limits; upper > lower + 1 needs at least one passing count
      // and keeps both divisors above 0.
      if (lower >= 0 && upper > lower + 1) {
        s += "; test " + std::to_string(elapsed_test[w]) + " passes periods of " +
             format("%.1f", span / static_cast<double>(upper - 1)) + " to " +
             format("%.1f us", span / static_cast<double>(lower + 1));
      }
      s += ".";
    }
    // measurements defaults to 1, so a report without it adds nothing.
    const long long measured = number(win, "measurements", 1);
    if (measured > 1) s += " This PC held the test off: the window was measured " + std::to_string(measured) + " times.";
    out.push_back({s, 4});
  }
  // The bin tests, where they failed: what the bins show.
  for (long long n : {1LL, 3LL}) {
    // Tests 1 and 3 count filled bins; only those this pass marked false in passed are explained,
    // and a test missing from tests or a verdict that is not a boolean is skipped.
    const Json& t = test_numbered(report, n);
    const Json& passed = member(pass, "passed");
    const Json& verdict = element(passed, static_cast<std::size_t>(n - 1));
    if (t.is_null() || !verdict.is_boolean() || verdict.get<bool>()) continue;
    const Json& v = element(member(pass, "values"), static_cast<std::size_t>(n - 1));
    // The pass's own value comes first; the test's value is used only when the pass gives none.
    const long long value = v.is_number_integer() ? v.get<long long>() : number(t, "value", 0);
    const long long lower = number(t, "lower", 0), upper = number(t, "upper", 0);
    std::string s = "  Test " + std::to_string(n) + ": " + count(value) + " of the 256 bins filled in " +
                    (n == 1 ? "one tick" : "three ticks");
    if (n == 1 && upper > lower + 1) {
      s += ", where " + std::to_string(lower + 1) + " to " + std::to_string(upper - 1) +
           " pass: one bin for each value the counter went through";
    } else if (n == 3) {
      s += ", where a sound counter goes through all of its values";
    }
    unsigned bins[256];
    // Test 1's bins are in the first window, test 3's in the second.
    if (bins_of(element(windows, n == 1 ? 0 : 1), bins)) s += "; empty bins: " + empty_ranges(bins);
    s += ".";
    out.push_back({s, 4});
  }
  const Json& card = member(report, "card");
  const std::string told = told_by_words(text_of(card, "told_by"), number(card, "address", 0));
  if (!told.empty()) out.push_back({"  " + told, 4});
  if (flag(pass, "disturbed")) {
    out.push_back({"  A verdict of this pass rests on a window that this PC still disturbed after its "
                   "measurements: it may be this PC's doing, not the card's.", 4});
  }
  return out;
}

std::string next_step_for(const Json& report) {
  // One next step, in this order: a disturbance, of the explained pass or any host window; then
  // test 3 without a true passed flag in the tests list; then the counter's limits.
  const Json& pass = explained_pass(report);
  const Json& host = member(report, "host");
  if (flag(pass, "disturbed") || number(host, "disturbed_windows", 0) > 0) {
    return "Next: run the test again (R), with nothing else running on this PC; a verdict this PC disturbed "
           "says nothing of the card.";
  }
  const Json& t3 = test_numbered(report, 3);
  if (!t3.is_null() && !flag(t3, "passed")) {
    return "Next: some counter values were never read (a stuck counter bit or a bad contact): seat the card "
           "firmly and run the test again (R); a card that fails the same way again is faulty.";
  }
  return "Next: run the test again (R); a card that fails the same way again has a counter that runs outside "
         "its limits.";
}

std::string outcome_words(const Json& report) {
  // A ReportSummary is filled just to reuse verdict; run_status is shown only when present, as
  // number gives -1 otherwise. Outcome 'failed' with failed 2 and status 1 reads '2 tests failed
  // (status 1)'.
  ReportSummary s;
  s.outcome = text_of(report, "outcome");
  s.failed = static_cast<int>(number(report, "failed", 0));
  std::string out = verdict(s) + " (status " + std::to_string(number(report, "status", 0));
  if (number(report, "run_status") >= 0) {
    out += "; an output failed during the run, the run's own status " + std::to_string(number(report, "run_status"));
  }
  return out + ")";
}

std::string started_words(const Json& report) {
  std::string t = text_of(report, "started");
  // A 20-character time with 'T' at 10 and 'Z' at 19 is shown as date, space, time and ' UTC'; any
  // other text is shown as given.
  if (t.size() == 20 && t[10] == 'T' && t[19] == 'Z') return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
  return t.empty() ? "not told" : t;
}

std::string how_words(const Json& report, const std::string& how) {
  // A bus other than 'host' reads as simulated, a clock other than 'real' as virtual; realtime is
  // named only when it is a boolean, and the caller's how follows after '; '.
  const Json& platform = member(report, "platform");
  std::string s = text_of(report, "program");
  if (s.empty()) s = "txbtest";
  const std::string version = text_of(report, "version");
  if (!version.empty()) s += " " + version;
  s += text_of(platform, "bus") == "host" ? " on this PC's ports" : " on the simulated bus";
  s += text_of(platform, "clock") == "real" ? ", real clock" : ", virtual clock";
  const Json& realtime = member(platform, "realtime");
  if (realtime.is_boolean()) s += realtime.get<bool>() ? ", real-time scheduling" : ", no real-time scheduling";
  if (!how.empty()) s += "; " + how;
  return s;
}

std::string card_words(const Json& report) {
  const Json& card = member(report, "card");
  // A card that is not an object reads 'none found'; a missing model or address shows as nothing
  // or 0.
  if (!card.is_object()) return "none found";
  return text_of(card, "model") + " at address " + hex(number(card, "address", 0)) + " hex";
}

std::vector<std::string> test_table(const Json& report, std::size_t width) {
  // One fixed-column line per test under a header: number and name cut to 32 characters, the
  // figure right-aligned in 6, and the limits as 'must be N' when equal or 'L - U' otherwise, such
  // as '220 - 233'. Lines are then cut to width, so wrap never breaks the columns.
  std::vector<std::string> out;
  const Json& tests = member(report, "tests");
  if (!tests.is_array() || tests.empty()) {
    out.push_back("No test was run.");
    return out;
  }
  char line[256];
  std::snprintf(line, sizeof line, "%-32s %6s  %-11s %s", "Test", "Figure", "Limits", "Verdict");
  out.push_back(line);
  for (const Json& t : tests) {
    const long long lower = number(t, "lower", 0), upper = number(t, "upper", 0);
    const std::string limits = lower == upper ? "must be " + std::to_string(lower)
                                              : std::to_string(lower) + " - " + std::to_string(upper);
    const std::string name = std::to_string(number(t, "number", 0)) + " " + text_of(t, "name");
    std::snprintf(line, sizeof line, "%-32.32s %6lld  %-11s %s", name.c_str(), number(t, "value", 0), limits.c_str(),
                  flag(t, "passed") ? "PASSES" : "FAILS");
    out.push_back(line);
  }
  for (std::string& l : out)
    if (l.size() > width) l.resize(width);
  return out;
}

std::string passes_words(const Json& report) {
  const Json& passes = member(report, "passes");
  if (!passes.is_array() || passes.empty()) return "";
  const long long left_out = number(report, "passes_left_out", 0);
  // The run count adds the passes left out to those kept; the report keeps the first and the last
  // half of what it holds, so 40 kept read as 20.
  const long long run = static_cast<long long>(passes.size()) + (left_out > 0 ? left_out : 0);
  long long failing = 0, disturbed = 0, most = 0;
  std::string which;
  int named = 0;
  for (const Json& p : passes) {
    const long long f = number(p, "failed", 0);
    if (f > most) most = f;
    if (flag(p, "disturbed")) ++disturbed;
    if (f <= 0) continue;
    ++failing;
    // Up to five failing pass numbers are named; the sixth adds ', ...' and later ones nothing.
    if (named < 5) which += (named++ ? ", " : "") + std::to_string(number(p, "number", 0));
    else if (named++ == 5) which += ", ...";
  }
  std::string s = "Passes: " + count(run) + (left_out > 0 ? " (the report keeps the first and the last " +
                                                  count(static_cast<long long>(passes.size()) / 2) + ")" : "");
  // A single pass gets no per-pass summary.
  if (run > 1 && failing == 0) s += ", every test passed in each";
  if (run > 1 && failing > 0) {
    s += ", " + count(failing) + " with failed tests (pass" + (failing > 1 ? "es " : " ") + which + "), at most " +
         plural(most, "failed test", "failed tests") + " in a pass";
  }
  if (left_out > 0 && failing > 0) s += " among those kept";
  if (disturbed > 0) s += "; " + plural(disturbed, "pass", "passes") + " with a verdict this PC disturbed";
  return s + ".";
}

std::string host_words(const Json& report) {
  const Json& host = member(report, "host");
  if (!host.is_object()) return "This PC's timing: not watched (the virtual clock).";
  const long long late = number(host, "late_ticks", 0), stalls = number(host, "stalls", 0),
                  skewed = number(host, "skewed_windows", 0), again = number(host, "windows_measured_again", 0),
                  disturbed = number(host, "disturbed_windows", 0);
  // With all five figures 0 the short sentence stands; otherwise each figure appears, 0 included,
  // with its worst only when it is nonzero.
  if (late == 0 && stalls == 0 && skewed == 0 && again == 0 && disturbed == 0) {
    return "This PC's timing: no disturbance seen.";
  }
  std::string s = "This PC's timing: it held the test off " + plural(stalls, "time", "times");
  if (stalls) s += " (the worst " + milliseconds(number(host, "worst_stall_ns", 0)) + ")";
  s += ", delivered " + plural(late, "timer tick", "timer ticks") + " late";
  if (late) s += " (the worst " + milliseconds(number(host, "worst_late_ns", 0)) + ")";
  s += " and skewed " + plural(skewed, "window", "windows");
  if (skewed) s += " (the worst " + milliseconds(number(host, "worst_skew_ns", 0)) + ")";
  s += "; " + plural(again, "window was", "windows were") + " measured again";
  if (again || disturbed) s += ", " + count(disturbed) + " of them still disturbed";
  s += ".";
  // A search that saw only what no disturbance of timing causes stands all the same.
  const Json& checks = member(report, "checks");
  // Added only for a no-card search whose findings include neither 'rate' nor 'counter runs'.
  if (text_of(report, "outcome") == "no card" && checks.is_array() && !checks.empty() &&
      !any_finding(checks, "rate") && !any_finding(checks, "counter runs")) {
    s += " It cannot have hidden a card: nothing answering, a counter that stands and a stuck bit are no "
         "disturbance's doing.";
  }
  return s;
}

// The map of one window's bins: 16 rows of 16 ('#' filled, '.' empty), then the empty ones.
std::vector<Paragraph> bin_map(const std::string& what, const unsigned (&bins)[256]) {
  std::vector<Paragraph> out;
  out.push_back({"Bins of the " + what + " (# filled, . empty):", 2});
  for (unsigned row = 0; row < 16; ++row) {
    char line[32];
    // Each row is its first value in three columns and 16 marks, 22 characters in all, within the
    // 32-byte buffer; indent 0 and a width of 22 or more keep a row on one line.
    int n = std::snprintf(line, sizeof line, "  %3u ", row * 16);
    for (unsigned v = row * 16; v < row * 16 + 16; ++v) line[n++] = bins[v] ? '#' : '.';
    line[n] = '\0';
    out.push_back({line, 0});
  }
  out.push_back({"Empty bins: " + empty_ranges(bins) + ".", 2});
  return out;
}

using Section = std::vector<Paragraph>;

}  // namespace

std::vector<Paragraph> no_card_explanation(std::string_view json) {
  const Json report = Json::parse(json, nullptr, false);
  const Json& checks = member(report, "checks");
  // Invalid JSON or a report without checks gives nothing; otherwise a heading, the grouped search
  // lines and the next step.
  if (report.is_discarded() || !checks.is_array() || checks.empty()) return {};
  std::vector<Paragraph> out;
  out.push_back({"Why no card was found:", 2});
  for (Paragraph& p : search_lines(checks)) out.push_back(std::move(p));
  out.push_back({no_card_next_step(checks), 2});
  return out;
}

std::vector<Paragraph> failed_explanation(std::string_view json) {
  const Json report = Json::parse(json, nullptr, false);
  // Only a failed report with a card and at least one pass gets the measurement explanation and
  // its next step; anything else gives nothing.
  if (report.is_discarded() || text_of(report, "outcome") != "failed" || !member(report, "card").is_object() ||
      !member(report, "passes").is_array() || member(report, "passes").empty()) {
    return {};
  }
  std::vector<Paragraph> out = measurement_explanation(report);
  out.push_back({next_step_for(report), 2});
  return out;
}

std::vector<std::vector<std::string>> report_view(std::string_view json, const ViewContext& context,
                                                  std::size_t width, std::size_t height) {
  // Pages hold at most height - 1 lines, title first; width and height below 20 and 6 are raised
  // to those. The explanation comes only with context.explain, before the run's details for failed
  // and no-card runs and after the tally otherwise; no card leaves out the test table, and bin
  // maps come last.
  if (width < 20) width = 20;
  if (height < 6) height = 6;
  const Json report = Json::parse(json, nullptr, false);
  // member of a discarded value gives the static null, so an invalid report reads as one whose
  // every figure is absent.
  const Json& r = report.is_discarded() ? member(report, "") : report;
  const std::string outcome = text_of(r, "outcome");

  std::vector<Section> sections;
  sections.push_back({{"Result: " + outcome_words(r) + ".", 2}});
  Section why;
  if (context.explain) {
    if (outcome == "no card") {
      why = no_card_explanation(json);
    } else if (member(r, "card").is_object() && member(r, "passes").is_array() && !member(r, "passes").empty()) {
      why = measurement_explanation(r);
      if (outcome == "failed") why.push_back({next_step_for(r), 2});
      // The search, where it saw more than the card.
      const Json& checks = member(r, "checks");
      if (checks.is_array() && checks.size() > 1) {
        why.push_back({"  The search:", 4});
        for (Paragraph& p : search_lines(checks)) {
          p.text = "  " + p.text;
          p.indent = 6;
          why.push_back(std::move(p));
        }
      }
    }
  }
  const bool why_first = outcome == "failed" || outcome == "no card";
  if (why_first && !why.empty()) sections.push_back(why);
  Section run;
  run.push_back({"Started: " + started_words(r) + " (this PC's clock)", 2});
  run.push_back({"Run: " + how_words(r, context.how), 2});
  run.push_back({"Card: " + card_words(r), 2});
  sections.push_back(run);
  if (outcome != "no card") {
    Section tests;
    for (std::string& l : test_table(r, width)) tests.push_back({l, 0});
    sections.push_back(tests);
  }
  Section tally;
  const std::string passes = passes_words(r);
  if (!passes.empty()) tally.push_back({passes, 2});
  tally.push_back({host_words(r), 2});
  sections.push_back(tally);
  if (!why_first && !why.empty()) sections.push_back(why);
  // The full explanation: the bins of the explained pass's windows.
  if (context.explain && member(r, "card").is_object()) {
    const Json& pass = explained_pass(r);
    const Json& windows = member(pass, "windows");
    for (std::size_t w = 0; w < 2; ++w) {
      unsigned bins[256];
      if (!bins_of(element(windows, w), bins)) continue;
      std::string what = w == 0 ? "one-tick window" : "three-tick window";
      if (member(r, "passes").size() > 1) what += " of pass " + std::to_string(number(pass, "number", 1));
      sections.push_back(bin_map(what, bins));
    }
  }

  // Lines, then pages: a section that does not fit in what is left of a page starts the
  // next one, unless it is longer than a page itself.
  auto title = [&](std::size_t page, std::size_t pages) {
    // saved_as names the report's file, or 'not saved' when it is empty.
    std::string t = "The last run's report (" + (context.saved_as.empty() ? "not saved" : context.saved_as) + ")";
    t += ", page " + std::to_string(page) + " of " + std::to_string(pages);
    std::vector<std::string> lines = wrap(t + ":", width, 2);
    if (lines.size() > height - 2) lines.resize(height - 2);  // a tiny screen keeps a line for the text
    return lines;
  };
  // The title's lines, at their longest; then the screen's last line.
  const std::size_t title_lines = title(999, 999).size();
  // The title is cut to height - 2 lines, so room is at least 1 and title plus body never pass
  // height - 1.
  const std::size_t room = height - 1 > title_lines ? height - 1 - title_lines : 1;
  std::vector<std::vector<std::string>> bodies(1);
  for (const Section& s : sections) {
    std::vector<std::string> lines;
    for (const Paragraph& p : s)
      for (std::string& l : wrap(p.text, width, p.indent)) lines.push_back(std::move(l));
    std::vector<std::string>* page = &bodies.back();
    // Sections on one page are parted by one empty line, but a page never begins with one.
    const std::size_t gap = page->empty() ? 0 : 1;
    // A section that does not fit in what is left moves to a new page if it fits a page or the
    // page is full; a longer one starts here and runs on. With room 20 and 15 lines used, an
    // 8-line section moves, a 30-line one adds the gap and 4 lines here; with 19 used, either
    // moves.
    if (!page->empty() && (page->size() + gap + lines.size() > room) && (lines.size() <= room || page->size() + gap >= room)) {
      bodies.emplace_back();
      page = &bodies.back();
    } else if (gap) {
      page->push_back("");
    }
    // Lines past room start further pages, which is how a section longer than a page is split.
    for (std::string& l : lines) {
      if (page->size() >= room) {
        bodies.emplace_back();
        page = &bodies.back();
      }
      page->push_back(std::move(l));
    }
  }
  std::vector<std::vector<std::string>> pages;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Titles are made here, once the page count is known.
    std::vector<std::string> page = title(i + 1, bodies.size());
    for (std::string& l : bodies[i]) page.push_back(std::move(l));
    pages.push_back(std::move(page));
  }
  return pages;
}
