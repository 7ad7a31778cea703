// Benchmarks of the general utilities against common alternatives:
// crc16_update against a 256-entry table CRC, pattern_match against fnmatch.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cardlib/util.h"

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

const std::vector<std::uint8_t>& crc_message() {
  static const std::vector<std::uint8_t> message = [] {
    std::vector<std::uint8_t> bytes(4096);
    std::uint32_t seed = 1;
    for (auto& b : bytes) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    return bytes;
  }();
  return message;
}

// Runs step over the message byte by byte; reports nanoseconds per byte.
template <std::uint16_t (*step)(std::uint16_t, std::uint16_t)>
void crc_bench(benchmark::State& state) {
  const auto& message = crc_message();
  if (crc16_update(0xFFFF, message[0]) != step(0xFFFF, message[0]))
    state.SkipWithError("the CRC steps disagree");
  for (auto _ : state) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : message) crc = step(crc, b);
    benchmark::DoNotOptimize(crc);
  }
  state.counters["ns_per_byte"] = benchmark::Counter(
      static_cast<double>(message.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_crc16_update(benchmark::State& state) { crc_bench<crc16_update>(state); }
void BM_crc16_table(benchmark::State& state) { crc_bench<crc16_table_update>(state); }
void BM_crc16_table_inlined(benchmark::State& state) { crc_bench<crc16_table_inline>(state); }
BENCHMARK(BM_crc16_update);
BENCHMARK(BM_crc16_table);
BENCHMARK(BM_crc16_table_inlined);

// ---------------------------------------------------------------- pattern_match vs fnmatch

struct Case {
  const char* pattern;
  std::string text;
};

// Patterns that both read alike, each matching its whole text.
const Case& pattern_case(int which) {
  static const Case cases[] = {
      {"*c",
       [] {
         std::string text;
         for (int i = 0; i < 999; ++i)
           text += static_cast<char>(i % 26 == 2 ? 'x' : 'a' + i % 26);  // no c before the end
         return text + "c";
       }()},
      {"a?c", "abc"},
      {"*.txt", "/home/operator/projects/txb/logs/2024/timer-test-results.txt"},
  };
  return cases[which];
}

void BM_pattern_match(benchmark::State& state) {
  const Case& c = pattern_case(static_cast<int>(state.range(0)));
  if (pattern_match(c.text.c_str(), c.pattern) != c.text.size())
    state.SkipWithError("pattern_match does not match the whole text");
  state.SetLabel(c.pattern);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pattern_match(c.text.c_str(), c.pattern));
  }
}

void BM_fnmatch(benchmark::State& state) {
  const Case& c = pattern_case(static_cast<int>(state.range(0)));
  if (fnmatch(c.pattern, c.text.c_str(), 0) != 0) state.SkipWithError("fnmatch does not match");
  state.SetLabel(c.pattern);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fnmatch(c.pattern, c.text.c_str(), 0));
  }
}

// 0: *c on 1,000 characters, 1: a?c on abc, 2: *.txt on a path.
BENCHMARK(BM_pattern_match)->DenseRange(0, 2);
BENCHMARK(BM_fnmatch)->DenseRange(0, 2);

}  // namespace
