// The platform's command line. One table of options drives the parse, the check that an
// option given once is not given twice, and the usage text; a program adds rows of its
// own (ProgramIdentity::options). Every word belongs to an option: a stray word or a
// misspelt option is an error, since a typo that silently ran the default card would
// mislead the technician.
#include <cstdio>
#include <cstring>

#include "platform/exit_status.h"
#include "platform/internal/args.h"
#include "platform/internal/cardspec.h"

namespace {

// A program's own refusal, made one line as the platform's are: its control characters
// escaped, cut at a whole byte's escape where the message is full.
void make_one_line(char* message, std::size_t size) {
  // The message is copied first because its escaped form is written back over it and can be longer
  // than it; a message over 1023 bytes is cut in the copy.
  char text[1024];
  std::snprintf(text, sizeof text, "%s", message);
  std::size_t used = 0;
  for (const char* s = text; *s; ++s) {
    char piece[4];
    const std::size_t n = arg_shown_byte(static_cast<unsigned char>(*s), piece);
    // The escape must fit with room left for the NUL, and it is dropped whole rather than split:
    // with size 8, used 6 and a 3-byte escape, 9 >= 8 stops the loop, and the message keeps 6
    // bytes.
    if (used + n >= size) break;
    std::memcpy(message + used, piece, n);
    used += n;
  }
  // A zero size writes nothing at all, not even the terminator.
  if (size > 0) message[used] = '\0';
}

// These flags are for words that end or stop the parse rather than configure the run;
// sim_parse_args turns help and version into its result only after every word has parsed.
struct Found {
  bool help, version;
  bool end;  // "--": the options have ended
};

// Every platform option is taken by a function of this one signature, so that the table below can
// hold them all; those that only set the config leave Found alone.
bool take_card(ArgParser& p, Found&, const char* value) { return parse_card_spec(p, value); }

bool take_clock(ArgParser& p, Found&, const char* value) {
  if (std::strcmp(value, "virtual") == 0) p.config->clock = SimClock::virtual_clock;
  else if (std::strcmp(value, "real") == 0) p.config->clock = SimClock::real_clock;
  else return arg_fail(p, "--clock '%s': expected virtual or real", value);
  return true;
}

bool take_seed(ArgParser& p, Found&, const char* value) {
  std::uint64_t v = 0;
  // An empty value such as "--seed=" is refused here, since the loop below would accept it as 0.
  bool ok = *value != '\0';
  for (const char* s = value; ok && *s; ++s) {
    const auto d = static_cast<std::uint64_t>(*s - '0');
    // This guards v * 10 + d against overflow. With v = 1844674407370955161, d = 5 passes and
    // gives 18446744073709551615, while d = 6 fails because (UINT64_MAX - 6) / 10 is
    // 1844674407370955160. A non-digit also clears ok, so the value built from it is never stored.
    ok = *s >= '0' && *s <= '9' && v <= (UINT64_MAX - d) / 10;
    v = v * 10 + d;
  }
  if (!ok) return arg_fail(p, "--seed '%s': expected a whole number from 0 to 18446744073709551615", value);
  p.config->seed = v;
  return true;
}

// This keeps a pointer to the argument word itself and refuses only an empty name, as in
// "--trace=".
bool file_name(ArgParser& p, const char* option, const char* value, const char** into) {
  if (*value == '\0') return arg_fail(p, "%s needs a file name", option);
  *into = value;
  return true;
}

bool take_trace(ArgParser& p, Found&, const char* value) {
  return file_name(p, "--trace", value, &p.config->trace_path);
}

bool take_speaker(ArgParser& p, Found&, const char* value) {
  return file_name(p, "--speaker", value, &p.config->speaker_path);
}

bool take_bus(ArgParser& p, Found&, const char* value) {
  if (std::strcmp(value, "sim") == 0) p.config->bus = SimBus::sim;
  else if (std::strcmp(value, "host") == 0) p.config->bus = SimBus::host;
  else return arg_fail(p, "--bus '%s': expected sim or host", value);
  return true;
}

bool take_no_realtime(ArgParser& p, Found&, const char*) {
  p.config->realtime = false;
  return true;
}

bool take_ignore_claims(ArgParser& p, Found&, const char*) {
  p.config->ignore_claims = true;
  return true;
}

bool take_report(ArgParser& p, Found&, const char* value) {
  return file_name(p, "--report", value, &p.config->report_path);
}

// The assignment yields true, so these takes never fail.
bool take_help(ArgParser&, Found& f, const char*) { return f.help = true; }
bool take_version(ArgParser&, Found& f, const char*) { return f.version = true; }
bool take_end(ArgParser&, Found& f, const char*) { return f.end = true; }

struct Option {
  const char* name;
  // Whether this is null decides whether find_row allows "=value" and whether sim_parse_args takes
  // the next word as the value.
  const char* synopsis;  // the value as the usage line shows it; null: takes no value
  bool repeatable;
  bool (*take)(ArgParser&, Found&, const char* value);  // where the value goes
  const char* value_name;  // the value in the list of options
  const char* help;        // its lines there ('\n' between them)
};

// A row's index is also its slot in sim_parse_args' seen array, and host_bus_options scans these
// rows by index; the usage lists the rows with help in this order.
const Option options[] = {
    {"--bus", "sim|host", false, take_bus, "BUS",
     "sim (default): the simulated PC and its cards;\n"
     "host: this PC's own I/O ports (as root; real clock)"},
    {"--card", "SPEC", true, take_card, "SPEC", "put a card on the bus (repeatable, one card each)"},
    {"--clock", "virtual|real", false, take_clock, "CLOCK",
     "virtual (default): deterministic simulated time;\n"
     "real: the host's monotonic clock and a real timer tick"},
    {"--seed", "N", false, take_seed, "N",
     "the phase between the card's counter and the tick,\n"
     "and the torn values of glitched reads (default 1988)"},
    {"--trace", "FILE", false, take_trace, "FILE",
     "write every port access, tick and vector change to FILE"},
    {"--speaker", "FILE", false, take_speaker, "FILE",
     "write what the PC speaker played to FILE, as a WAV file"},
    {"--report", "FILE", false, take_report, "FILE",
     "write a JSON report of the run to FILE at exit;\n"
     "-: to standard output, after the run's text"},
    {"--no-realtime", nullptr, false, take_no_realtime, nullptr,
     "real clock: no real-time scheduling or locked memory"},
    {"--ignore-claims", nullptr, false, take_ignore_claims, nullptr,
     "host bus: go on where a driver claims a card port"},
    {"--help", nullptr, true, take_help, nullptr, "show this help and exit (also -h)"},
    {"--version", nullptr, true, take_version, nullptr, "show the version and exit (also -V)"},
    // Rows without help are not listed in the usage.
    {"-h", nullptr, true, take_help, nullptr, nullptr},
    {"-V", nullptr, true, take_version, nullptr, nullptr},
    {"--", nullptr, true, take_end, nullptr, nullptr},  // ends the options
};
constexpr int option_count = sizeof options / sizeof options[0];
// Changing the default seed breaks the build until the help text of --seed is changed too.
static_assert(sim_default_seed == 1988, "the help of --seed names the default");

// A program's own options, after the platform's; a row of the table by its index.
struct Table {
  // Rows 0 to option_count - 1 are the platform's; row option_count + k is the program's k-th
  // option. A null program adds no rows.
  const ProgramIdentity* program;
  int size() const { return option_count + (program ? program->option_count : 0); }
  const char* name(int i) const { return i < option_count ? options[i].name : program->options[i - option_count].name; }
  const char* synopsis(int i) const {
    // For a program's row, its value_name doubles as the synopsis, so a null value_name makes the
    // option take no value.
    return i < option_count ? options[i].synopsis : program->options[i - option_count].value_name;
  }
  bool repeatable(int i) const {
    return i < option_count ? options[i].repeatable : program->options[i - option_count].repeatable;
  }
  // Every program row is listed; platform rows without help (-h, -V, --) are not.
  bool listed(int i) const { return i >= option_count || options[i].help != nullptr; }
};

// This sizes the seen array; a found row at or above it is refused as unknown.
constexpr int max_rows = 64;

constexpr int row_unknown = -1;
constexpr int row_takes_no_value = -2;  // "--help=me": a value on an option that takes none

// Splits "--name=value" (a value given after '='); finds the row of the name.
int find_row(const Table& table, const char* word, const char** value) {
  // Only words that begin with "--" are split at '='; "-h=x" is compared whole and is unknown. For
  // "--seed=7", n is 6 and the value is "7".
  const char* eq = std::strncmp(word, "--", 2) == 0 ? std::strchr(word, '=') : nullptr;
  const std::size_t n = eq ? static_cast<std::size_t>(eq - word) : std::strlen(word);
  for (int i = 0; i < table.size(); ++i) {
    const char* name = table.name(i);
    // Comparing the lengths first keeps "--see" from matching "--seed", or "--seed" from matching
    // "--seedx".
    if (std::strlen(name) != n || std::strncmp(word, name, n) != 0) continue;
    *value = eq ? eq + 1 : nullptr;
    // "--help=me" matches the "--help" row, which has no synopsis, so the row is refused. An empty
    // value after '=' is passed on for the take to judge.
    return eq && !table.synopsis(i) ? row_takes_no_value : i;
  }
  return row_unknown;
}

bool take_row(const Table& table, int row, ArgParser& p, Found& found, const char* value) {
  if (row < option_count) return options[row].take(p, found, value);
  // A program's take gets only the value and the message buffer; its message is then escaped onto
  // one line like the platform's own.
  if (table.program->options[row - option_count].take(value, p.message, p.size)) return true;
  make_one_line(p.message, p.size);
  return false;
}

// The host bus has the PC's own cards, its real clock and its real speaker: the options
// that set up a simulated PC are refused with it.
bool host_bus_options(ArgParser& p, const Table& table, const bool* seen) {
  // Only the platform's rows are checked. seen says what was given on the command line, so the
  // default clock is never refused; an explicit --clock real passes.
  for (int row = 0; row < option_count; ++row) {
    const char* name = table.name(row);
    if (!seen[row]) continue;
    if (std::strcmp(name, "--card") == 0 || std::strcmp(name, "--seed") == 0 ||
        std::strcmp(name, "--speaker") == 0)
      return arg_fail(p, "%s is for the simulated bus; --bus host tests the PC's own card", name);
    if (std::strcmp(name, "--clock") == 0 && p.config->clock == SimClock::virtual_clock)
      return arg_fail(p, "--clock virtual: --bus host runs on the real clock");
  }
  // Every host run uses the real clock, whether or not --clock was given.
  p.config->clock = SimClock::real_clock;
  return true;
}

// A value longer than an option takes is refused whole, before anything parses it.
bool value_fits(const Table& table, int row, ArgParser& p, const char* value) {
  // Non-null here: a value reaches this check only on a row with a synopsis. Any row whose
  // synopsis is "FILE", a program's too, gets the file-name limit.
  const char* synopsis = table.synopsis(row);
  const bool file = std::strcmp(synopsis, "FILE") == 0;
  const std::size_t limit = file ? arg_max_file_name : arg_max_value;
  const std::size_t n = std::strlen(value);
  if (n <= limit) return true;
  char sizes[48];
  std::snprintf(sizes, sizeof sizes, "%zu bytes; at most %zu", n, limit);
  return arg_fail(p, "%s '%s': too long (%s)", table.name(row), value, sizes);
}

}  // namespace

