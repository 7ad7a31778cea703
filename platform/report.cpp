// The report of a run (--report FILE): one JSON object on one line, written at exit.
// The program tells what it found and judged (platform/report.h, through the machine);
// the machine adds its configuration, the user break, the exit status, the program's
// name and the host's figures. The JSON is written through the writer of
// internal/json.h, nothing allocated; a report in a file replaces the file whole
// (internal/replace.h).
#include "platform/internal/report.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/internal/args.h"
#include "platform/internal/json.h"
#include "platform/internal/replace.h"

namespace {

// Filled by report_set_version and written as the report's "version"; it stays empty if that is
// never called.
char program_version[32] = "";

// One card's configuration as an object. The model indexes a table of three names, so it must be
// one of the three models. The faults are listed the way --card takes them: stuck, busy and ready
// first, then one "bitN=L" for each forced bit, ordered by bit and then by level. For example,
// bits_low 0x01 with bits_high 0x80 gives "bit0=0" and "bit7=1".
void put_card_config(Json* j, const SimCardConfig& c) {
  static const char* const models[] = {"txb1", "txb2", "txb3"};
  json_next(j);
  json_begin(j, '{');
  json_member(j, "model", models[static_cast<int>(c.model)]);
  json_member(j, "base", c.base);
  json_key(j, "period_us");
  json_microseconds(j, c.period_ns);
  json_key(j, "faults");
  json_begin(j, '[');
  auto fault = [j](const char* name) {
    json_next(j);
    json_string(j, name);
  };
  if (c.stuck) fault("stuck");  // as --card takes them
  if (c.busy) fault("busy");
  if (c.ready) fault("ready");
  for (int bit = 0; bit < 8; ++bit)
    for (int level = 0; level < 2; ++level)
      if (((level ? c.bits_high : c.bits_low) >> bit) & 1) {
        // The longest name, "bit7=1", is six characters plus its terminator, so eight bytes hold
        // it.
        char name[8];
        std::snprintf(name, sizeof name, "bit%d=%d", bit, level);
        fault(name);
      }
  json_end(j, ']');
  json_member(j, "glitch_ns", static_cast<unsigned long long>(c.glitch_ns));
  // The "ppi" member appears only for the txb1 model.
  if (c.model == SimModel::txb1) json_member(j, "ppi", c.ppi_ready ? "ready" : "cold");
  json_end(j, '}');
}

// The seed and the card list mean something only on the simulated bus, and "realtime" only on the
// real clock, so each is written just in those cases.
void put_platform(Json* j, const SimConfig& config) {
  const bool sim = config.bus == SimBus::sim;
  const bool real = config.clock == SimClock::real_clock;
  json_key(j, "platform");
  json_begin(j, '{');
  json_member(j, "bus", sim ? "sim" : "host");
  json_member(j, "clock", real ? "real" : "virtual");
  if (sim) json_member(j, "seed", config.seed);
  if (real) json_member_bool(j, "realtime", sim_realtime_active());
  if (sim) {
    json_key(j, "cards");
    json_begin(j, '[');
    for (int i = 0; i < config.card_count; ++i) put_card_config(j, config.cards[i]);
    json_end(j, ']');
  }
  json_end(j, '}');
}

void put_tests(Json* j, const Report& r) {
  json_key(j, "tests");
  json_begin(j, '[');
  for (int i = 0; i < r.test_count; ++i) {
    const ReportTest& t = r.tests[i].test;
    json_next(j);
    json_begin(j, '{');
    json_member(j, "number", t.number);
    // This points at the copy that report_note_test made, not at the caller's string.
    json_member(j, "name", t.name);
    json_member(j, "value", t.value);
    json_member(j, "lower", t.lower);
    json_member(j, "upper", t.upper);
    if (t.has_average) json_member(j, "average", t.average);
    json_member_bool(j, "passed", t.passed);
    json_end(j, '}');
  }
  json_end(j, ']');
}

// Every bin below 100 (nearly all of them) as it follows another in the list: ", " and
// its digits, with the length of that piece, so that it is one copy of four bytes.
struct BinPieces {
  // Each piece is four bytes. For v below 10 the fourth byte is a filler '\0' that lies past the
  // piece's length; the next piece overwrites it, or the reserved room absorbs it.
  char piece[100][4];
  unsigned char length[100];
};
// Built while compiling. For example, v = 7 gives ", 7" with length 3, and v = 42 gives ", 42"
// with length 4.
constexpr BinPieces bin_pieces = [] {
  BinPieces b{};
  for (int v = 0; v < 100; ++v) {
    b.piece[v][0] = ',';
    b.piece[v][1] = ' ';
    b.piece[v][2] = v < 10 ? static_cast<char>('0' + v) : digit_pairs.pair[v][0];
    b.piece[v][3] = v < 10 ? '\0' : digit_pairs.pair[v][1];
    b.length[v] = v < 10 ? 3 : 4;
  }
  return b;
}();

// The 256 bins of a histogram, the room for all of them taken at once ("65535, " each).
void put_bins(Json* j, const std::uint16_t* bins) {
  json_key(j, "bins");
  json_begin(j, '[');
  constexpr std::size_t widest = 7;
  // Each of the 256 bins gets room for ", 65535" (7 bytes), plus room for one number of the widest
  // kind. That covers the first bin, which has no separator, and the filler byte that a short
  // piece writes past its end.
  char* const start = json_reserve(j, 256 * widest + json_longest_number);
  char* p = json_decimal_at(start, bins[0]);
  for (int i = 1; i < 256; ++i) {
    const unsigned v = bins[i];
    if (v < 100) {
      std::memcpy(p, bin_pieces.piece[v], 4);
      p += bin_pieces.length[v];
    } else {
      std::memcpy(p, ", ", 2);
      p = json_decimal_at(p + 2, v);
    }
  }
  // The writer's count grows by exactly the bytes the bins took, not by the whole reserved room.
  j->used += static_cast<std::size_t>(p - start);
  json_end(j, ']');
}

// The counter's period a window measured: its length over its elapsed count.
void put_period(Json* j, std::uint16_t ticks, std::uint16_t elapsed) {
  json_key(j, "period_us");
  // An elapsed count of 0 gives null instead of a division by zero.
  if (elapsed == 0) json_literal(j, "null");
  else json_microseconds(j, ticks * sim_tick_ns / elapsed);
}

void put_window(Json* j, const Report& r, const KeptWindow& w) {
  json_next(j);
  json_begin(j, '{');
  json_member(j, "ticks", w.ticks);
  json_member(j, "elapsed", w.elapsed);
  put_period(j, w.ticks, w.elapsed);
  json_member(j, "measurements", w.measurements);
  // A bins index of -1 means report_note_pass kept no histogram for this window.
  if (w.bins >= 0) put_bins(j, r.bins[w.bins]);
  json_end(j, '}');
}

void put_pass(Json* j, const Report& r, const KeptPass& p) {
  json_next(j);
  json_begin(j, '{');
  json_member(j, "number", p.number);
  // Recounted from the pass's own flags, so the figure matches the "passed" list written just
  // before it.
  int failed = 0;
  json_key(j, "values");
  json_begin(j, '[');
  for (std::uint16_t v : p.values) {
    json_next(j);
    json_number(j, v);
  }
  json_end(j, ']');
  json_key(j, "passed");
  json_begin(j, '[');
  for (bool passed : p.passed) {
    json_next(j);
    json_bool(j, passed);
    failed += !passed;
  }
  json_end(j, ']');
  json_member(j, "failed", static_cast<unsigned long long>(failed));
  json_member_bool(j, "disturbed", p.disturbed);
  json_key(j, "windows");
  json_begin(j, '[');
  for (const KeptWindow& w : p.windows) put_window(j, r, w);
  json_end(j, ']');
  json_end(j, '}');
}

// Every pass, or the first and the last report_passes_kept with the count between.
void put_passes(Json* j, const Report& r) {
  json_key(j, "passes");
  json_begin(j, '[');
  // first is the smaller of pass_count and report_passes_kept; these passes are in first_passes in
  // the order they came.
  const std::uint32_t first = r.pass_count < report_passes_kept ? r.pass_count : report_passes_kept;
  for (std::uint32_t i = 0; i < first; ++i) put_pass(j, r, r.first_passes[i]);
  // The passes after the first kept ones; at most report_passes_kept of the latest of them are
  // still in the ring.
  const std::uint32_t later = r.pass_count - first;
  const std::uint32_t shown = later < report_passes_kept ? later : report_passes_kept;
  // This uses the same slot formula that report_note_pass stored with, so the latest passes come
  // out oldest first. With K kept and pass_count = 2K+3: first = K, later = K+3, shown = K, n runs
  // from K+4 to 2K+3, and passes_left_out is 3. Whenever this loop runs, n > K, so the unsigned
  // subtraction cannot wrap.
  for (std::uint32_t n = r.pass_count - shown + 1; n <= r.pass_count; ++n)
    put_pass(j, r, r.last_passes[(n - report_passes_kept - 1) % report_passes_kept]);
  json_end(j, ']');
  json_member(j, "passes_left_out", later - shown);
}

void put_checks(Json* j, const Report& r) {
  json_key(j, "checks");
  json_begin(j, '[');
  for (int i = 0; i < r.check_count; ++i) {
    const KeptCheck& k = r.checks[i];
    const ReportCheck& c = k.check;
    json_next(j);
    json_begin(j, '{');
    json_member(j, "base", c.base);
    json_member_bool(j, "after_mode_word", c.after_mode_word);
    json_member_bool(j, "ready_after_reset", c.ready_after_reset);
    json_member(j, "score", c.score);
    json_member(j, "measurements", c.measurements);
    json_member(j, "filled", c.filled);
    json_member(j, "elapsed", c.elapsed);
    // A check's elapsed count covers a single tick, so its period is one tick over that count.
    put_period(j, 1, c.elapsed);
    json_member(j, "finding", k.finding);
    // stuck_at_0 comes from stuck_low and stuck_at_1 from stuck_high, each a list of bit numbers
    // in ascending order.
    for (int level = 0; level < 2; ++level) {
      if (level) json_key(j, "stuck_at_1");
      else json_key(j, "stuck_at_0");
      json_begin(j, '[');
      for (int bit = 0; bit < 8; ++bit)
        if (((level ? c.stuck_high : c.stuck_low) >> bit) & 1) {
          json_next(j);
          json_number(j, static_cast<unsigned long long>(bit));
        }
      json_end(j, ']');
    }
    // A check's histogram sits at the check's own index, and -1 means the check had none.
    if (k.bins >= 0) put_bins(j, r.check_bins[k.bins]);
    json_end(j, '}');
  }
  json_end(j, ']');
}

// Written only on the real clock, where the host can disturb the timing.
void put_host(Json* j, const Report& r, const SimHostFigures& f) {
  json_key(j, "host");
  json_begin(j, '{');
  json_member(j, "late_ticks", f.late_ticks);
  json_member(j, "worst_late_ns", static_cast<unsigned long long>(f.worst_late_ns));
  json_member(j, "stalls", f.stalls);
  json_member(j, "worst_stall_ns", static_cast<unsigned long long>(f.worst_stall_ns));
  json_member(j, "skewed_windows", f.skewed_windows);
  json_member(j, "worst_skew_ns", static_cast<unsigned long long>(f.worst_skew_ns));
  json_member(j, "windows_measured_again", r.windows_measured_again);
  json_member(j, "disturbed_windows", r.disturbed_windows);
  json_end(j, '}');
}

// The first rule that applies decides the outcome: a user break, then a card that was looked for
// and not found, then any failure or a non-zero run status.
const char* outcome_of(const Report& r, int failed, int run_status) {
  if (r.user_break) return "user break";
  if (r.card_told && !r.card_found) return "no card";
  return failed > 0 || run_status != 0 ? "failed" : "passed";
}

void put_report(Json* j, const Report& r, int status, int run_status, const char* program,
                const SimHostFigures& host) {
  int failed = 0;
  for (int i = 0; i < r.test_count; ++i) failed += !r.tests[i].test.passed;
  // The count of failed tests is raised to the worst pass. For example, 1 failed test and a pass
  // with 3 failed values gives 3.
  if (r.pass_count > 0 && r.most_failed > failed) failed = r.most_failed;
  json_begin(j, '{');
  json_member(j, "schema", 1);
  json_member(j, "program", program);
  json_member(j, "version", program_version);
  if (r.started[0]) json_member(j, "started", r.started);
  put_platform(j, r.config);
  json_key(j, "card");
  // The card is null unless the program reported one that was found.
  if (r.card_told && r.card_found) {
    json_begin(j, '{');
    json_member(j, "model", r.model);
    json_member(j, "address", r.address);
    json_member(j, "index", r.index);
    if (r.told_by[0]) json_member(j, "told_by", r.told_by);
    json_end(j, '}');
  } else {
    json_literal(j, "null");
  }
  put_tests(j, r);
  if (r.pass_count > 0) put_passes(j, r);
  if (r.check_count > 0) put_checks(j, r);
  json_member(j, "failed", static_cast<unsigned long long>(failed));
  json_member(j, "outcome", outcome_of(r, failed, run_status));
  json_member(j, "status", static_cast<unsigned long long>(status));
  // run_status appears only where it differs from the status the process ends with.
  if (status != run_status) json_member(j, "run_status", static_cast<unsigned long long>(run_status));
  if (r.config.clock == SimClock::real_clock) put_host(j, r, host);
  json_end(j, '}');
  json_char(j, '\n');
  json_flush(j);
}

void write_json(const Report& r, OutputFile* f, int status, int run_status, const char* program,
                const SimHostFigures& host) {
  // Static, so the writer and its buffer live outside the stack and nothing is allocated per
  // report.
  static Json j;
  json_start(&j, f);
  put_report(&j, r, status, run_status, program, host);
}

}  // namespace

