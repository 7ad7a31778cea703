// A JSON writer (json.cpp) for the report: one object written in order through a small
// buffer onto an output file, nothing allocated. The pieces a report is made of most
// (numbers, member names, separators) are inline here, so that they are copied straight
// into the buffer where they are written: its numbers (the bins are most of a report:
// 256 a histogram) are made as the trace makes its own, two digits at a time from a
// table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/internal/digits.h"
#include "platform/internal/outputs.h"

// The JSON text on its way to its file.
struct Json {
  OutputFile* file;
  char buffer[4096];
  std::size_t used;
  bool first;  // no member yet in the object or array being written
};

// Starts the text for `file`, the buffer empty.
inline void json_start(Json* j, OutputFile* file) {
  j->file = file;
  j->used = 0;
  j->first = true;
}

// Writes what the buffer holds to the file (a failure stays on the file).
void json_flush(Json* j);

// Room for `n` more bytes in the buffer, so that a short piece is copied in whole.
inline char* json_reserve(Json* j, std::size_t n) {
  if (sizeof j->buffer - j->used < n) json_flush(j);
  return j->buffer + j->used;
}

inline void json_char(Json* j, char c) {
  if (j->used == sizeof j->buffer) json_flush(j);
  j->buffer[j->used++] = c;
}

// A literal of a fixed length (a separator, a word), copied in one go.
template <std::size_t N>
void json_literal(Json* j, const char (&text)[N]) {
  std::memcpy(json_reserve(j, N - 1), text, N - 1);
  j->used += N - 1;
}

inline void json_bool(Json* j, bool v) {
  if (v) json_literal(j, "true");
  else json_literal(j, "false");
}

// A JSON string of any bytes, into the buffer in place (see report_json_string); one
// longer than the whole buffer is cut there, still a valid string.
void json_string(Json* j, const char* text);

// The decimal digits of v, ending at `end`, two at a time from the last; returns the first.
inline char* json_decimal_before(char* end, unsigned long long v) {
  char* p = end;
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100);
    v /= 100;
    p -= 2;
    std::memcpy(p, digit_pairs.pair[pair], 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, digit_pairs.pair[v], 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// The digits are made in a block twice the longest number's length and copied in a fixed
// size, the buffer keeping room past them for the excess.
inline constexpr std::size_t json_longest_number = 20;  // 18446744073709551615

// v's digits at p, which has room for the longest number; returns their end.
inline char* json_decimal_at(char* p, unsigned long long v) {
  char digits[2 * json_longest_number];
  char* const end = digits + json_longest_number;
  const char* first = json_decimal_before(end, v);
  std::memcpy(p, first, json_longest_number);
  return p + (end - first);
}

inline void json_number(Json* j, unsigned long long v) {
  char* const p = json_reserve(j, json_longest_number);
  j->used += static_cast<std::size_t>(json_decimal_at(p, v) - p);
}

// Microseconds from nanoseconds, as a decimal with no trailing zeros: 238, 250.5,
// 237.125 (a negative time as 0).
void json_microseconds(Json* j, std::int64_t ns);

// A member's separator; an array's element takes it alone.
inline void json_next(Json* j) {
  if (!j->first) json_literal(j, ", ");
  j->first = false;
}

// A member's separator and name. The name is a literal of the writer's, plain ASCII that
// needs no escape: it is copied in with its quotes and the colon.
template <std::size_t N>
void json_key(Json* j, const char (&name)[N]) {
  json_next(j);
  char* p = json_reserve(j, N + 3);
  *p = '"';
  std::memcpy(p + 1, name, N - 1);
  std::memcpy(p + N, "\": ", 3);
  j->used += N + 3;
}

// An object ('{', '}') or an array ('[', ']').
inline void json_begin(Json* j, char bracket) {
  json_char(j, bracket);
  j->first = true;
}
inline void json_end(Json* j, char bracket) {
  json_char(j, bracket);
  j->first = false;
}

template <std::size_t N>
void json_member(Json* j, const char (&name)[N], unsigned long long v) {
  json_key(j, name);
  json_number(j, v);
}
template <std::size_t N>
void json_member(Json* j, const char (&name)[N], const char* text) {
  json_key(j, name);
  json_string(j, text);
}
template <std::size_t N>
void json_member_bool(Json* j, const char (&name)[N], bool v) {
  json_key(j, name);
  json_bool(j, v);
}

// `text`, any bytes, as one JSON string (its quotes included) in `out`, NUL-terminated:
// '"', '\\' and control characters escaped (\", \\, \u001b), well-formed UTF-8 kept as
// it is, and every other byte (a name or path in another encoding) as U+FFFD (\ufffd),
// so that the string is always valid UTF-8 JSON. Returns the whole string's length;
// when that is `size` or more, `out` holds a shorter string, still valid and quoted,
// of the text's leading characters that fit (nothing when `size` is below 3). Every
// string of the report is written by it.
std::size_t report_json_string(const char* text, char* out, std::size_t size);
