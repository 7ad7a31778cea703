// The trace (--trace FILE) and the tests' event recorder.
//
// Events come from the main line and, on the real clock, from the tick's signal
// handler, so the writer is async-signal-safe: a fixed buffer, its own number
// formatting and write(2). A main-line event blocks the tick signal while it appends,
// so that a tick's events never land inside one of its lines.
//
// A line is written at the speed of copying it: the time's decimal text is carried
// forward from the line before (times only grow on the virtual clock; on the real clock
// a main-line event can follow a tick's by a time before it, and is then formatted
// anew), the words come from tables, and each part is copied in a fixed size, the
// buffer keeping room past the line for the excess.
#include "platform/internal/trace.h"

#include <csignal>
#include <cstring>

#include <pthread.h>

#include "platform/internal/digits.h"
#include "platform/internal/hostclock.h"

namespace {

// A line's longest: the time, "stall " and another time, with the fixed copies' excess.
constexpr std::size_t line_room = 64;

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

// Every byte's two upper-case hexadecimal digits.
struct HexPairs {
  char pair[256][2];
};
constexpr HexPairs hex_pairs = [] {
  HexPairs h{};
  const char digits[] = "0123456789ABCDEF";
  for (int v = 0; v < 256; ++v) {
    h.pair[v][0] = digits[v >> 4];
    h.pair[v][1] = digits[v & 0xF];
  }
  return h;
}();

char* put_hex2(char* p, unsigned v) {
  std::memcpy(p, hex_pairs.pair[v & 0xFF], 2);
  return p + 2;
}

// The words of the events that have no figures, each with its newline, in a fixed-size
// slot.
struct Word {
  char text[16];
  std::size_t length;
};
constexpr Word word_of(const char* text) {
  Word w{};
  while (text[w.length]) {
    w.text[w.length] = text[w.length];
    ++w.length;
  }
  w.text[w.length++] = '\n';
  return w;
}
constexpr Word words[] = {word_of("pause"), word_of("cli"), word_of("sti"), word_of("tick"),
                          word_of("tick-end")};

const Word* plain_word(SimEventKind kind) {
  switch (kind) {
    case SimEventKind::pause: return &words[0];
    case SimEventKind::cli: return &words[1];
    case SimEventKind::sti: return &words[2];
    case SimEventKind::tick: return &words[3];
    case SimEventKind::tick_end: return &words[4];
    default: return nullptr;
  }
}

constexpr std::uint32_t low_base = 10000;  // the time's last four digits, kept as a number

// Adds `c` to the text of the time's high digits, digit by digit from the last.
void carry_high(Trace* t, std::uint64_t c) {
  char* digit = t->time_high + trace_time_digits;
  unsigned carry = 0;
  do {
    --digit;
    const unsigned v = static_cast<unsigned>(*digit - '0') + static_cast<unsigned>(c % 10) + carry;
    c /= 10;
    carry = v >= 10;
    *digit = static_cast<char>('0' + (carry ? v - 10 : v));
  } while (c != 0 || carry != 0);
  const auto at = static_cast<int>(digit - t->time_high);
  if (at < t->time_first) t->time_first = at;
}

// The time formatted anew.
void set_time(Trace* t, std::int64_t ns) {
  std::memset(t->time_high, '0', trace_time_digits);
  t->time_first = trace_time_digits;
  t->time_ns = ns;
  t->time_low = static_cast<std::uint32_t>(ns % low_base);
  if (ns >= low_base) carry_high(t, static_cast<std::uint64_t>(ns / low_base));
}

// The time's text: carried forward from the latest line's by the difference, where the
// time has not gone back.
char* put_time(Trace* t, char* p, std::int64_t ns) {
  if (ns < 0) ns = 0;
  if (ns >= t->time_ns) {
    const std::uint64_t low = t->time_low + static_cast<std::uint64_t>(ns - t->time_ns);
    t->time_ns = ns;
    t->time_low = static_cast<std::uint32_t>(low);
    if (low >= low_base) {
      carry_high(t, low / low_base);
      t->time_low = static_cast<std::uint32_t>(low % low_base);
    }
  } else {
    set_time(t, ns);
  }
  if (t->time_first == trace_time_digits) return put_decimal(p, ns);  // below 10,000
  std::memcpy(p, t->time_high + t->time_first, trace_time_digits);
  p += trace_time_digits - t->time_first;
  const std::uint32_t hundreds = t->time_low / 100;
  std::memcpy(p, digit_pairs.pair[hundreds], 2);
  std::memcpy(p + 2, digit_pairs.pair[t->time_low - hundreds * 100], 2);
  return p + 4;
}

// The words of an event after its time, with the newline.
char* put_event(char* p, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                std::int64_t held_ns) {
  if (const Word* w = plain_word(kind)) {
    std::memcpy(p, w->text, sizeof w->text);
    return p + w->length;
  }
  switch (kind) {
    case SimEventKind::in:
    case SimEventKind::out:
      if (kind == SimEventKind::in) {
        std::memcpy(p, "in 0x", 5);
        p += 5;
      } else {
        std::memcpy(p, "out 0x", 6);
        p += 6;
      }
      p = put_hex2(p, port >> 8);
      p = put_hex2(p, port);
      std::memcpy(p, " 0x", 3);
      p = put_hex2(p + 3, value);
      break;
    case SimEventKind::vector_hooked:
    case SimEventKind::vector_bios:
      p = put_text(p, "vector 0x");
      p = put_hex2(p, port);
      p = put_text(p, kind == SimEventKind::vector_hooked ? " hooked" : " bios");
      break;
    case SimEventKind::exit:
      p = put_text(p, "exit ");
      p = put_decimal(p, value);
      break;
    case SimEventKind::stall:
      p = put_text(p, "stall ");
      p = put_decimal(p, held_ns);
      break;
    default:
      break;
  }
  *p++ = '\n';
  return p;
}

void write_line(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                std::int64_t ns, std::int64_t held_ns) {
  if (t->used + line_room > sizeof t->buffer) flush(t);
  char* p = t->buffer + t->used;
  p = put_time(t, p, ns);
  *p++ = ' ';
  p = put_event(p, kind, port, value, held_ns);
  t->used = static_cast<std::size_t>(p - t->buffer);
}

void update_active(Trace* t) { t->active = t->file != nullptr || t->record != nullptr; }

}  // namespace