SimArgs sim_parse_args(int argc, char** argv, SimConfig* config, char* message, std::size_t size,
                       const ProgramIdentity* program) {
  *config = SimConfig{};
  // Cards are counted up from zero by each --card; the default card is added only at the end if
  // none was given.
  config->card_count = 0;
  // no_card starts false; when it is still false at the end, a sim run with no cards gets the
  // default card.
  ArgParser p{config, message, size, false};
  Found found{false, false, false};
  const Table table{program};
  bool seen[max_rows] = {};
  // argv[0] is the program's name and is skipped.
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    const char* value = nullptr;
    const int row = find_row(table, word, &value);
    if (row == row_takes_no_value) {
      // The option's name is the part before '=', printed at most 63 bytes long.
      const int n = static_cast<int>(std::strchr(word, '=') - word);
      char name[64];
      std::snprintf(name, sizeof name, "%.*s", n, word);
      arg_fail(p, "'%s': %s takes no value", word, name);
      return sim_args_bad;
    }
    if (row < 0 || row >= max_rows) {
      // A word without a leading '-' is a stray operand, which this platform never accepts.
      arg_fail(p, word[0] == '-' ? "unknown option '%s'"
                                 : "unexpected word '%s' (every word belongs to an option)", word);
      return sim_args_bad;
    }
    const char* name = table.name(row);
    // The next word is taken as the value even if it looks like an option: "--trace --help" writes
    // the trace to a file named "--help". An option with a value as its last word is refused.
    if (table.synopsis(row) && !value) {
      if (i + 1 == argc) {
        arg_fail(p, "option '%s' needs a value", name);
        return sim_args_bad;
      }
      value = argv[++i];
    }
    // The duplicate check comes after the value is consumed, and it applies to the row: "--help"
    // and "-h" are different rows.
    if (seen[row] && !table.repeatable(row)) {
      arg_fail(p, "%s given twice", name);
      return sim_args_bad;
    }
    seen[row] = true;
    // Length is checked before the take, so no parser sees an oversized value.
    if (value && !value_fits(table, row, p, value)) return sim_args_bad;
    if (!take_row(table, row, p, found, value)) return sim_args_bad;
    // "--" must be the last word; anything after it is refused.
    if (found.end && i + 1 < argc) {
      arg_fail(p, "unexpected word '%s' after '--' (the program takes no operands)", argv[i + 1]);
      return sim_args_bad;
    }
    if (found.end) break;
  }
  // This runs after every word, so --bus host refuses --card wherever the two stand on the line.
  if (config->bus == SimBus::host && !host_bus_options(p, table, seen)) return sim_args_bad;
  // A host run, or "none" as a card, gets no default card.
  if (config->card_count == 0 && !p.no_card && config->bus == SimBus::sim) {
    config->cards[0] = sim_card_default(SimModel::txb2);
    config->card_count = 1;
  }
  // Help wins over version when both are given, but only if every word parsed; "--help --bogus" is
  // still refused.
  if (found.help) return sim_args_help;
  if (found.version) return sim_args_version;
  return sim_args_run;
}

