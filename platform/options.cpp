// The simulator's command line. Every word belongs to an option: a stray word or a
// misspelt option is an error, since a typo that silently ran the default card would
// mislead the technician.
#include <cstdio>
#include <cstring>

#include "platform/sim.h"

namespace {

constexpr std::int64_t max_time_ns = 1000000000000;  // 1000 s: any longer is a typo

struct Parser {
  char* message;
  std::size_t size;

  bool fail(const char* format, const char* a = "", const char* b = "", const char* c = "") {
    std::snprintf(message, size, format, a, b, c);
    return false;
  }
};

bool equal(const char* a, const char* b, std::size_t n) {
  return std::strlen(b) == n && std::strncmp(a, b, n) == 0;
}

// A decimal number with up to `decimals` digits after a point, scaled by 10^decimals.
bool parse_decimal(const char* s, std::size_t n, int decimals, std::int64_t max,
                   std::int64_t* out) {
  std::int64_t v = 0;
  int after = -1;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '.' && after < 0 && decimals > 0) {
      after = 0;
      continue;
    }
    if (s[i] < '0' || s[i] > '9') return false;
    if (after >= 0 && ++after > decimals) return false;
    v = v * 10 + (s[i] - '0');
    if (v > max) return false;
    ++digits;
  }
  if (digits == 0) return false;
  for (int i = after < 0 ? 0 : after; i < decimals; ++i) {
    v *= 10;
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool parse_seed(const char* s, std::uint64_t* out) {
  std::uint64_t v = 0;
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    const auto d = static_cast<std::uint64_t>(*s - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool parse_base(const char* s, std::size_t n, std::uint16_t* out) {
  if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s += 2;
    n -= 2;
  }
  if (n == 0 || n > 4) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *out = static_cast<std::uint16_t>(v);
  return true;
}

// Two cards overlap when one's eight ports reach into the other's.
bool overlap(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(a - b) < 8 || static_cast<std::uint16_t>(b - a) < 8;
}

// One --card SPEC: MODEL[@BASE][,KEY=VALUE]...
bool parse_card(Parser& p, const char* spec, SimConfig* config, bool* none) {
  const char* end = spec + std::strlen(spec);
  const char* model_end = spec + std::strcspn(spec, "@,");
  if (equal(spec, "none", static_cast<std::size_t>(model_end - spec))) {
    if (*model_end) return p.fail("--card '%s': 'none' takes no base and no keys", spec);
    if (config->card_count > 0)
      return p.fail("--card '%s': a bus with no card cannot have other cards", spec);
    *none = true;
    return true;
  }
  if (*none) return p.fail("--card '%s': a bus with no card cannot have other cards", spec);
  SimModel model;
  const auto model_len = static_cast<std::size_t>(model_end - spec);
  if (equal(spec, "txb1", model_len)) model = SimModel::txb1;
  else if (equal(spec, "txb2", model_len)) model = SimModel::txb2;
  else if (equal(spec, "txb3", model_len)) model = SimModel::txb3;
  else {
    char word[64];
    std::snprintf(word, sizeof word, "%.*s", static_cast<int>(model_len), spec);
    return p.fail("--card '%s': unknown model '%s' (txb1, txb2, txb3 or none)", spec, word);
  }
  if (config->card_count == sim_max_cards) return p.fail("--card '%s': at most 8 cards", spec);
  SimCardConfig card = sim_card_default(model);
  const char* s = model_end;
  if (*s == '@') {
    const char* base_end = s + 1 + std::strcspn(s + 1, ",");
    if (!parse_base(s + 1, static_cast<std::size_t>(base_end - s - 1), &card.base)) {
      char word[64];
      std::snprintf(word, sizeof word, "%.*s", static_cast<int>(base_end - s - 1), s + 1);
      return p.fail("--card '%s': bad base address '%s' (hexadecimal, 0 to FFFF)", spec, word);
    }
    s = base_end;
  }
  bool seen_period = false, seen_glitch = false, seen_ppi = false;
  while (*s == ',') {
    const char* item = s + 1;
    const char* item_end = item + std::strcspn(item, ",");
    char word[128];
    std::snprintf(word, sizeof word, "%.*s", static_cast<int>(item_end - item), item);
    const char* eq = std::strchr(word, '=');
    if (!eq) return p.fail("--card '%s': '%s' is not KEY=VALUE", spec, word);
    const auto key_len = static_cast<std::size_t>(eq - word);
    const char* value = eq + 1;
    const std::size_t value_len = std::strlen(value);
    if (equal(word, "period", key_len)) {
      if (seen_period) return p.fail("--card '%s': period given twice", spec);
      seen_period = true;
      std::int64_t ns;
      if (!parse_decimal(value, value_len, 3, max_time_ns, &ns) || ns == 0)
        return p.fail("--card '%s': bad '%s' (a positive number of microseconds)", spec, word);
      card.period_ns = ns;
    } else if (equal(word, "glitch", key_len)) {
      if (seen_glitch) return p.fail("--card '%s': glitch given twice", spec);
      seen_glitch = true;
      std::int64_t ns;
      if (!parse_decimal(value, value_len, 0, max_time_ns, &ns))
        return p.fail("--card '%s': bad '%s' (a whole number of nanoseconds)", spec, word);
      card.glitch_ns = ns;
    } else if (equal(word, "ppi", key_len)) {
      if (model != SimModel::txb1) return p.fail("--card '%s': ppi applies to txb1 only", spec);
      if (seen_ppi) return p.fail("--card '%s': ppi given twice", spec);
      seen_ppi = true;
      if (std::strcmp(value, "cold") == 0) card.ppi_ready = false;
      else if (std::strcmp(value, "ready") == 0) card.ppi_ready = true;
      else return p.fail("--card '%s': bad '%s' (ppi=cold or ppi=ready)", spec, word);
    } else if (equal(word, "fault", key_len)) {
      if (std::strcmp(value, "stuck") == 0) {
        card.stuck = true;
      } else if (std::strcmp(value, "busy") == 0) {
        card.busy = true;
      } else if (std::strncmp(value, "bit", 3) == 0 && value[3] >= '0' && value[3] <= '7' &&
                 value[4] == '=' && (value[5] == '0' || value[5] == '1') && value[6] == '\0') {
        const auto bit = static_cast<std::uint8_t>(1u << (value[3] - '0'));
        std::uint8_t& mine = value[5] == '0' ? card.bits_low : card.bits_high;
        const std::uint8_t other = value[5] == '0' ? card.bits_high : card.bits_low;
        if (other & bit)
          return p.fail("--card '%s': '%s' contradicts an earlier fault of that bit", spec, word);
        mine |= bit;
      } else {
        return p.fail("--card '%s': unknown fault '%s' (stuck, busy, bitN=0, bitN=1)", spec,
                      value);
      }
    } else {
      return p.fail("--card '%s': unknown key in '%s' (period, fault, glitch, ppi)", spec, word);
    }
    s = item_end;
  }
  if (s != end) return p.fail("--card '%s': unexpected '%s'", spec, s);
  for (int i = 0; i < config->card_count; ++i)
    if (overlap(config->cards[i].base, card.base))
      return p.fail("--card '%s': its ports overlap those of an earlier card", spec);
  config->cards[config->card_count++] = card;
  return true;
}

}  // namespace

SimCardConfig sim_card_default(SimModel model) {
  SimCardConfig card;
  card.model = model;
  card.period_ns = model == SimModel::txb1 ? sim_txb1_period_ns : sim_txb23_period_ns;
  return card;
}

SimArgs sim_parse_args(int argc, char** argv, SimConfig* config, char* message,
                       std::size_t size) {
  *config = SimConfig{};
  config->card_count = 0;
  Parser p{message, size};
  bool none = false, help = false, version = false;
  bool seen_clock = false, seen_seed = false, seen_trace = false, seen_speaker = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    const char* value = nullptr;
    char name[32];
    const char* eq = std::strncmp(word, "--", 2) == 0 ? std::strchr(word, '=') : nullptr;
    if (eq && eq - word < static_cast<long>(sizeof name)) {
      std::snprintf(name, sizeof name, "%.*s", static_cast<int>(eq - word), word);
      value = eq + 1;
    } else {
      std::snprintf(name, sizeof name, "%s", std::strlen(word) < sizeof name ? word : "");
    }
    const bool takes_value = std::strcmp(name, "--card") == 0 || std::strcmp(name, "--clock") == 0 ||
                             std::strcmp(name, "--seed") == 0 || std::strcmp(name, "--trace") == 0 ||
                             std::strcmp(name, "--speaker") == 0;
    if (takes_value && !value) {
      if (i + 1 == argc) {
        p.fail("option '%s' needs a value", name);
        return sim_args_bad;
      }
      value = argv[++i];
    }
    bool ok = true;
    if (std::strcmp(name, "--card") == 0) {
      ok = parse_card(p, value, config, &none);
    } else if (std::strcmp(name, "--clock") == 0) {
      if (seen_clock) ok = p.fail("--clock given twice");
      else if (std::strcmp(value, "virtual") == 0) config->clock = SimClock::virtual_clock;
      else if (std::strcmp(value, "real") == 0) config->clock = SimClock::real_clock;
      else ok = p.fail("--clock '%s': expected virtual or real", value);
      seen_clock = true;
    } else if (std::strcmp(name, "--seed") == 0) {
      if (seen_seed) ok = p.fail("--seed given twice");
      else if (!parse_seed(value, &config->seed))
        ok = p.fail("--seed '%s': expected a whole number from 0 to 18446744073709551615", value);
      seen_seed = true;
    } else if (std::strcmp(name, "--trace") == 0 || std::strcmp(name, "--speaker") == 0) {
      const bool trace = name[2] == 't';
      bool& seen = trace ? seen_trace : seen_speaker;
      if (seen) ok = p.fail("%s given twice", name);
      else if (*value == '\0') ok = p.fail("%s needs a file name", name);
      else (trace ? config->trace_path : config->speaker_path) = value;
      seen = true;
    } else if (std::strcmp(word, "--help") == 0) {
      help = true;
    } else if (std::strcmp(word, "--version") == 0) {
      version = true;
    } else if (word[0] == '-') {
      ok = p.fail("unknown option '%s'", word);
    } else {
      ok = p.fail("unexpected word '%s' (every word belongs to an option)", word);
    }
    if (!ok) return sim_args_bad;
  }
  if (config->card_count == 0 && !none) {
    config->cards[0] = sim_card_default(SimModel::txb2);
    config->card_count = 1;
  }
  if (help) return sim_args_help;
  if (version) return sim_args_version;
  return sim_args_run;
}

