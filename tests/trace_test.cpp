// The trace's writer on its own: each line's time, carried forward from the line before,
// reads as the time formatted anew, however the times move (across a power of ten, by a
// long way, back, below 10,000); and each event's words are those of the agreed format.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/internal/trace.h"
#include "tests/support.h"

namespace {

Trace trace;
OutputFile file;

// Writes `events` to a trace file and gives back its lines.
std::vector<std::string> written(const std::vector<SimEvent>& events) {
  TempDir dir;
  const std::string path = dir.path("trace");
  file.what = "trace file";
  file.path = path.c_str();
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  file.error = 0;
  file.break_pending = nullptr;
  trace_reset(&trace);
  trace_open(&trace, &file);
  for (const SimEvent& e : events) {
    if (e.kind == SimEventKind::stall) trace_stall(&trace, e.ns, e.held_ns);
    else trace_event(&trace, e.kind, e.port, e.value, e.ns, false);
  }
  trace_close(&trace);
  EXPECT_FALSE(output_failed(&file));
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TraceWriter, EachTimeReadsAsFormattedAnew) {
  const std::vector<std::int64_t> times = {
      0,          1,           9,          10,         9999,        10000,     10001,
      14950,      16200,       19999,      20000,      99999999,    100000000, 100004950,
      999999999,  1000000000,  1000000000, 1054925410, 1054931410,  5,         5,
      9999,       10000,       7,          123456789012345678,     123456789012345679,
      LLONG_MAX,  42,          -5,         3,          1000000,     999999,    2000000000};
  std::vector<SimEvent> events;
  for (std::int64_t t : times) events.push_back(SimEvent{t, SimEventKind::pause, 0, 0});
  // A run's pattern: reads and pauses at their costs across a long stretch of digits.
  for (std::int64_t t = 99990000; t < 100100000; t += sim_port_ns)
    events.push_back(SimEvent{t, SimEventKind::in, 0x23D, 0x5A});
  const std::vector<std::string> lines = written(events);
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::int64_t t = events[i].ns < 0 ? 0 : events[i].ns;  // no time before the start
    EXPECT_EQ(lines[i], std::to_string(t) + " " + describe(events[i])) << "line " << i;
  }
}

TEST(TraceWriter, EachEventsWordsAreTheAgreedOnes) {
  const std::vector<SimEvent> events = {
      {1002000, SimEventKind::vector_hooked, 0x1C, 0},
      {54926000, SimEventKind::tick, 0, 0},
      {54932000, SimEventKind::in, 0x023D, 0x78},
      {54936950, SimEventKind::pause, 0, 0},
      {54938200, SimEventKind::out, 0xFFFF, 0x00},
      {54943150, SimEventKind::out, 0x0000, 0xFF},
      {54943350, SimEventKind::cli, 0, 0},
      {54943550, SimEventKind::sti, 0, 0},
      {54950000, SimEventKind::tick_end, 0, 0},
      {54960000, SimEventKind::vector_bios, 0x1C, 0},
      {54970000, SimEventKind::stall, 0, 0, 1234567},
      {54980000, SimEventKind::exit, 0, 255},
      {54990000, SimEventKind::exit, 0, 0},
  };
  const std::vector<std::string> lines = written(events);
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(lines[i], std::to_string(events[i].ns) + " " + describe(events[i]));
}

}  // namespace
