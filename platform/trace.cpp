// The trace (--trace FILE) and the tests' event recorder.
//
// Events come from the main line and, on the real clock, from the tick's signal
// handler, so the writer is async-signal-safe: a fixed buffer, its own number
// formatting and write(2). A main-line event blocks the tick signal while it appends,
// so that a tick's events never land inside one of its lines.
#include "platform/internal/trace.h"

#include <csignal>

#include <pthread.h>

#include "platform/internal/hostclock.h"

namespace {

// A file that takes no more (a full disk, a size limit, a closed pipe) loses the rest
// of the trace; the failure is kept on the file and reported at exit.
void flush(Trace* t) {
  output_write(t->file, t->buffer, t->used);
  t->used = 0;
}

char* put_text(char* p, const char* text) {
  while (*text) *p++ = *text++;
  return p;
}

char* put_decimal(char* p, std::int64_t v) {
  char digits[24];
  int n = 0;
  auto u = static_cast<std::uint64_t>(v < 0 ? 0 : v);
  do digits[n++] = static_cast<char>('0' + u % 10); while ((u /= 10) != 0);
  while (n) *p++ = digits[--n];
  return p;
}

char* put_hex(char* p, unsigned v, int width) {
  p = put_text(p, "0x");
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) *p++ = "0123456789ABCDEF"[(v >> shift) & 0xF];
  return p;
}

// The words of an event after its time.
char* put_event(char* p, SimEventKind kind, std::uint16_t port, std::uint8_t value) {
  switch (kind) {
    case SimEventKind::in:
    case SimEventKind::out:
      p = put_text(p, kind == SimEventKind::in ? "in " : "out ");
      p = put_hex(p, port, 4);
      *p++ = ' ';
      return put_hex(p, value, 2);
    case SimEventKind::pause: return put_text(p, "pause");
    case SimEventKind::cli: return put_text(p, "cli");
    case SimEventKind::sti: return put_text(p, "sti");
    case SimEventKind::tick: return put_text(p, "tick");
    case SimEventKind::tick_end: return put_text(p, "tick-end");
    case SimEventKind::vector_hooked:
    case SimEventKind::vector_bios:
      p = put_text(p, "vector ");
      p = put_hex(p, port, 2);
      return put_text(p, kind == SimEventKind::vector_hooked ? " hooked" : " bios");
    case SimEventKind::exit:
      p = put_text(p, "exit ");
      return put_decimal(p, value);
    case SimEventKind::stall:
      return put_text(p, "stall ");  // the held-off time follows
  }
  return p;
}

void write_line(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                std::int64_t ns, std::int64_t held_ns) {
  if (t->used + 64 > sizeof t->buffer) flush(t);
  char* p = t->buffer + t->used;
  p = put_decimal(p, ns);
  *p++ = ' ';
  p = put_event(p, kind, port, value);
  if (kind == SimEventKind::stall) p = put_decimal(p, held_ns);
  *p++ = '\n';
  t->used = static_cast<std::size_t>(p - t->buffer);
}

void update_active(Trace* t) { t->active = t->file != nullptr || t->record != nullptr; }

}  // namespace

void trace_reset(Trace* t) {
  t->file = nullptr;
  t->used = 0;
  t->record = nullptr;
  t->record_capacity = t->record_used = t->record_dropped = 0;
  update_active(t);
}

void trace_open(Trace* t, OutputFile* file) {
  t->file = file;
  t->used = 0;
  update_active(t);
}

void trace_close(Trace* t) {
  if (t->file) {
    flush(t);
    output_close(t->file);
    t->file = nullptr;
  }
  update_active(t);
}

namespace {

void event(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value, std::int64_t ns,
           std::int64_t held_ns, bool guard_signal) {
  sigset_t blocked, old;
  if (guard_signal) {
    sigemptyset(&blocked);
    sigaddset(&blocked, host_tick_signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
  }
  if (t->record) {
    if (t->record_used < t->record_capacity)
      t->record[t->record_used++] = SimEvent{ns, kind, port, value, held_ns};
    else
      ++t->record_dropped;
  }
  if (t->file) write_line(t, kind, port, value, ns, held_ns);
  if (guard_signal) pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void trace_event(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                 std::int64_t ns, bool guard_signal) {
  event(t, kind, port, value, ns, 0, guard_signal);
}

void trace_stall(Trace* t, std::int64_t ns, std::int64_t held_ns) {
  event(t, SimEventKind::stall, 0, 0, ns, held_ns, true);
}

void trace_record(Trace* t, SimEvent* events, std::size_t capacity) {
  t->record = events;
  t->record_capacity = events ? capacity : 0;
  t->record_used = 0;
  t->record_dropped = 0;
  update_active(t);
}
