// One --card SPEC: MODEL[@BASE][,KEY=VALUE]... Each key has its own small parser in one
// table, which also says whether the key may be given more than once.
#include <cstdio>
#include <cstring>

#include "platform/internal/cardspec.h"

namespace {

// Caps both the period and the glitch in nanoseconds, and keeps parse_decimal's running value far
// below the int64 limit, since it never grows past this before being multiplied by ten.
constexpr std::int64_t max_time_ns = 1000000000000;  // 1000 s: any longer is a typo

// Exact match of the first `n` bytes of `a` against all of `b`: with n = 3, "txb" matches neither
// "txb1" nor "txb12".
bool equal(const char* a, const char* b, std::size_t n) {
  return std::strlen(b) == n && std::strncmp(a, b, n) == 0;
}

// A decimal number with up to `decimals` digits after a point, scaled by 10^decimals.
bool parse_decimal(const char* s, int decimals, std::int64_t max, std::int64_t* out) {
  // Worked example with decimals = 3: "2.5" gives v = 25 with after = 1, then padding multiplies
  // twice, giving 2500. "1." is accepted as 1000, while "." alone fails because it has no digits.
  std::int64_t v = 0;
  int after = -1;
  std::size_t digits = 0;
  for (; *s; ++s) {
    // A second point fails at the digit test, and with decimals = 0 any point fails there too.
    if (*s == '.' && after < 0 && decimals > 0) {
      after = 0;
      continue;
    }
    if (*s < '0' || *s > '9') return false;
    // More decimals than allowed are refused, not rounded: "1.2345" with 3 fails here.
    if (after >= 0 && ++after > decimals) return false;
    v = v * 10 + (*s - '0');
    if (v > max) return false;
    ++digits;
  }
  if (digits == 0) return false;
  // Scales up by the decimals not written: none written means all `decimals` of them.
  for (int i = after < 0 ? 0 : after; i < decimals; ++i) {
    v *= 10;
    if (v > max) return false;
  }
  *out = v;
  return true;
}

bool parse_base(const char* s, std::size_t n, std::uint16_t* out) {
  // The prefix is stripped only when digits follow it, so "0x" alone fails at 'x'. At most four
  // hex digits keep the value within 0xFFFF: "3F8" gives 0x3F8 and "12345" fails.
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
  // The differences wrap in 16 bits, matching txb_plug's wrapped ranges: bases 0xFFFC and 0x0002
  // differ by 6, so they overlap.
  return static_cast<std::uint16_t>(a - b) < 8 || static_cast<std::uint16_t>(b - a) < 8;
}

// What a key's parser works on: the whole --card value (for messages), the item "key=value" and the
// card being built.
struct KeyParse {
  ArgParser& p;
  const char* spec;
  const char* item;
  SimCardConfig& card;
};

// Digits after the decimal point of a number ("1.2345": 4).
std::size_t decimals_of(const char* value) {
  // Counts only the run of digits after the first point. Any later junk is left for parse_decimal
  // to refuse.
  const char* point = std::strchr(value, '.');
  return point ? std::strspn(point + 1, "0123456789") : 0;
}

bool key_period(KeyParse& k, const char* value) {
  std::int64_t ns;
  // Checked before parse_decimal, which would also refuse this, so that the message names the
  // nanosecond limit.
  if (decimals_of(value) > 3)
    return arg_fail(k.p, "--card '%s': bad '%s' (at most three decimals: the period is kept in "
                         "nanoseconds)", k.spec, k.item);
  // A zero period is refused because card.cpp divides by period_ns in step_at and takes it as a
  // modulus at power-on.
  if (!parse_decimal(value, 3, max_time_ns, &ns) || ns == 0)
    return arg_fail(k.p, "--card '%s': bad '%s' (a positive number of microseconds)", k.spec, k.item);
  k.card.period_ns = ns;
  return true;
}

bool key_glitch(KeyParse& k, const char* value) {
  std::int64_t ns;
  // With no decimals allowed, "5.0" fails; zero is accepted, meaning no torn reads.
  if (!parse_decimal(value, 0, max_time_ns, &ns))
    return arg_fail(k.p, "--card '%s': bad '%s' (a whole number of nanoseconds)", k.spec, k.item);
  k.card.glitch_ns = ns;
  return true;
}

bool key_ppi(KeyParse& k, const char* value) {
  // The model is parsed before any key, so this check holds whatever order the keys come in.
  if (k.card.model != SimModel::txb1) return arg_fail(k.p, "--card '%s': ppi applies to txb1 only", k.spec);
  if (std::strcmp(value, "cold") == 0) k.card.ppi_ready = false;
  else if (std::strcmp(value, "ready") == 0) k.card.ppi_ready = true;
  else return arg_fail(k.p, "--card '%s': bad '%s' (ppi=cold or ppi=ready)", k.spec, k.item);
  return true;
}

// fault=bitN=0 or fault=bitN=1: counter bit N reads stuck.
bool fault_bit(KeyParse& k, const char* value) {
  // key_font checked that `value` starts with "bit". The && chain stops at the first mismatch, so
  // a short value such as "bit" fails at its NUL and nothing past it is read.
  if (!(value[3] >= '0' && value[3] <= '7' && value[4] == '=' &&
        (value[5] == '0' || value[5] == '1') && value[6] == '\0'))
    return arg_fail(k.p, "--card '%s': bad fault '%s' (bitN=0 or bitN=1, N from 0 to 7)", k.spec, value);
  const auto bit = static_cast<std::uint8_t>(1u << (value[3] - '0'));
  std::uint8_t& mine = value[5] == '0' ? k.card.bits_low : k.card.bits_high;
  const std::uint8_t other = value[5] == '0' ? k.card.bits_high : k.card.bits_low;
  // A bit cannot read both stuck low and stuck high. Repeating the same fault just sets the same
  // bit again.
  if (other & bit)
    return arg_fail(k.p, "--card '%s': '%s' contradicts an earlier fault of that bit", k.spec, k.item);
  mine |= bit;
  return true;
}

bool key_fault(KeyParse& k, const char* value) {
  if (std::strcmp(value, "stuck") == 0) k.card.stuck = true;
  else if (std::strcmp(value, "busy") == 0) k.card.busy = true;
  else if (std::strcmp(value, "ready") == 0) k.card.ready = true;
  else if (std::strncmp(value, "bit", 3) == 0) return fault_bit(k, value);
  else return arg_fail(k.p, "--card '%s': unknown fault '%s' (stuck, busy, ready, bitN=0, bitN=1)", k.spec, value);
  // Tested after every fault item, so busy and ready clash in either order.
  if (k.card.busy && k.card.ready)
    return arg_fail(k.p, "--card '%s': fault=busy and fault=ready contradict each other", k.spec);
  return true;
}

struct CardKey {
  const char* name;
  bool repeatable;
  bool (*parse)(KeyParse&, const char* value);
};

// Indices into this table also index `seen` in parse_keys. Only fault may repeat.
constexpr CardKey card_keys[] = {
    {"period", false, key_period},
    {"fault", true, key_fault},
    {"glitch", false, key_glitch},
    {"ppi", false, key_ppi},
};
constexpr int card_key_count = sizeof card_keys / sizeof card_keys[0];

bool parse_model(ArgParser& p, const char* spec, std::size_t n, SimModel* model) {
  if (equal(spec, "txb1", n)) *model = SimModel::txb1;
  else if (equal(spec, "txb2", n)) *model = SimModel::txb2;
  else if (equal(spec, "txb3", n)) *model = SimModel::txb3;
  else {
    char word[arg_max_value + 1];
    // The model word is cut to fit `word` for the message only; it was already compared at full
    // length.
    std::snprintf(word, sizeof word, "%.*s", static_cast<int>(n), spec);
    return arg_fail(p, "--card '%s': unknown model '%s' (txb1, txb2, txb3 or none)", spec, word);
  }
  return true;
}

// The KEY=VALUE items after the model and base, from `s` (at a ',') to the end.
bool parse_keys(ArgParser& p, const char* spec, const char* s, SimCardConfig& card) {
  // Tracks, within this one spec, which keys were already given, to refuse repeats of
  // non-repeatable keys.
  bool seen[card_key_count] = {};
  while (*s == ',') {
    const char* item = s + 1;
    const char* item_end = item + std::strcspn(item, ",");
    char word[arg_max_value + 1];  // the whole item: never parse a cut one
    if (static_cast<std::size_t>(item_end - item) > arg_max_value)
      return arg_fail(p, "--card '%s': too long", spec);
    std::snprintf(word, sizeof word, "%.*s", static_cast<int>(item_end - item), item);
    // The first '=' splits key from value, so "fault=bit3=1" gives key "fault" and value "bit3=1".
    char* eq = std::strchr(word, '=');
    if (!eq) return arg_fail(p, "--card '%s': '%s' is not KEY=VALUE", spec, word);
    const auto key_len = static_cast<std::size_t>(eq - word);
    int i = 0;
    while (i < card_key_count && !equal(word, card_keys[i].name, key_len)) ++i;
    if (i == card_key_count)
      return arg_fail(p, "--card '%s': unknown key in '%s' (period, fault, glitch, ppi)", spec, word);
    if (seen[i] && !card_keys[i].repeatable)
      return arg_fail(p, "--card '%s': %s given twice", spec, card_keys[i].name);
    seen[i] = true;
    KeyParse k{p, spec, word, card};
    // The key's parser has already written its message on failure.
    if (!card_keys[i].parse(k, eq + 1)) return false;
    s = item_end;
  }
  if (*s) return arg_fail(p, "--card '%s': unexpected '%s'", spec, s);
  return true;
}

}  // namespace

