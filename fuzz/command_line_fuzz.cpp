// libFuzzer target for the command line: sim_parse_args with txbtest's own options
// (--passes, --explain), as the program parses it.
//
// Input: the words after the program's name, separated by NUL bytes. Each word is a heap
// block of exactly its size, so that AddressSanitizer catches a read past any word. A
// word ending in the bytes FF k is stretched, by repeating its last byte, until its value
// (the part after '=' of "--name=value", else the whole word) is 255, 256, 257, 4094,
// 4095 or 4096 bytes long (k mod 6): the limits of a value and of a file name.
//
// Checked:
// - a refusal is one whole line (no control character, not cut short by its buffer of
//   512 bytes, as txbtest's) that names a word of the command line, or the name or value
//   of an "--name=value" word;
// - an accepted command line (to run, --help or --version) holds no value over its limit
//   (256 bytes; a file name 4095), and parses the same when given back with every value
//   in its "--name=value" form: the same result, configuration and program options.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/diagnostic.h"
#include "fuzz/fuzz_support.h"
#include "platform/sim.h"

namespace {

using fuzz::check;

// The options as txbtest documents them: whether each takes a value, and that value's
// limit in bytes.
struct Known {
  const char* name;
  bool value;
  std::size_t limit;
};
constexpr std::size_t value_limit = 256, file_limit = 4095;
const Known known[] = {
    {"--bus", true, value_limit},      {"--card", true, value_limit},
    {"--clock", true, value_limit},    {"--seed", true, value_limit},
    {"--trace", true, file_limit},     {"--speaker", true, file_limit},
    {"--report", true, file_limit},    {"--passes", true, value_limit},
    {"--no-realtime", false, 0},       {"--ignore-claims", false, 0},
    {"--help", false, 0},              {"--version", false, 0},
    {"-h", false, 0},                  {"-V", false, 0},
    {"--explain", false, 0},
};

const Known* find(const std::string& name) {
  for (const Known& k : known)
    if (name == k.name) return &k;
  return nullptr;
}

// One option as given: its name and, for one that takes a value, the value.
struct Given {
  const Known* option;
  std::string value;
};

// Reads the words as the options' grammar has them; false for a command line that no
// parser may accept (an unknown word, a value missing or given to a flag, a word after
// "--"). `ended`: the words ended with "--".
bool read_words(const std::vector<std::string>& words, std::vector<Given>* given, bool* ended) {
  *ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      *ended = true;
      return i + 1 == words.size();
    }
    std::string name = w, value;
    const std::size_t eq = w.rfind("--", 0) == 0 ? w.find('=') : std::string::npos;
    if (eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
    }
    const Known* k = find(name);
    if (!k) return false;
    if (k->value && eq == std::string::npos) {
      if (i + 1 == words.size()) return false;
      value = words[++i];
    }
    if (!k->value && eq != std::string::npos) return false;
    given->push_back({k, value});
  }
  return true;
}

struct Parse {
  std::vector<fuzz::Word> words;
  std::vector<char*> argv;
  SimConfig config;
  SimArgs result;
  char message[fuzz::message_size];
  std::uint32_t passes;
  bool explain;
};

// Parses `words` after the program's name; the message goes to `message` (p->message by
// default).
void parse(const std::vector<std::string>& words, Parse* p, char* message = nullptr,
           std::size_t size = fuzz::message_size) {
  static const ProgramIdentity identity = timer_test_identity(0, nullptr);
  if (!message) message = p->message;
  p->words.clear();
  p->words.emplace_back("txbtest");
  for (const std::string& w : words) p->words.emplace_back(w);
  p->argv.clear();
  for (const fuzz::Word& w : p->words) p->argv.push_back(w.get());
  p->argv.push_back(nullptr);
  std::strcpy(message, "stale");
  test_passes = 1;
  test_explain = false;
  p->result = sim_parse_args(static_cast<int>(p->words.size()), p->argv.data(), &p->config,
                             message, size, &identity);
  p->passes = test_passes;
  p->explain = test_explain;
}

bool same_path(const char* a, const char* b) {
  return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}

bool same_card(const SimCardConfig& a, const SimCardConfig& b) {
  return a.model == b.model && a.base == b.base && a.period_ns == b.period_ns &&
         a.glitch_ns == b.glitch_ns && a.stuck == b.stuck && a.busy == b.busy && a.ready == b.ready &&
         a.bits_low == b.bits_low && a.bits_high == b.bits_high && a.ppi_ready == b.ppi_ready;
}

bool same(const Parse& a, const Parse& b) {
  if (a.result != b.result || a.passes != b.passes || a.explain != b.explain) return false;
  const SimConfig &x = a.config, &y = b.config;
  if (x.card_count != y.card_count || x.clock != y.clock || x.seed != y.seed || x.bus != y.bus ||
      x.realtime != y.realtime || x.ignore_claims != y.ignore_claims ||
      !same_path(x.trace_path, y.trace_path) || !same_path(x.speaker_path, y.speaker_path) ||
      !same_path(x.report_path, y.report_path))
    return false;
  for (int i = 0; i < x.card_count; ++i)
    if (!same_card(x.cards[i], y.cards[i])) return false;
  return true;
}

// The word with its stretch marker applied (see the top of the file).
std::string stretched(const std::string& w) {
  const std::size_t n = w.size();
  if (n < 2 || static_cast<unsigned char>(w[n - 2]) != 0xFF) return w;
  static const std::size_t lengths[] = {255, 256, 257, 4094, 4095, 4096};
  const std::size_t length = lengths[static_cast<unsigned char>(w[n - 1]) % 6];
  std::string base = w.substr(0, n - 2);
  const std::size_t eq = base.rfind("--", 0) == 0 ? base.find('=') : std::string::npos;
  const std::size_t start = eq == std::string::npos ? 0 : eq + 1;
  const char fill = base.empty() ? '0' : base.back();
  if (base.size() - start < length) base.append(length - (base.size() - start), fill);
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = fuzz::split(data, size, 40);
  for (std::string& w : words) w = stretched(w);

  static Parse first, again;
  parse(words, &first);
  std::vector<Given> given;
  bool ended = false;
  const bool grammatical = read_words(words, &given, &ended);

  if (first.result == sim_args_bad) {
    check(fuzz::one_line(first.message));
    check(fuzz::whole(first.message, [&](char* larger, std::size_t size) {
      parse(words, &again, larger, size);
    }));
    bool named = false;
    for (const std::string& w : words) {
      named = named || fuzz::names(first.message, w);
      const std::size_t eq = w.rfind("--", 0) == 0 ? w.find('=') : std::string::npos;
      if (eq != std::string::npos)
        named = named || fuzz::names(first.message, w.substr(0, eq)) ||
                fuzz::names(first.message, w.substr(eq + 1));
    }
    check(named);
    return 0;
  }

  check(grammatical);
  for (const Given& g : given) check(!g.option->value || g.value.size() <= g.option->limit);

  // Given back in the "--name=value" form.
  std::vector<std::string> canonical;
  for (const Given& g : given)
    canonical.push_back(g.option->value ? std::string(g.option->name) + "=" + g.value
                                        : std::string(g.option->name));
  if (ended) canonical.push_back("--");
  parse(canonical, &again);
  check(same(first, again));
  return 0;
}
