// Benchmarks of the general utilities, each against its competitors in the same run:
// - the CRC: crc16_block (the way it chooses, and each way it has) against the byte step
//   crc16_update, a 256-entry table and, when libisal-dev is installed, ISA-L's crc16_t10dif:
//   a CRC of the same kind (16 bits, most significant bit first, another polynomial) by
//   carry-less multiplication, over the same buffers;
// - the matcher and the search against the library's earlier matcher ("today", kept in
//   tests/pattern_oracle.h), against glibc fnmatch(3) where both give the same answer, and
//   against strstr and memmem for plain-text searches. The cases include those where a
//   matcher loses: texts with no match, a match only at the end, repetitive texts, patterns
//   that backtrack without bound in the earlier matcher (at several lengths), and patterns of
//   64 elements on the longest text.
//
// Names read <what>/<case>/<who>. A competitor is skipped, with the reason, where it would
// not give the same answer, or where the earlier matcher would need more than a step budget
// (its time then grows with a power of the length: minutes and more).
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <pthread.h>
#include <string.h>  // memmem

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cardlib/util.h"
#include "cardlib/util_testing_private.h"
#include "tests/pattern_oracle.h"

#ifdef TXB_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

// ---------------------------------------------------------------- CRC

// Table of the same CRC (polynomial 0x1021, most significant bit first).
const std::array<std::uint16_t, 256> crc_table = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[byte] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

// Byte step by table lookup; kept out of line so that it is called like crc16_update.
[[gnu::noinline]] std::uint16_t crc16_table_update(std::uint16_t crc, std::uint16_t data) {
  return static_cast<std::uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ data) & 0xFF]);
}

// The same step where the compiler may inline it into the loop.
inline std::uint16_t crc16_table_inline(std::uint16_t crc, std::uint16_t data) {
  return static_cast<std::uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ data) & 0xFF]);
}

const std::vector<std::uint8_t>& crc_message(std::size_t size) {
  static std::vector<std::uint8_t> message;
  if (message.size() < size) {
    message.resize(size);
    std::uint32_t seed = 1;
    for (auto& b : message) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
  }
  return message;
}

void crc_counters(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(size),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs step over the message byte by byte; argument: the message size.
template <std::uint16_t (*step)(std::uint16_t, std::uint16_t)>
void crc_bytewise(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& message = crc_message(size);
  if (crc16_update(0xFFFF, message[0]) != step(0xFFFF, message[0]))
    state.SkipWithError("the CRC steps disagree");
  for (auto _ : state) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) crc = step(crc, message[i]);
    benchmark::DoNotOptimize(crc);
  }
  crc_counters(state, size);
}

void BM_crc16_block(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& message = crc_message(size);
  std::uint16_t bytewise = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) bytewise = crc16_update(bytewise, message[i]);
  if (crc16_block(0xFFFF, message.data(), size) != bytewise)
    state.SkipWithError("crc16_block disagrees with the byte step");
  for (auto _ : state) benchmark::DoNotOptimize(crc16_block(0xFFFF, message.data(), size));
  crc_counters(state, size);
}

// crc16_block made to take one way; argument: the message size.
void BM_crc16_block_way(benchmark::State& state, int way) {
  if (!crc16_block_way(way)) {
    state.SkipWithError("this processor lacks it");
    return;
  }
  BM_crc16_block(state);
  crc16_block_way(-1);
}

#ifdef TXB_HAVE_ISAL
// The yardstick: another CRC of the same kind over the same bytes.
void BM_crc16_t10dif(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto& message = crc_message(size);
  // The base version takes a non-const pointer but only reads.
  auto* bytes = const_cast<std::uint8_t*>(message.data());
  if (crc16_t10dif(0, message.data(), size) != crc16_t10dif_base(0, bytes, size))
    state.SkipWithError("crc16_t10dif disagrees with its own byte step");
  for (auto _ : state) benchmark::DoNotOptimize(crc16_t10dif(0xFFFF, message.data(), size));
  crc_counters(state, size);
}
#endif

void BM_crc16_update(benchmark::State& state) { crc_bytewise<crc16_update>(state); }
void BM_crc16_table(benchmark::State& state) { crc_bytewise<crc16_table_update>(state); }
void BM_crc16_table_inlined(benchmark::State& state) { crc_bytewise<crc16_table_inline>(state); }

// The byte steps on 4 KiB and 1 MiB; crc16_block, each of its ways and the yardstick side by
// side on 4 KiB, 64 KiB (in cache), 1 MiB and 64 MiB (from memory). All but 4 KiB are run five
// times, reporting the median among the aggregates.
benchmark::internal::Benchmark* crc_sized(benchmark::internal::Benchmark* b, std::int64_t size) {
  b->Arg(size);
  if (size > 4096) b->Repetitions(5)->DisplayAggregatesOnly(true);
  return b;
}