void sim_print_usage(const char* program) {
  std::printf(
      "Usage: %s [--card SPEC]... [--clock virtual|real] [--seed N] [--trace FILE]\n"
      "       %*s [--speaker FILE] [--help] [--version]\n"
      "\n"
      "Runs on a simulated PC with TXB cards on its bus. With no options: one healthy\n"
      "TXB-2 at 0x238, the virtual clock and the fixed seed.\n"
      "\n"
      "Options:\n"
      "  --card SPEC     put a card on the bus (repeatable, one card each)\n"
      "  --clock CLOCK   virtual (default): deterministic simulated time;\n"
      "                  real: the host's monotonic clock and a real timer tick\n"
      "  --seed N        the phase between the card's counter and the tick (default %llu)\n"
      "  --trace FILE    write every port access, tick and vector change to FILE\n"
      "  --speaker FILE  write what the PC speaker played to FILE, as a WAV file\n"
      "  --help          show this help and exit\n"
      "  --version       show the version and exit\n"
      "\n"
      "Card SPEC: MODEL[@BASE][,KEY=VALUE]...\n"
      "  MODEL                txb1, txb2 or txb3; none for a bus with no card\n"
      "  BASE                 hexadecimal, with or without 0x (default 238)\n"
      "  period=MICROSECONDS  the counter's step (txb1: 242, txb2 and txb3: 238)\n"
      "  fault=stuck          the counter never moves\n"
      "  fault=busy           status bit 3 always set\n"
      "  fault=bitN=0|1       counter bit N (0 to 7) reads stuck at 0 or 1\n"
      "  glitch=NANOSECONDS   reads this soon after a step are torn (default %lld)\n"
      "  ppi=cold|ready       txb1: counter stands until set up (default), or runs\n"
      "\n"
      "Exit status: 0 to 4 failed tests, 5 no working card, 1 user break,\n"
      "64 bad command line, 73 an output file cannot be written, 255 fatal error.\n",
      program, static_cast<int>(std::strlen(program)), "",
      static_cast<unsigned long long>(sim_default_seed),
      static_cast<long long>(sim_default_glitch_ns));
}