// Only the counts and flags are cleared. The kept passes, checks and bins beyond those counts are
// left as they were; they are never read, because the counts bound every read.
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
  r->basis_told = r->host_could_change = false;
  r->basis_why[0] = '\0';
  // The wall clock whatever the run's clock: a report says when it was made. On a PC
  // whose clock was never set this is still what the PC says.
  std::timespec now{};
  std::tm utc{};
  // If the clock, the UTC conversion or the formatting fails, started is left empty, and
  // put_report then leaves "started" out.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || !gmtime_r(&now.tv_sec, &utc) ||
      std::strftime(r->started, sizeof r->started, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
    r->started[0] = '\0';
}

// For example, name "timing_demo" with the line "timing_demo 1.0" gives "1.0". A line that does
// not start with the name and a space, such as "Timer Test 2.3", gives its first line's last word,
// "2.3".
void report_set_version(const ProgramIdentity& program) {
  const char* version = program.version;
  std::size_t length = version ? std::strlen(version) : 0;
  if (!version) {
    // Not given: the version line's words after the name, else its first line's last word.
    const char* line = program.version_line ? program.version_line : "";
    const std::size_t name = program.name ? std::strlen(program.name) : 0;
    if (name > 0 && std::strncmp(line, program.name, name) == 0 && line[name] == ' ') {
      version = line + name + 1;
      length = std::strcspn(version, "\n");
    } else {
      const std::size_t end = std::strcspn(line, "\n");
      std::size_t start = end;
      while (start > 0 && line[start - 1] != ' ') --start;
      version = line + start;
      length = end - start;
    }
  }
  // Capped at 31 bytes, then cut before a UTF-8 character instead of inside one.
  length = utf8_fit(version, length < sizeof program_version ? length : sizeof program_version - 1);
  std::snprintf(program_version, sizeof program_version, "%.*s", static_cast<int>(length), version);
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
  // Tests beyond report_max_tests are dropped without a word.
  if (r.test_count == report_max_tests) return;
  ReportedTest& kept = r.tests[r.test_count++];
  kept.test = test;
  // The name is copied into the report, and the kept test points at that copy, so the caller's
  // string need not outlive the call.
  std::snprintf(kept.name, sizeof kept.name, "%s", test.name ? test.name : "");
  kept.test.name = kept.name;
}