const bool crc_registered = [] {
  for (std::int64_t size : {std::int64_t{4096}, std::int64_t{1} << 20}) {
    crc_sized(benchmark::RegisterBenchmark("BM_crc16_update", BM_crc16_update), size);
    crc_sized(benchmark::RegisterBenchmark("BM_crc16_table", BM_crc16_table), size);
    crc_sized(benchmark::RegisterBenchmark("BM_crc16_table_inlined", BM_crc16_table_inlined), size);
  }
  const char* ways[] = {"tables", "fold_128", "fold_512"};
  for (std::int64_t size : {std::int64_t{4096}, std::int64_t{64} << 10, std::int64_t{1} << 20,
                            std::int64_t{64} << 20}) {
    crc_sized(benchmark::RegisterBenchmark("BM_crc16_block", BM_crc16_block), size);
    for (int way = 0; way < 3; ++way)
      crc_sized(benchmark::RegisterBenchmark(("BM_crc16_block/" + std::string(ways[way])).c_str(),
                                             BM_crc16_block_way, way),
                size);
#ifdef TXB_HAVE_ISAL
    crc_sized(benchmark::RegisterBenchmark("BM_crc16_t10dif(ISA-L)", BM_crc16_t10dif), size);
#endif
  }
  return true;
}();

// ---------------------------------------------------------------- pattern matcher

// The competitor a case can be held against besides the earlier matcher.
enum class Rival {
  none,
  fnmatch_whole,   // pattern_match covers the whole text exactly when fnmatch(P, text, 0) matches
  fnmatch_prefix,  // pattern_match is non-zero exactly when fnmatch(P*, text, 0) matches
  literal,         // a plain-text search: the same position as strstr and memmem
};

struct Case {
  std::string name;
  std::string pattern;
  std::string text;
  bool search;
  Rival rival;
  bool against_strlen = false;  // also timed: strlen of the same text, the floor of one pass
};

std::string repeat(const std::string& piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// 1,000 characters a..z without c, and the same with a c last.
std::string letters_without_c(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i)
    text += static_cast<char>(i % 26 == 2 ? 'x' : 'a' + static_cast<int>(i % 26));
  return text;
}

const std::string path = "/home/operator/projects/txb/logs/2024/timer-test-results.txt";
const std::string log_name = "log-txb2-238-20240630";
// A line of 74 characters with the five-letter word "timer" in its second half.
const std::string line = "2024-06-30 14:05:12 card TXB-2 at 238 hex: the timer test passed, 0 failed";
// Names, one a line, the last one a log.
const std::string listing = "readme.md\nsetup.cfg\ntxbtest.1\nresults-2024-06.csv\nlog-txb2-238.txt";
constexpr std::size_t longest = pattern_max_length;

