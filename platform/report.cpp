// The report of a run (--report FILE): one JSON object on one line, written at exit.
// The program tells what it found and judged (platform/report.h, through the machine);
// the machine adds its configuration, the user break, the exit status, the program's
// name and the host's figures. The JSON is written here by hand
// through a small buffer: it is small, and nothing is allocated.
#include "platform/internal/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>


namespace {

char program_version[32] = "";

// The JSON text on its way to the report's file.
struct Json {
  OutputFile* file;
  char buffer[4096];
  std::size_t used;
  bool first;  // no member yet in the object or array being written
};

void flush(Json* j) {
  if (j->used) output_write(j->file, j->buffer, j->used);
  j->used = 0;
}

void put_char(Json* j, char c) {
  if (j->used == sizeof j->buffer) flush(j);
  j->buffer[j->used++] = c;
}

void put(Json* j, const char* text) {
  while (*text) put_char(j, *text++);
}

// The length of the well-formed UTF-8 sequence at `s` (1 to 4 bytes), or 0 where the
// bytes there are none: a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF or a sequence cut short (the terminating NUL ends it).
std::size_t utf8_sequence(const unsigned char* s) {
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong three-byte forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;   // no overlong four-byte forms
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return n;
}

// A JSON string of any bytes, into the buffer in place: see report_json_string.
void put_string(Json* j, const char* text) {
  std::size_t room = sizeof j->buffer - j->used;
  std::size_t n = report_json_string(text, j->buffer + j->used, room);
  if (n >= room) {  // not in what is left: again in the whole buffer, cut there if need be
    flush(j);
    n = report_json_string(text, j->buffer, sizeof j->buffer);
    if (n >= sizeof j->buffer) n = std::strlen(j->buffer);
  }
  j->used += n;
}

void put_number(Json* j, unsigned long long v) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llu", v);
  put(j, digits);
}

// A member's separator and name; an array's element takes the separator only.
void next(Json* j) {
  if (!j->first) put(j, ", ");
  j->first = false;
}
void key(Json* j, const char* name) { next(j); put_string(j, name); put(j, ": "); }
void begin(Json* j, char bracket) { put_char(j, bracket); j->first = true; }
void end(Json* j, char bracket) { put_char(j, bracket); j->first = false; }

void member(Json* j, const char* name, unsigned long long v) { key(j, name); put_number(j, v); }
void member(Json* j, const char* name, const char* text) { key(j, name); put_string(j, text); }
void member_bool(Json* j, const char* name, bool v) { key(j, name); put(j, v ? "true" : "false"); }

// Microseconds from nanoseconds: 238, 250.5, 237.125.
void put_microseconds(Json* j, std::int64_t ns) {
  char text[32];
  const auto v = static_cast<unsigned long long>(ns < 0 ? 0 : ns);
  int n = std::snprintf(text, sizeof text, "%llu.%03llu", v / 1000, v % 1000);
  while (text[n - 1] == '0') text[--n] = '\0';
  if (text[n - 1] == '.') text[--n] = '\0';
  put(j, text);
}

void put_card_config(Json* j, const SimCardConfig& c) {
  static const char* const models[] = {"txb1", "txb2", "txb3"};
  next(j);
  begin(j, '{');
  member(j, "model", models[static_cast<int>(c.model)]);
  member(j, "base", c.base);
  key(j, "period_us");
  put_microseconds(j, c.period_ns);
  key(j, "faults");
  begin(j, '[');
  auto fault = [j](const char* name) {
    next(j);
    put_string(j, name);
  };
  if (c.stuck) fault("stuck");  // as --card takes them
  if (c.busy) fault("busy");
  if (c.ready) fault("ready");
  for (int bit = 0; bit < 8; ++bit)
    for (int level = 0; level < 2; ++level)
      if (((level ? c.bits_high : c.bits_low) >> bit) & 1) {
        char name[8];
        std::snprintf(name, sizeof name, "bit%d=%d", bit, level);
        fault(name);
      }
  end(j, ']');
  member(j, "glitch_ns", static_cast<unsigned long long>(c.glitch_ns));
  if (c.model == SimModel::txb1) member(j, "ppi", c.ppi_ready ? "ready" : "cold");
  end(j, '}');
}