void report_note_pass(Report* report, const ReportPass& pass) {
  Report& r = *report;
  ++r.pass_count;
  // Passes 1 to K fill first_passes. After that, pass n goes to slot (n-K-1) mod K of last_passes,
  // overwriting the pass K before it, so the ring holds the latest K.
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
  // most_failed is the largest failure count of any single pass, including passes whose entries
  // were later overwritten.
  if (failed > r.most_failed) r.most_failed = failed;
  k.disturbed = pass.disturbed;
  for (int i = 0; i < 2; ++i) {
    const ReportWindow& w = pass.windows[i];
    KeptWindow& kw = k.windows[i];
    kw.ticks = w.ticks;
    kw.elapsed = w.elapsed;
    kw.measurements = w.measurements;
    kw.bins = -1;
    // Only the first four windows with a histogram, counted over the whole run, keep theirs; every
    // later window records -1.
    if (w.bins && r.bins_used < 4) {
      std::memcpy(r.bins[r.bins_used], w.bins, sizeof r.bins[0]);
      kw.bins = r.bins_used++;
    }
  }
}

void report_note_check(Report* report, const ReportCheck& check) {
  Report& r = *report;
  // Checks beyond report_max_checks are dropped.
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
  // The kept check must not point at the caller's histogram; its copy is found by k.bins instead.
  k.check.bins = nullptr;
  ++r.check_count;
}