namespace {

// The synopsis, wrapped before the 80th column under the program's name.
void print_synopsis(const Table& table, const char* program) {
  // Wrapped lines start under the first item: "Usage: " is 7 columns, plus the program's name.
  const int indent = static_cast<int>(std::strlen("Usage: ") + std::strlen(program));
  std::printf("Usage: %s", program);
  int column = indent;
  for (int i = 0; i < table.size(); ++i) {
    if (!table.listed(i)) continue;
    char item[96];
    const char* value = table.synopsis(i);
    // This builds items such as " [--seed N]", " [--card SPEC]..." and " [--help]". A repeatable
    // option without a value gets no "...".
    std::snprintf(item, sizeof item, " [%s%s%s]%s", table.name(i), value ? " " : "", value ? value : "",
                  table.repeatable(i) && value ? "..." : "");
    const int n = static_cast<int>(std::strlen(item));
    // Before an item would pass column 79, output breaks to a new indented line. An item wider
    // than the rest of the line is still printed whole after the break.
    if (column + n > 79) {
      std::printf("\n%*s", indent, "");
      column = indent;
    }
    std::printf("%s", item);
    column += n;
  }
  std::printf("\n");
}

// One row of the list of options: its name and value, then its help lines.
void print_option(const char* name, const char* value, const char* help) {
  char left[64];
  std::snprintf(left, sizeof left, "%s%s%s", name, value ? " " : "", value ? value : "");
  // Names up to 15 columns are padded so that the help starts at column 18; a longer name pushes
  // its first help line right.
  std::printf("  %-15s", left);
  for (const char* line = help; *line;) {
    const std::size_t n = std::strcspn(line, "\n");
    std::printf(" %.*s\n", static_cast<int>(n), line);
    line += n;
    // Continuation lines are indented 17 spaces, so with the leading space they align with the
    // first line. The check after '\n' keeps a trailing newline from printing an empty indent.
    if (*line == '\n' && *++line) std::printf("%17s", "");
  }
}

}  // namespace