void put_platform(Json* j, const SimConfig& config) {
  const bool sim = config.bus == SimBus::sim;
  const bool real = config.clock == SimClock::real_clock;
  key(j, "platform");
  begin(j, '{');
  member(j, "bus", sim ? "sim" : "host");
  member(j, "clock", real ? "real" : "virtual");
  if (sim) member(j, "seed", config.seed);
  if (real) member_bool(j, "realtime", sim_realtime_active());
  if (sim) {
    key(j, "cards");
    begin(j, '[');
    for (int i = 0; i < config.card_count; ++i) put_card_config(j, config.cards[i]);
    end(j, ']');
  }
  end(j, '}');
}

void put_tests(Json* j, const Report& r) {
  key(j, "tests");
  begin(j, '[');
  for (int i = 0; i < r.test_count; ++i) {
    const ReportTest& t = r.tests[i].test;
    next(j);
    begin(j, '{');
    member(j, "number", t.number);
    member(j, "name", t.name);
    member(j, "value", t.value);
    member(j, "lower", t.lower);
    member(j, "upper", t.upper);
    if (t.has_average) member(j, "average", t.average);
    member_bool(j, "passed", t.passed);
    end(j, '}');
  }
  end(j, ']');
}

void put_bins(Json* j, const std::uint16_t* bins) {
  key(j, "bins");
  begin(j, '[');
  for (int i = 0; i < 256; ++i) {
    next(j);
    put_number(j, bins[i]);
  }
  end(j, ']');
}

// The counter's period a window measured: its length over its elapsed count.
void put_period(Json* j, std::uint16_t ticks, std::uint16_t elapsed) {
  key(j, "period_us");
  if (elapsed == 0) put(j, "null");
  else put_microseconds(j, ticks * sim_tick_ns / elapsed);
}

void put_window(Json* j, const Report& r, const KeptWindow& w) {
  next(j);
  begin(j, '{');
  member(j, "ticks", w.ticks);
  member(j, "elapsed", w.elapsed);
  put_period(j, w.ticks, w.elapsed);
  member(j, "measurements", w.measurements);
  if (w.bins >= 0) put_bins(j, r.bins[w.bins]);
  end(j, '}');
}

void put_pass(Json* j, const Report& r, const KeptPass& p) {
  next(j);
  begin(j, '{');
  member(j, "number", p.number);
  int failed = 0;
  key(j, "values");
  begin(j, '[');
  for (std::uint16_t v : p.values) {
    next(j);
    put_number(j, v);
  }
  end(j, ']');
  key(j, "passed");
  begin(j, '[');
  for (bool passed : p.passed) {
    next(j);
    put(j, passed ? "true" : "false");
    failed += !passed;
  }
  end(j, ']');
  member(j, "failed", static_cast<unsigned long long>(failed));
  member_bool(j, "disturbed", p.disturbed);
  key(j, "windows");
  begin(j, '[');
  for (const KeptWindow& w : p.windows) put_window(j, r, w);
  end(j, ']');
  end(j, '}');
}

// Every pass, or the first and the last report_passes_kept with the count between.
void put_passes(Json* j, const Report& r) {
  key(j, "passes");
  begin(j, '[');
  const std::uint32_t first = r.pass_count < report_passes_kept ? r.pass_count : report_passes_kept;
  for (std::uint32_t i = 0; i < first; ++i) put_pass(j, r, r.first_passes[i]);
  const std::uint32_t later = r.pass_count - first;
  const std::uint32_t shown = later < report_passes_kept ? later : report_passes_kept;
  for (std::uint32_t n = r.pass_count - shown + 1; n <= r.pass_count; ++n)
    put_pass(j, r, r.last_passes[(n - report_passes_kept - 1) % report_passes_kept]);
  end(j, ']');
  member(j, "passes_left_out", later - shown);
}