void trace_reset(Trace* t) {
  t->file = nullptr;
  t->used = 0;
  set_time(t, 0);
  t->record = nullptr;
  t->record_capacity = t->record_used = t->record_dropped = 0;
  update_active(t);
}

void trace_open(Trace* t, OutputFile* file) {
  t->file = file;
  t->used = 0;
  set_time(t, 0);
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

void offer(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value, std::int64_t ns,
           std::int64_t held_ns) {
  if (t->record) {
    if (t->record_used < t->record_capacity)
      t->record[t->record_used++] = SimEvent{ns, kind, port, value, held_ns};
    else
      ++t->record_dropped;
  }
  if (t->file) write_line(t, kind, port, value, ns, held_ns);
}

[[gnu::noinline]] void offer_guarded(Trace* t, SimEventKind kind, std::uint16_t port,
                                     std::uint8_t value, std::int64_t ns, std::int64_t held_ns) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, host_tick_signal);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  offer(t, kind, port, value, ns, held_ns);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void trace_event(Trace* t, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                 std::int64_t ns, bool guard_signal) {
  if (guard_signal) offer_guarded(t, kind, port, value, ns, 0);
  else offer(t, kind, port, value, ns, 0);
}

void trace_stall(Trace* t, std::int64_t ns, std::int64_t held_ns) {
  offer_guarded(t, SimEventKind::stall, 0, 0, ns, held_ns);
}

void trace_record(Trace* t, SimEvent* events, std::size_t capacity) {
  t->record = events;
  t->record_capacity = events ? capacity : 0;
  t->record_used = 0;
  t->record_dropped = 0;
  update_active(t);
}