void sim_print_usage(const ProgramIdentity& program) {
  const Table table{&program};
  print_synopsis(table, program.name);
  std::printf(
      "\n"
      "Runs on a simulated PC with TXB cards on its bus, or with --bus host on this\n"
      "PC's own I/O ports. With no options: one healthy TXB-2 at 0x238 on the\n"
      "simulated bus, the virtual clock and the fixed seed.\n"
      "\n"
      "Options:\n");
  // This walks the platform table itself, skipping the unlisted rows -h, -V and --, then prints
  // the program's rows after it.
  for (const Option& o : options)
    if (o.help) print_option(o.name, o.value_name, o.help);
  for (int i = 0; i < program.option_count; ++i)
    print_option(program.options[i].name, program.options[i].value_name, program.options[i].help);
  // The arguments follow the format in order: the glitch default for %lld, the program's extra
  // usage text (or nothing) for %s, then the six exit codes.
  std::printf(
      "\n"
      "Card SPEC: MODEL[@BASE][,KEY=VALUE]...\n"
      "  MODEL                txb1, txb2 or txb3; none for a bus with no card\n"
      "  BASE                 hexadecimal, with or without 0x (default 238)\n"
      "  period=MICROSECONDS  the counter's step (txb1: 242, txb2 and txb3: 238)\n"
      "  fault=stuck          the counter never moves\n"
      "  fault=busy           status bit 3 always set\n"
      "  fault=ready          status bit 3 always clear, even after a reset\n"
      "  fault=bitN=0|1       counter bit N (0 to 7) reads stuck at 0 or 1\n"
      "  glitch=NANOSECONDS   reads this soon after a step are torn (default %lld)\n"
      "  ppi=cold|ready       txb1: counter stands until set up (default), or runs\n"
      "\n"
      "%s"
      "Exit status of the platform: %d bad command line, %d no port access on this\n"
      "machine (--bus host: a kernel without ioperm, not an x86 PC, or a driver on a\n"
      "card port), %d an output file cannot be written, %d an output failed during\n"
      "the run, %d no permission for port access (--bus host: run as root), %d fatal\n"
      "error.\n"
      "\n"
      "See txbtest(1) for the options in full, and host.md (docs/ in the source;\n"
      "share/doc/txbtest/ under the prefix it was installed to,\n"
      "/usr/share/doc/txbtest/ from the Debian package) on testing a card in this PC:\n"
      "--bus host, the privileges it needs and the real clock.\n",
      static_cast<long long>(sim_default_glitch_ns), program.usage ? program.usage : "",
      exit_bad_command_line, exit_unavailable, exit_cannot_create, exit_output_failed,
      exit_no_permission, exit_fatal);
}