SimCardConfig sim_card_default(SimModel model) {
  SimCardConfig card;
  card.model = model;
  // Only model and period are set here. Base and faults keep SimCardConfig's own defaults unless
  // the spec gives them.
  card.period_ns = model == SimModel::txb1 ? sim_txb1_period_ns : sim_txb23_period_ns;
  return card;
}

bool parse_card_spec(ArgParser& p, const char* spec) {
  SimConfig* config = p.config;
  // The model word ends at the first '@' or ','.
  const char* model_end = spec + std::strcspn(spec, "@,");
  const auto model_len = static_cast<std::size_t>(model_end - spec);
  // "none" must stand alone, and it excludes cards in both orders: earlier cards are checked here,
  // later ones through p.no_card.
  if (equal(spec, "none", model_len)) {
    if (*model_end) return arg_fail(p, "--card '%s': 'none' takes no base and no keys", spec);
    if (config->card_count > 0)
      return arg_fail(p, "--card '%s': a bus with no card cannot have other cards", spec);
    p.no_card = true;
    return true;
  }
  if (p.no_card) return arg_fail(p, "--card '%s': a bus with no card cannot have other cards", spec);
  SimModel model = SimModel::txb2;
  if (!parse_model(p, spec, model_len, &model)) return false;
  // Checked before base and keys, so a full bus is reported even when the rest of the spec is bad.
  if (config->card_count == sim_max_cards) return arg_fail(p, "--card '%s': at most 8 cards", spec);
  SimCardConfig card = sim_card_default(model);
  const char* s = model_end;
  if (*s == '@') {
    const char* base_end = s + 1 + std::strcspn(s + 1, ",");
    // An empty base ("txb1@") has n = 0 and fails.
    if (!parse_base(s + 1, static_cast<std::size_t>(base_end - s - 1), &card.base)) {
      char word[arg_max_value + 1];
      std::snprintf(word, sizeof word, "%.*s", static_cast<int>(base_end - s - 1), s + 1);
      return arg_fail(p, "--card '%s': bad base address '%s' (hexadecimal, 0 to FFFF)", spec, word);
    }
    s = base_end;
  }
  if (!parse_keys(p, spec, s, card)) return false;
  // Only now, with base and keys valid, is the new card compared against earlier cards. It is
  // stored last, so a refused spec leaves the config unchanged.
  for (int i = 0; i < config->card_count; ++i)
    if (overlap(config->cards[i].base, card.base))
      return arg_fail(p, "--card '%s': its ports overlap those of an earlier card", spec);
  config->cards[config->card_count++] = card;
  return true;
}