void report_note_told_by(Report* r, const char* how) {
  std::snprintf(r->told_by, sizeof r->told_by, "%s", how ? how : "");
}

void report_note_verdict_basis(Report* r, bool host_could_change, const char* why) {
  r->basis_told = true;
  r->host_could_change = host_could_change;
  std::snprintf(r->basis_why, sizeof r->basis_why, "%s", why ? why : "");
}

void report_note_window(Report* report, std::uint16_t measurements, bool disturbed) {
  Report& r = *report;
  ++r.windows;
  // A window that needed more than one measurement counts as measured again.
  if (measurements > 1) ++r.windows_measured_again;
  if (disturbed) ++r.disturbed_windows;
}

bool report_write(const Report* r, OutputFile* f, int status, int run_status,
                  const char* program, const SimHostFigures& host) {
  // A non-atomic output is written in place and closed, unless it is standard output, which stays
  // open.
  if (!f->atomic) {
    write_json(*r, f, status, run_status, program, host);
    if (!f->to_stdout) output_close(f);
    return !output_failed(f);
  }
  Replacement replacement;
  // replace_begin points f->fd at the temporary file, so the JSON goes there. If it fails, nothing
  // is written and the existing file is untouched.
  if (!replace_begin(f, &replacement)) return false;
  write_json(*r, f, status, run_status, program, host);
  // The temporary file takes the file's name only once it is written and on the disk; on any
  // failure it is removed.
  return replace_finish(f, &replacement);
}
