// The real clock's watch of the tick, through its own interface: sequences of window
// openings, closings and ticks with chosen lateness, and the figures they must give.
// Nothing here waits for the host: the watch is fed by hand, as the tick's signal feeds
// it on the real clock.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/internal/hostclock.h"

namespace {

struct Figures {
  std::uint32_t late_ticks;
  std::int64_t worst_late_ns;
  std::uint32_t skewed_windows;
  std::int64_t worst_skew_ns;
};

// A sequence: "[" opens a window, "]" closes it, a number is a tick that lateness in
// ns, words apart by spaces.
Figures watch(const std::string& sequence) {
  HostWatch w;
  host_watch_reset(&w);
  std::size_t at = 0;
  while (at < sequence.size()) {
    const std::size_t space = sequence.find(' ', at);
    const std::string word = sequence.substr(at, space == std::string::npos ? space : space - at);
    at = space == std::string::npos ? sequence.size() : space + 1;
    if (word == "[") host_watch_window(&w, true);
    else if (word == "]") host_watch_window(&w, false);
    else host_watch_tick(&w, std::stoll(word));
  }
  return {w.late_ticks.load(), w.worst_late_ns.load(), w.skewed_windows.load(),
          w.worst_skew_ns.load()};
}

constexpr std::int64_t step = host_step_ns;  // 238 us: later than this is late
constexpr std::int64_t skew = host_skew_ns;  // a quarter step: this far apart is skewed

std::string ns(std::int64_t v) { return std::to_string(v); }

TEST(HostWatch, CountsOnlyTheTicksOfAMeasurementWindow) {
  const struct {
    const char* what;
    std::string sequence;
    Figures expected;
  } cases[] = {
      {"no window: the wait at a prompt, however late and uneven its ticks",
       "0 9000000 100 5000000 0 700000", {0, 0, 0, 0}},
      {"a window on time", "[ 1000 2000 1000 ]", {0, 0, 0, 0}},
      {"late by a step exactly is not late", "[ " + ns(step) + " " + ns(step) + " ]", {0, 0, 0, 0}},
      {"a step and 1 ns: every tick of the window, none skewed",
       "[ " + ns(step + 1) + " " + ns(step + 1) + " ]", {2, step + 1, 0, 0}},
      {"the opening tick late", "[ 500000 0 ]", {1, 500000, 1, 500000}},
      {"the closing tick late", "[ 0 0 0 300000 ]", {1, 300000, 1, 300000}},
      {"a skew a nanosecond short of a quarter step", "[ 0 " + ns(skew - 1) + " ]", {0, 0, 0, 0}},
      {"a skew of a quarter step", "[ 0 " + ns(skew) + " ]", {0, 0, 1, skew}},
      {"lateness falling counts as rising does", "[ " + ns(2 * skew) + " 0 ]", {0, 0, 1, 2 * skew}},
      {"three ticks apart: the opening and closing ticks of a three-tick window",
       "[ 0 30000 30000 60000 ]", {0, 0, 1, 60000}},
      {"four apart is no window's pair", "[ 0 30000 30000 30000 60000 ]", {0, 0, 0, 0}},
      {"a window skewed at several ticks counts once, with its worst",
       "[ 0 100000 0 200000 ]", {0, 0, 1, 200000}},
      {"two windows skewed", "[ 0 100000 ] [ 0 70000 ]", {0, 0, 2, 100000}},
      {"a window's ticks are not compared with the window before's",
       "[ 0 0 ] [ 200000 200000 ]", {0, 0, 0, 0}},
      {"ticks between windows neither count nor enter the next window's history",
       "[ 0 0 ] 9000000 400000 100000 [ 0 0 ]", {0, 0, 0, 0}},
      {"a late tick between two windows is not counted, the window's are",
       "[ 0 0 ] 9000000 [ 300000 300000 ] 9000000", {2, 300000, 0, 0}},
      {"a run's windows, then nine seconds of uneven ticks at the prompt",
       "[ 0 0 ] [ 0 0 ] [ 0 0 ] [ 0 0 ] [ 0 0 ] [ 0 0 0 0 ] " + [] {
         std::string s;
         for (int i = 0; i < 170; ++i) s += ns(i % 2 ? 900000 : 0) + " ";
         return s;
       }(),
       {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Figures f = watch(c.sequence);
    EXPECT_EQ(f.late_ticks, c.expected.late_ticks);
    EXPECT_EQ(f.worst_late_ns, c.expected.worst_late_ns);
    EXPECT_EQ(f.skewed_windows, c.expected.skewed_windows);
    EXPECT_EQ(f.worst_skew_ns, c.expected.worst_skew_ns);
  }
}

}  // namespace