void put_checks(Json* j, const Report& r) {
  key(j, "checks");
  begin(j, '[');
  for (int i = 0; i < r.check_count; ++i) {
    const KeptCheck& k = r.checks[i];
    const ReportCheck& c = k.check;
    next(j);
    begin(j, '{');
    member(j, "base", c.base);
    member_bool(j, "after_mode_word", c.after_mode_word);
    member_bool(j, "ready_after_reset", c.ready_after_reset);
    member(j, "score", c.score);
    member(j, "measurements", c.measurements);
    member(j, "filled", c.filled);
    member(j, "elapsed", c.elapsed);
    put_period(j, 1, c.elapsed);
    member(j, "finding", k.finding);
    for (int level = 0; level < 2; ++level) {
      key(j, level ? "stuck_at_1" : "stuck_at_0");
      begin(j, '[');
      for (int bit = 0; bit < 8; ++bit)
        if (((level ? c.stuck_high : c.stuck_low) >> bit) & 1) {
          next(j);
          put_number(j, static_cast<unsigned long long>(bit));
        }
      end(j, ']');
    }
    if (k.bins >= 0) put_bins(j, r.check_bins[k.bins]);
    end(j, '}');
  }
  end(j, ']');
}

void put_host(Json* j, const Report& r, const SimHostFigures& f) {
  key(j, "host");
  begin(j, '{');
  member(j, "late_ticks", f.late_ticks);
  member(j, "worst_late_ns", static_cast<unsigned long long>(f.worst_late_ns));
  member(j, "stalls", f.stalls);
  member(j, "worst_stall_ns", static_cast<unsigned long long>(f.worst_stall_ns));
  member(j, "skewed_windows", f.skewed_windows);
  member(j, "worst_skew_ns", static_cast<unsigned long long>(f.worst_skew_ns));
  member(j, "windows_measured_again", r.windows_measured_again);
  member(j, "disturbed_windows", r.disturbed_windows);
  end(j, '}');
}

const char* outcome_of(const Report& r, int failed, int run_status) {
  if (r.user_break) return "user break";
  if (r.card_told && !r.card_found) return "no card";
  return failed > 0 || run_status != 0 ? "failed" : "passed";
}

void put_report(Json* j, const Report& r, int status, int run_status, const char* program,
                const SimHostFigures& host) {
  int failed = 0;
  for (int i = 0; i < r.test_count; ++i) failed += !r.tests[i].test.passed;
  if (r.pass_count > 0 && r.most_failed > failed) failed = r.most_failed;
  begin(j, '{');
  member(j, "schema", 1);
  member(j, "program", program);
  member(j, "version", program_version);
  put_platform(j, r.config);
  key(j, "card");
  if (r.card_told && r.card_found) {
    begin(j, '{');
    member(j, "model", r.model);
    member(j, "address", r.address);
    member(j, "index", r.index);
    if (r.told_by[0]) member(j, "told_by", r.told_by);
    end(j, '}');
  } else {
    put(j, "null");
  }
  put_tests(j, r);
  if (r.pass_count > 0) put_passes(j, r);
  if (r.check_count > 0) put_checks(j, r);
  member(j, "failed", static_cast<unsigned long long>(failed));
  member(j, "outcome", outcome_of(r, failed, run_status));
  member(j, "status", static_cast<unsigned long long>(status));
  if (status != run_status) member(j, "run_status", static_cast<unsigned long long>(run_status));
  if (r.config.clock == SimClock::real_clock) put_host(j, r, host);
  end(j, '}');
  put_char(j, '\n');
  flush(j);
}

void write_json(const Report& r, OutputFile* f, int status, int run_status, const char* program,
                const SimHostFigures& host) {
  static Json j;
  j.file = f;
  j.used = 0;
  j.first = true;
  put_report(&j, r, status, run_status, program, host);
}

// The temporary file's own name: short, so that any report name the system allows
// works beside it, and unlikely to be taken (another try follows if it is).
void temporary_name(char (&name)[16]) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15u ^
                        static_cast<std::uint64_t>(::getpid()) << 20;
    for (unsigned char& r : random) r = static_cast<unsigned char>(mix >>= 8);
  }
  std::snprintf(name, sizeof name, ".txbtest-");
  for (int i = 0; i < 6; ++i) name[9 + i] = letters[random[i] % (sizeof letters - 1)];
  name[15] = '\0';
}

constexpr int name_tries = 100;