std::vector<Case> pattern_cases() {
  std::vector<Case> cases = {
      // Common cases.
      {"*c(1000,c_last)", "*c", letters_without_c(999) + "c", false, Rival::fnmatch_whole},
      {"a?c", "a?c", "abc", false, Rival::fnmatch_whole},
      {"*.txt", "*.txt", path, false, Rival::fnmatch_whole},
      {"*-results.txt", "*-results.txt", path, false, Rival::fnmatch_whole},
      {"abc(prefix_of_1000)", "abc", "abc" + letters_without_c(997), false,
       Rival::fnmatch_prefix},
      {"*c(32767,c_last)", "*c", letters_without_c(longest - 1) + "c", false,
       Rival::fnmatch_whole},
      // No match.
      {"*c(1000,no_c)", "*c", letters_without_c(1000), false, Rival::fnmatch_whole},
      {"*c(32767,no_c)", "*c", letters_without_c(longest), false, Rival::fnmatch_whole, true},
      {"*.txt(on_.log)", "*.txt", path.substr(0, path.size() - 3) + "log", false,
       Rival::fnmatch_whole},
      {"abd(prefix)", "abd", "abc" + letters_without_c(997), false, Rival::fnmatch_prefix},
      {"log-?*-?*-?*.txt(match)", "log-?*-?*-?*.txt", log_name + ".txt", false,
       Rival::fnmatch_whole},
      {"log-?*-?*-?*.txt(no_match)", "log-?*-?*-?*.txt", log_name + ".dat", false,
       Rival::fnmatch_whole},
      // Searches: no match, a match only at the end, and the common short one.
      {"c(32767,none)", "c", letters_without_c(longest), true, Rival::literal},
      {"xyz(32767,at_end)", "xyz", std::string(longest - 3, 'a') + "xyz", true, Rival::literal},
      {"ab(32767_a,none)", "ab", std::string(longest, 'a'), true, Rival::literal},
      {"aab(32767_a,at_end)", "aab", std::string(longest - 1, 'a') + "b", true, Rival::literal},
      {"c(abcabc)", "c", "abcabc", true, Rival::literal},
      {"timer(74_line)", "timer", line, true, Rival::literal},
      // Words in short lines, from 6 to 80 characters, found and not.
      {"fail(6_line)", "fail", "failed", true, Rival::literal},
      {"card(12_line)", "card", "no card here", true, Rival::literal},
      {"test(30_line)", "test", "timer test 3 of 4: 229 counts.", true, Rival::literal},
      {"TXB-3(46_line,none)", "TXB-3", "card TXB-2 at 238 hex, 230 counts in one tick.", true,
       Rival::literal},
      {"stuck(80_line,none)", "stuck", line + " (ok).", true, Rival::literal},
      {"timer?test(74_line)", "timer?test", line, true, Rival::none},
      {"abcabcabd(32767_abcabc,at_end)", "abcabcabd", repeat("abc", longest / 3 - 3) + "abcabcabd",
       true, Rival::literal},
      {"log-*.txt(in_a_listing)", "log-*.txt", listing, true, Rival::none},
      {"*b(1000_a,none)", "*b", std::string(1000, 'a'), true, Rival::none},
      {"*b(32767_a,none)", "*b", std::string(longest, 'a'), true, Rival::none},
      {"a*b(1000_a,none)", "a*b", std::string(1000, 'a'), true, Rival::none},
      {"a*b(32767_a,none)", "a*b", std::string(longest, 'a'), true, Rival::none, true},
      {"a*b(32767,at_end)", "a*b", std::string(longest - 1, 'a') + "b", true, Rival::none},
  };

  // Repetitions that the earlier matcher backtracks through without bound, at several
  // lengths: *a*a*a*a*a*a*a*a*b on a text of a only (no b: fnmatch agrees), the same with bc
  // found only by giving everything back, and runs of a before a b out of reach.
  const std::string eight = repeat("a*", 8);
  for (std::size_t n : {10, 20, 30, 60, 1000, 32765}) {
    const std::string len = std::to_string(n);
    cases.push_back({"*" + eight + "b(" + len + "_a)", "*" + eight + "b", std::string(n, 'a'),
                     false, Rival::fnmatch_whole});
    cases.push_back({"*" + eight + "bc(bc+" + len + "_a)", "*" + eight + "bc",
                     "bc" + std::string(n, 'a'), false, Rival::none});
    cases.push_back({eight + "b(" + len + "_a+xb)", eight + "b", std::string(n, 'a') + "xb",
                     false, Rival::none});
    cases.push_back({eight + "b(" + len + "_a+xb)", eight + "b",
                     std::string(n, 'a') + "xb", true, Rival::none});
  }

  // Patterns of 64 elements on a text of 32,767 characters that defeat the shortcuts.
  struct Wide {
    const char* name;
    std::string pattern, text;
  };
  const Wide wide[] = {
      {"a+x64(32767_a)", repeat("a+", 64), std::string(longest, 'a')},
      {"*a*x62b(b+32766_a)", "*" + repeat("a*", 62) + "b", "b" + std::string(longest - 1, 'a')},
      {"a*x63b(32765_a+cb)", repeat("a*", 63) + "b", std::string(longest - 2, 'a') + "cb"},
      {"?*a_x31bc(32764_a+bxc)", repeat("?*a", 31) + "bc", std::string(longest - 3, 'a') + "bxc"},
      {"?+x64(32767_a)", repeat("?+", 64), std::string(longest, 'a')},
  };
  for (const Wide& w : wide) {
    cases.push_back({std::string(w.name), w.pattern, w.text, false, Rival::none});
    cases.push_back({std::string(w.name), w.pattern, w.text, true, Rival::none});
  }
  return cases;
}

struct Result {
  std::uint16_t length;
  const char* position;
};

Result ours(const Case& c) {
  if (!c.search) return {pattern_match(c.text.c_str(), c.pattern.c_str()), nullptr};
  const char* position = nullptr;
  std::uint16_t length = pattern_search(c.text.c_str(), c.pattern.c_str(), &position);
  return {length, position};
}

void BM_ours(benchmark::State& state, const Case& c) {
  Result r = ours(c);
  for (auto _ : state) benchmark::DoNotOptimize(ours(c));
  state.SetLabel("length " + std::to_string(r.length));
}

// Steps allowed to the earlier matcher before it is declared out of reach for the benchmark.
constexpr long today_budget = 30'000'000;

