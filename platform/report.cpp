// The report of a run (--report FILE): one JSON object on one line, written at exit.
// The program tells what it found and judged (platform/report.h); the machine adds its
// configuration, the user break and the exit status. The JSON is written here by hand
// through a small buffer: it is small, and nothing is allocated.
#include "platform/internal/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/internal/machine.h"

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

void put_string(Json* j, const char* s) {
  put_char(j, '"');
  for (; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      put_char(j, '\\');
      put_char(j, static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      put(j, escape);
    } else {
      put_char(j, static_cast<char>(c));
    }
  }
  put_char(j, '"');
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

void put_host(Json* j) {
  const SimHostFigures f = sim_host_figures();
  key(j, "host");
  begin(j, '{');
  member(j, "late_ticks", f.late_ticks);
  member(j, "worst_late_ns", static_cast<unsigned long long>(f.worst_late_ns));
  member(j, "stalls", f.stalls);
  member(j, "worst_stall_ns", static_cast<unsigned long long>(f.worst_stall_ns));
  member(j, "skewed_windows", f.skewed_windows);
  member(j, "worst_skew_ns", static_cast<unsigned long long>(f.worst_skew_ns));
  end(j, '}');
}

const char* outcome_of(const Report& r, int failed, int run_status) {
  if (r.user_break) return "user break";
  if (r.card_told && !r.card_found) return "no card";
  return failed > 0 || run_status != 0 ? "failed" : "passed";
}

void put_report(Json* j, const Report& r, int status, int run_status) {
  int failed = 0;
  for (int i = 0; i < r.test_count; ++i) failed += !r.tests[i].test.passed;
  begin(j, '{');
  member(j, "schema", 1);
  member(j, "program", machine.process.program);
  member(j, "version", program_version);
  put_platform(j, r.config);
  key(j, "card");
  if (r.card_told && r.card_found) {
    begin(j, '{');
    member(j, "model", r.model);
    member(j, "address", r.address);
    member(j, "index", r.index);
    end(j, '}');
  } else {
    put(j, "null");
  }
  put_tests(j, r);
  member(j, "failed", static_cast<unsigned long long>(failed));
  member(j, "outcome", outcome_of(r, failed, run_status));
  member(j, "status", static_cast<unsigned long long>(status));
  if (status != run_status) member(j, "run_status", static_cast<unsigned long long>(run_status));
  if (r.config.clock == SimClock::real_clock) put_host(j);
  end(j, '}');
  put_char(j, '\n');
  flush(j);
}

void write_json(OutputFile* f, int status, int run_status) {
  static Json j;
  j.file = f;
  j.used = 0;
  j.first = true;
  put_report(&j, machine.report, status, run_status);
}

// A new file beside the target, with the mode the target has (or a new file would
// get), into which the report is written before it is renamed over the target.
bool open_temporary(OutputFile* f, char (&temp)[PATH_MAX]) {
  const char* slash = std::strrchr(f->target, '/');
  const int dir = slash ? static_cast<int>(slash - f->target) : 0;
  const char* base = slash ? slash + 1 : f->target;
  const int n = std::snprintf(temp, sizeof temp, "%.*s/.%s.XXXXXX", dir, f->target, base);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) {
    output_fail(f, ENAMETOOLONG);
    return false;
  }
  f->fd = ::mkostemp(temp, O_CLOEXEC);
  if (f->fd < 0) {
    output_fail(f, errno);
    return false;
  }
  struct stat st;
  mode_t mode;
  if (::stat(f->target, &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(f->fd, mode) != 0) output_fail(f, errno);
  return true;
}

}  // namespace

void report_reset(Report* r, const SimConfig& config) {
  r->config = config;
  r->card_told = r->card_found = false;
  r->model[0] = '\0';
  r->address = r->index = 0;
  r->test_count = 0;
  r->user_break = false;
}

void report_set_version(const char* version_line) {
  const std::size_t line = std::strcspn(version_line, "\n");
  std::size_t start = line;
  while (start > 0 && version_line[start - 1] != ' ') --start;
  std::snprintf(program_version, sizeof program_version, "%.*s",
                static_cast<int>(line - start), version_line + start);
}

void report_note_break() { machine.report.user_break = true; }

void report_card(const char* model, std::uint16_t address, std::uint16_t index) {
  Report& r = machine.report;
  r.card_told = r.card_found = true;
  std::snprintf(r.model, sizeof r.model, "%s", model ? model : "");
  r.address = address;
  r.index = index;
}

void report_no_card() {
  machine.report.card_told = true;
  machine.report.card_found = false;
}

void report_test(const ReportTest& test) {
  Report& r = machine.report;
  if (r.test_count == report_max_tests) return;
  ReportedTest& kept = r.tests[r.test_count++];
  kept.test = test;
  std::snprintf(kept.name, sizeof kept.name, "%s", test.name ? test.name : "");
  kept.test.name = kept.name;
}

bool report_write(OutputFile* f, int status, int run_status) {
  if (!f->atomic) {
    write_json(f, status, run_status);
    if (!f->to_stdout) output_close(f);
    return !output_failed(f);
  }
  char temp[PATH_MAX];
  if (!open_temporary(f, temp)) return false;
  write_json(f, status, run_status);
  // On the disk before it takes the report's name: a reader never sees half of one.
  if (!output_failed(f) && ::fsync(f->fd) != 0) output_fail(f, errno);
  output_close(f);
  if (!output_failed(f) && ::rename(temp, f->target) != 0) output_fail(f, errno);
  if (output_failed(f)) ::unlink(temp);
  return !output_failed(f);
}
