// The trace (--trace FILE) and the tests' event recorder.
//
// Events come from the main line and, on the real clock, from the tick's signal
// handler, so the writer is async-signal-safe: a fixed buffer, its own number
// formatting and write(2). A main-line event blocks the tick signal while it appends,
// so that a tick's events never land inside one of its lines.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/machine.h"

namespace {

int trace_fd = -1;
char buffer[1 << 16];
std::size_t used = 0;

SimEvent* record = nullptr;
std::size_t record_capacity = 0, record_used = 0, record_dropped = 0;

// A disk that is full or gone loses the rest of the trace.
void flush() {
  fd_write_all(trace_fd, buffer, used);
  used = 0;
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

void write_line(SimEventKind kind, std::uint16_t port, std::uint8_t value, std::int64_t ns) {
  if (used + 64 > sizeof buffer) flush();
  char* p = buffer + used;
  p = put_decimal(p, ns);
  *p++ = ' ';
  switch (kind) {
    case SimEventKind::in:
    case SimEventKind::out:
      p = put_text(p, kind == SimEventKind::in ? "in " : "out ");
      p = put_hex(p, port, 4);
      *p++ = ' ';
      p = put_hex(p, value, 2);
      break;
    case SimEventKind::pause: p = put_text(p, "pause"); break;
    case SimEventKind::cli: p = put_text(p, "cli"); break;
    case SimEventKind::sti: p = put_text(p, "sti"); break;
    case SimEventKind::tick: p = put_text(p, "tick"); break;
    case SimEventKind::tick_end: p = put_text(p, "tick-end"); break;
    case SimEventKind::vector_hooked:
    case SimEventKind::vector_bios:
      p = put_text(p, "vector ");
      p = put_hex(p, port, 2);
      p = put_text(p, kind == SimEventKind::vector_hooked ? " hooked" : " bios");
      break;
    case SimEventKind::exit:
      p = put_text(p, "exit ");
      p = put_decimal(p, value);
      break;
  }
  *p++ = '\n';
  used = static_cast<std::size_t>(p - buffer);
}

void update_tracing() { machine.tracing = trace_fd >= 0 || record != nullptr; }

}  // namespace

bool trace_open(const char* path, char* message, std::size_t size) {
  trace_close();
  if (path) {
    trace_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (trace_fd < 0) {
      std::snprintf(message, size, "cannot write the trace file '%s': %s", path,
                    std::strerror(errno));
      return false;
    }
  }
  update_tracing();
  return true;
}

void trace_close() {
  if (trace_fd >= 0) {
    flush();
    ::close(trace_fd);
    trace_fd = -1;
  }
  update_tracing();
}

void trace_event(SimEventKind kind, std::uint16_t port, std::uint8_t value, std::int64_t ns) {
  sigset_t blocked, old;
  const bool guard = machine.clock == SimClock::real_clock && !machine.in_tick;
  if (guard) {
    sigemptyset(&blocked);
    sigaddset(&blocked, host_tick_signal);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
  }
  if (record) {
    if (record_used < record_capacity)
      record[record_used++] = SimEvent{ns, kind, port, value};
    else
      ++record_dropped;
  }
  if (trace_fd >= 0) write_line(kind, port, value, ns);
  if (guard) pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void sim_record(SimEvent* events, std::size_t capacity) {
  record = events;
  record_capacity = events ? capacity : 0;
  record_used = 0;
  record_dropped = 0;
  update_tracing();
}

std::size_t sim_recorded() { return record_used; }
std::size_t sim_record_dropped() { return record_dropped; }