void BM_today(benchmark::State& state, const Case& c) {
  const char* t = c.text.c_str();
  const char* p = c.pattern.c_str();
  oracle::Outcome trial =
      c.search ? oracle::search<true>(t, p, today_budget) : oracle::match<true>(t, p, today_budget);
  if (!trial.finished) {
    state.SkipWithError("needs more than 3e7 steps or 20,000 nested runs");
    return;
  }
  Result r = ours(c);
  if (trial.length != r.length || trial.position != r.position) {
    state.SkipWithError("gives another result than pattern_match");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(c.search ? oracle::search<false>(t, p) : oracle::match<false>(t, p));
}

void BM_rival(benchmark::State& state, const Case& c) {
  const char* t = c.text.c_str();
  Result r = ours(c);
  if (c.rival == Rival::literal) {
    const char* hit = std::strstr(t, c.pattern.c_str());
    if (hit != r.position || (hit && r.length != c.pattern.size())) {
      state.SkipWithError("strstr gives another answer");
      return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(std::strstr(t, c.pattern.c_str()));
    return;
  }
  const std::string p = c.rival == Rival::fnmatch_prefix ? c.pattern + "*" : c.pattern;
  const bool theirs = fnmatch(p.c_str(), t, 0) == 0;
  const bool mine = c.rival == Rival::fnmatch_prefix ? r.length > 0 : r.length == c.text.size();
  if (theirs != mine) {
    state.SkipWithError("fnmatch gives another answer");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fnmatch(p.c_str(), t, 0));
  state.SetLabel(theirs ? "match" : "no match");
}

// strlen(3) of the case's text: what one pass over it costs at the least.
void BM_strlen(benchmark::State& state, const Case& c) {
  for (auto _ : state) benchmark::DoNotOptimize(std::strlen(c.text.c_str()));
}

// memmem(3), given the text's length.
void BM_memmem(benchmark::State& state, const Case& c) {
  Result r = ours(c);
  const char* hit = static_cast<const char*>(
      memmem(c.text.data(), c.text.size(), c.pattern.data(), c.pattern.size()));
  if (hit != r.position || (hit && r.length != c.pattern.size())) {
    state.SkipWithError("memmem gives another answer");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        memmem(c.text.data(), c.text.size(), c.pattern.data(), c.pattern.size()));
}

// Runs work on a thread with a 1 MiB stack; true if it came back.
bool on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  bool ok = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) == 0 &&
            pthread_join(thread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

// x*y* 16,000 times on xy 16,000 times: checked once on a 1 MiB stack (a crash would end the
// run), then timed. The earlier matcher needs a frame per run and more than 1 MiB.
const Case deep = {"x*y*x16000(xy_x16000)", repeat("x*y*", 16000), repeat("xy", 16000), false,
                   Rival::none};

void BM_ours_deep(benchmark::State& state) {
  std::uint16_t matched = 0, found = 0;
  bool ok = on_small_stack([&] {
    matched = pattern_match(deep.text.c_str(), deep.pattern.c_str());
    found = pattern_search(deep.text.c_str(), deep.pattern.c_str(), nullptr);
  });
  if (!ok || matched != 32000 || found != 32000) {
    state.SkipWithError("wrong result on a 1 MiB stack");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ours(deep));
  state.counters["ran_on_1MiB_stack"] = 1;
}

// The earlier matcher on the same case, on the main thread's larger stack.
void BM_today_deep(benchmark::State& state) {
  if (oracle::match<false>(deep.text.c_str(), deep.pattern.c_str()).length != 32000) {
    state.SkipWithError("wrong result");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(oracle::match<false>(deep.text.c_str(), deep.pattern.c_str()));
  state.SetLabel("on the main thread's 8 MiB stack");
}

const bool registered = [] {
  static const std::vector<Case> cases = pattern_cases();
  for (const Case& c : cases) {
    const std::string base = std::string(c.search ? "search/" : "match/") + c.name;
    benchmark::RegisterBenchmark((base + "/ours").c_str(), BM_ours, c);
    benchmark::RegisterBenchmark((base + "/today").c_str(), BM_today, c);
    if (c.rival == Rival::literal) {
      benchmark::RegisterBenchmark((base + "/strstr").c_str(), BM_rival, c);
      benchmark::RegisterBenchmark((base + "/memmem").c_str(), BM_memmem, c);
    }
    else if (c.rival != Rival::none)
      benchmark::RegisterBenchmark((base + "/fnmatch").c_str(), BM_rival, c);
    if (c.against_strlen) benchmark::RegisterBenchmark((base + "/strlen").c_str(), BM_strlen, c);
  }
  benchmark::RegisterBenchmark(("match/" + deep.name + "/ours").c_str(), BM_ours_deep);
  benchmark::RegisterBenchmark(("match/" + deep.name + "/today").c_str(), BM_today_deep);
  return true;
}();

}  // namespace
