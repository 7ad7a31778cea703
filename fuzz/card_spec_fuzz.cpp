// libFuzzer target for the card spec: parse_card_spec, called for each --card of one
// command line.
//
// Input: the specs, separated by NUL bytes (at most 12), each in a heap block of exactly
// its size so that AddressSanitizer catches a read past it. Each spec is compared with a
// model of the grammar written here from the documented format,
// MODEL[@BASE][,KEY=VALUE]...: whether it is taken, and the card it adds. The specs stop
// at the first refusal, as the command line does; a refusal must be one whole line (not
// cut short by its 512 bytes, txbtest's buffer) that starts with "--card '" and the card spec
// as messages show it (its first 64 bytes, or fewer where the message needs the room).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/internal/options.h"

namespace {

using fuzz::check;

constexpr std::int64_t max_ns = 1000000000000;  // 1000 s

std::vector<std::string> split_at(const std::string& s, char c) {
  std::vector<std::string> parts(1);
  for (char x : s) {
    if (x == c) parts.emplace_back();
    else parts.back().push_back(x);
  }
  return parts;
}

bool all_of(const std::string& s, const char* set) {
  return s.find_first_not_of(set) == std::string::npos;
}

// A positive number of microseconds with at most three decimals, in nanoseconds.
std::optional<std::int64_t> microseconds(const std::string& s) {
  const std::size_t point = s.find('.');
  const std::string whole = s.substr(0, point);
  const std::string part = point == std::string::npos ? "" : s.substr(point + 1);
  if (!all_of(whole, "0123456789") || !all_of(part, "0123456789") || part.size() > 3 ||
      whole.size() + part.size() == 0)
    return std::nullopt;
  std::int64_t ns = 0;
  for (char c : whole + part + std::string(3 - part.size(), '0')) {
    ns = ns * 10 + (c - '0');
    if (ns > max_ns) return std::nullopt;
  }
  if (ns == 0) return std::nullopt;
  return ns;
}

std::optional<std::int64_t> nanoseconds(const std::string& s) {
  if (s.empty() || !all_of(s, "0123456789")) return std::nullopt;
  std::int64_t ns = 0;
  for (char c : s) {
    ns = ns * 10 + (c - '0');
    if (ns > max_ns) return std::nullopt;
  }
  return ns;
}

std::optional<std::uint16_t> base_address(std::string s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  if (s.empty() || s.size() > 4 || !all_of(s, "0123456789abcdefABCDEF")) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(s, nullptr, 16));
}

// The cards so far, as the model keeps them.
struct Bus {
  std::vector<SimCardConfig> cards;
  bool none = false;
};

// The model's reading of one spec: the card it adds (nullopt for none), or a refusal.
bool model_take(Bus& bus, const std::string& spec) {
  const std::vector<std::string> items = split_at(spec, ',');
  const std::string& head = items[0];
  const std::size_t at = head.find('@');
  const std::string model = head.substr(0, at);
  if (model == "none") {
    if (spec != "none" || !bus.cards.empty()) return false;
    bus.none = true;
    return true;
  }
  if (bus.none) return false;
  SimCardConfig card;
  if (model == "txb1") card = sim_card_default(SimModel::txb1);
  else if (model == "txb2") card = sim_card_default(SimModel::txb2);
  else if (model == "txb3") card = sim_card_default(SimModel::txb3);
  else return false;
  if (bus.cards.size() == sim_max_cards) return false;
  if (at != std::string::npos) {
    const std::optional<std::uint16_t> base = base_address(head.substr(at + 1));
    if (!base) return false;
    card.base = *base;
  }
  bool period = false, glitch = false, ppi = false;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    const std::size_t eq = item.find('=');
    if (item.size() > 256 || eq == std::string::npos) return false;
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "period") {
      const std::optional<std::int64_t> ns = microseconds(value);
      if (period || !ns) return false;
      period = true;
      card.period_ns = *ns;
    } else if (key == "glitch") {
      const std::optional<std::int64_t> ns = nanoseconds(value);
      if (glitch || !ns) return false;
      glitch = true;
      card.glitch_ns = *ns;
    } else if (key == "ppi") {
      if (ppi || card.model != SimModel::txb1 || (value != "cold" && value != "ready"))
        return false;
      ppi = true;
      card.ppi_ready = value == "ready";
    } else if (key == "fault") {
      if (value == "stuck") {
        card.stuck = true;
      } else if (value == "busy") {
        if (card.ready) return false;
        card.busy = true;
      } else if (value == "ready") {
        if (card.busy) return false;
        card.ready = true;
      } else if (value.size() == 6 && value.rfind("bit", 0) == 0 && value[3] >= '0' &&
                 value[3] <= '7' && value[4] == '=' && (value[5] == '0' || value[5] == '1')) {
        const auto bit = static_cast<std::uint8_t>(1u << (value[3] - '0'));
        std::uint8_t& mine = value[5] == '1' ? card.bits_high : card.bits_low;
        const std::uint8_t other = value[5] == '1' ? card.bits_low : card.bits_high;
        if (other & bit) return false;
        mine |= bit;
      } else {
        return false;
      }
    } else {
      return false;
    }
  }
  for (const SimCardConfig& c : bus.cards) {
    const int distance = (c.base - card.base + 0x10000) % 0x10000;
    if (distance < 8 || distance > 0x10000 - 8) return false;
  }
  bus.cards.push_back(card);
  return true;
}

bool same_card(const SimCardConfig& a, const SimCardConfig& b) {
  return a.model == b.model && a.base == b.base && a.period_ns == b.period_ns &&
         a.glitch_ns == b.glitch_ns && a.stuck == b.stuck && a.busy == b.busy && a.ready == b.ready &&
         a.bits_low == b.bits_low && a.bits_high == b.bits_high && a.ppi_ready == b.ppi_ready;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> specs = fuzz::split(data, size, 12);
  SimConfig config;
  config.card_count = 0;
  char message[fuzz::message_size];
  ArgParser p{&config, message, sizeof message, false};
  Bus bus;
  for (const std::string& spec : specs) {
    const fuzz::Word word(spec);
    std::strcpy(message, "stale");
    const SimConfig before = config;
    const bool no_card_before = p.no_card;
    const bool taken = parse_card_spec(p, word.get());
    const bool expected = model_take(bus, spec);
    check(taken == expected);
    if (!taken) {
      check(fuzz::one_line(message));
      check(fuzz::whole(message, [&](char* larger, std::size_t size) {
        SimConfig same = before;
        ArgParser q{&same, larger, size, no_card_before};
        parse_card_spec(q, word.get());
      }));
      bool named = false;
      for (std::size_t bytes = 64; bytes >= 8; bytes /= 2) {
        const std::string start = "--card '" + fuzz::shown_cut(spec, bytes) + "'";
        named = named || std::strncmp(message, start.c_str(), start.size()) == 0;
      }
      check(named);
      break;
    }
    check(p.no_card == bus.none);
    check(config.card_count == static_cast<int>(bus.cards.size()));
    for (int i = 0; i < config.card_count; ++i) check(same_card(config.cards[i], bus.cards[i]));
  }
  return 0;
}
