// The trace (--trace FILE) and the tests' event recorder (trace.cpp).
//
// Events come from the main line and, on the real clock, from the tick's signal handler,
// so the writer is async-signal-safe: a fixed buffer, its own number formatting and
// write(2). Times only grow on the virtual clock, so the writer keeps the latest time's
// decimal text and carries it forward by the difference to the next, rather than
// formatting each time anew.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/internal/outputs.h"
#include "platform/sim.h"

// The digits of the longest time, and the text's room beyond them (a line's parts are
// copied in fixed sizes).
inline constexpr int trace_time_digits = 20;

struct Trace {
  bool active;       // a trace file or a recorder is on: every event must be offered
  OutputFile* file;  // the trace file (opened by outputs_open), or null
  char buffer[1 << 16];
  std::size_t used;
  // The latest line's time, time_ns: its last four digits as a number, time_low, and the
  // digits before them as text, zeros before it, in time_high[0, trace_time_digits),
  // the first shown at time_first (trace_time_digits: none, a time below 10,000).
  std::int64_t time_ns;
  std::uint32_t time_low;
  int time_first;
  char time_high[2 * trace_time_digits];
  SimEvent* record;  // the recorder's buffer, or null
  std::size_t record_capacity, record_used, record_dropped;
};

void trace_reset(Trace* t);
// Writes the trace to `file`, open (null: no trace file).
void trace_open(Trace* t, OutputFile* file);
// Writes out what is buffered and closes the file; a failure stays on the file.
void trace_close(Trace* t);
void trace_record(Trace* t, SimEvent* buffer, std::size_t capacity);
// One event. `guard_signal`: block the tick's signal while appending (a main-line event
// on the real clock), so that a tick's events never land inside one of its lines.
void trace_event(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                 std::int64_t ns, bool guard_signal);
// A stall of the main line at `ns`, held off for `held_ns` (the real clock's main line).
void trace_stall(Trace* t, std::int64_t ns, std::int64_t held_ns);