// The report's file, to be written and then renamed over the report. Where the file
// system offers unnamed files (O_TMPFILE) it is one, which gets a name only when
// written whole (linked through /proc/self/fd: linking it by its descriptor alone needs
// a capability the run no longer has), so that a run killed while writing leaves
// nothing behind. Elsewhere (FAT, no /proc) it is a new file with a temporary name.
struct Temporary {
  int fd = -1;
  bool unnamed = false;
  char name[16] = "";  // its name in the report's directory, once it has one
  char proc[32] = "";  // unnamed: its path in /proc/self/fd, to link it by
};

Temporary open_temporary(int dir) {
  Temporary t;
  t.fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (t.fd >= 0) std::snprintf(t.proc, sizeof t.proc, "/proc/self/fd/%d", t.fd);
  if (t.fd >= 0 && ::faccessat(AT_FDCWD, t.proc, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
    t.unnamed = true;
    return t;
  }
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  for (int i = 0; i < name_tries && t.fd < 0; ++i) {
    temporary_name(t.name);
    t.fd = ::openat(dir, t.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0 && errno != EEXIST) break;
  }
  if (t.fd < 0) t.name[0] = '\0';
  return t;
}

// Gives the unnamed file a temporary name in the report's directory.
int link_unnamed(int dir, Temporary* t) {
  for (int i = 0; i < name_tries; ++i) {
    temporary_name(t->name);
    if (::linkat(AT_FDCWD, t->proc, dir, t->name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  t->name[0] = '\0';
  return error;
}

// The mode the new report gets: the permission bits of the report it replaces (never
// its set-user-ID, set-group-ID or sticky bits), or those a new file would get.
mode_t report_mode(const OutputFile* f) {
  struct stat st;
  if (::fstatat(f->dir_fd, f->base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 0777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::size_t report_json_string(const char* text, char* out, std::size_t size) {
  static const char hex[] = "0123456789abcdef";
  std::size_t total = 1, kept = 0;  // the whole string's length; what `out` holds of it
  bool cut = size < 3;  // room for the quotes and the NUL at least
  if (!cut) out[kept++] = '"';
  for (auto s = reinterpret_cast<const unsigned char*>(text); *s;) {
    const unsigned char c = *s;
    const std::size_t n = utf8_sequence(s);
    char piece[6];
    std::size_t length = 0;
    if (c == '"' || c == '\\') {
      piece[length++] = '\\';
      piece[length++] = static_cast<char>(c);
    } else if (c < 0x20 || n == 0) {  // a control character, or no character at all: U+FFFD
      const unsigned code = n ? c : 0xFFFD;
      for (char d : {'\\', 'u', hex[code >> 12], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
                     hex[code & 15]})
        piece[length++] = d;
    } else {
      for (; length < n; ++length) piece[length] = static_cast<char>(s[length]);
    }
    total += length;
    if (!cut && kept + length + 2 <= size) {  // the piece, and still room for '"' and NUL
      std::memcpy(out + kept, piece, length);
      kept += length;
    } else {
      cut = true;
    }
    s += n ? n : 1;
  }
  ++total;
  if (size >= 3) {
    out[kept++] = '"';
    out[kept] = '\0';
  } else if (size > 0) {
    out[0] = '\0';
  }
  return total;
}

void report_reset(Report* r, const SimConfig& config) {
  r->config = config;
  r->card_told = r->card_found = false;
  r->model[0] = '\0';
  r->address = r->index = 0;
  r->test_count = 0;
  r->user_break = false;
  r->windows = r->windows_measured_again = r->disturbed_windows = 0;
  r->pass_count = 0;
  r->most_failed = 0;
  r->bins_used = 0;
  r->check_count = 0;
  r->told_by[0] = '\0';
}

void report_set_version(const char* version_line) {
  const std::size_t line = std::strcspn(version_line, "\n");
  std::size_t start = line;
  while (start > 0 && version_line[start - 1] != ' ') --start;
  std::snprintf(program_version, sizeof program_version, "%.*s",
                static_cast<int>(line - start), version_line + start);
}

void report_note_break(Report* r) { r->user_break = true; }

void report_note_card(Report* report, const char* model, std::uint16_t address,
                      std::uint16_t index) {
  Report& r = *report;
  r.card_told = r.card_found = true;
  std::snprintf(r.model, sizeof r.model, "%s", model ? model : "");
  r.address = address;
  r.index = index;
}

void report_note_no_card(Report* r) {
  r->card_told = true;
  r->card_found = false;
}

void report_note_test(Report* report, const ReportTest& test) {
  Report& r = *report;
  if (r.test_count == report_max_tests) return;
  ReportedTest& kept = r.tests[r.test_count++];
  kept.test = test;
  std::snprintf(kept.name, sizeof kept.name, "%s", test.name ? test.name : "");
  kept.test.name = kept.name;
}

void report_note_pass(Report* report, const ReportPass& pass) {
  Report& r = *report;
  ++r.pass_count;
  KeptPass& k = r.pass_count <= report_passes_kept
                    ? r.first_passes[r.pass_count - 1]
                    : r.last_passes[(r.pass_count - report_passes_kept - 1) % report_passes_kept];
  k.number = pass.number;
  std::uint16_t failed = 0;
  for (int i = 0; i < 4; ++i) {
    k.values[i] = pass.values[i];
    k.passed[i] = pass.passed[i];
    failed = static_cast<std::uint16_t>(failed + !pass.passed[i]);
  }
  if (failed > r.most_failed) r.most_failed = failed;
  k.disturbed = pass.disturbed;
  for (int i = 0; i < 2; ++i) {
    const ReportWindow& w = pass.windows[i];
    KeptWindow& kw = k.windows[i];
    kw.ticks = w.ticks;
    kw.elapsed = w.elapsed;
    kw.measurements = w.measurements;
    kw.bins = -1;
    if (w.bins && r.bins_used < 4) {
      std::memcpy(r.bins[r.bins_used], w.bins, sizeof r.bins[0]);
      kw.bins = r.bins_used++;
    }
  }
}

void report_note_check(Report* report, const ReportCheck& check) {
  Report& r = *report;
  if (r.check_count == report_max_checks) return;
  KeptCheck& k = r.checks[r.check_count];
  k.check = check;
  std::snprintf(k.finding, sizeof k.finding, "%s", check.finding ? check.finding : "");
  k.check.finding = k.finding;
  k.bins = -1;
  if (check.bins) {
    std::memcpy(r.check_bins[r.check_count], check.bins, sizeof r.check_bins[0]);
    k.bins = r.check_count;
  }
  k.check.bins = nullptr;
  ++r.check_count;
}

void report_note_told_by(Report* r, const char* how) {
  std::snprintf(r->told_by, sizeof r->told_by, "%s", how ? how : "");
}

void report_note_window(Report* report, std::uint16_t measurements, bool disturbed) {
  Report& r = *report;
  ++r.windows;
  if (measurements > 1) ++r.windows_measured_again;
  if (disturbed) ++r.disturbed_windows;
}

bool report_write(const Report* r, OutputFile* f, int status, int run_status,
                  const char* program, const SimHostFigures& host) {
  if (!f->atomic) {
    write_json(*r, f, status, run_status, program, host);
    if (!f->to_stdout) output_close(f);
    return !output_failed(f);
  }
  Temporary t = open_temporary(f->dir_fd);
  if (t.fd < 0) {
    output_fail(f, errno);
    return false;
  }
  f->fd = t.fd;
  if (::fchmod(f->fd, report_mode(f)) != 0) output_fail(f, errno);
  write_json(*r, f, status, run_status, program, host);
  // On the disk before it takes the report's name: a reader never sees half of one.
  if (!output_failed(f) && ::fsync(f->fd) != 0) output_fail(f, errno);
  if (!output_failed(f) && t.unnamed) {
    const int error = link_unnamed(f->dir_fd, &t);
    if (error) output_fail(f, error);
  }
  output_close(f);
  if (!output_failed(f) && ::renameat(f->dir_fd, t.name, f->dir_fd, f->base) != 0)
    output_fail(f, errno);
  if (output_failed(f) && t.name[0]) ::unlinkat(f->dir_fd, t.name, 0);
  return !output_failed(f);
}
