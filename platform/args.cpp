// The words of a command line as messages show them, and the one-line message of a
// refused word: shared by the parse of the options and of a --card SPEC.
#include "platform/internal/args.h"

#include <cstdio>
#include <cstring>

std::size_t arg_shown_byte(unsigned char c, char* out) {
  static const char hex[] = "0123456789ABCDEF";
  if (c >= 0x20 && c != 0x7F) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  out[0] = '\\';
  if (c == '\n') out[1] = 'n';
  else if (c == '\r') out[1] = 'r';
  else if (c == '\t') out[1] = 't';
  else return out[1] = 'x', out[2] = hex[c >> 4], out[3] = hex[c & 15], 4;
  return 2;
}

// The length of the well-formed UTF-8 sequence at `s` (1 to 4 bytes), or 0 where the
// bytes there are none: a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF or a sequence cut short (the terminating NUL ends it).
std::size_t utf8_sequence(const unsigned char* s) {
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong three-byte forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;   // no overlong four-byte forms
    if (c == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s[1] < low || s[1] > high) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return n;
}

std::size_t utf8_fit(const char* text, std::size_t max) {
  const auto s = reinterpret_cast<const unsigned char*>(text);
  std::size_t used = 0;
  while (used < max && s[used]) {
    const std::size_t n = utf8_sequence(s + used);
    if (n > max - used) break;  // a character that does not fit whole: cut before it
    used += n ? n : 1;          // a byte that is no character is one byte
  }
  return used;
}

namespace {

// `value` as arg_shown shows it, from its first `bytes` bytes (at most arg_shown_bytes).
const char* shown_from(const char* value, std::size_t bytes, ArgShown& buffer) {
  char* out = buffer;
  std::size_t n = 0;
  for (; value[n] && n < bytes; ++n) out += arg_shown_byte(static_cast<unsigned char>(value[n]), out);
  if (value[n]) out = std::strcpy(out, "...") + 3;
  *out = '\0';
  return buffer;
}

}  // namespace

const char* arg_shown(const char* value, ArgShown& buffer) {
  return shown_from(value, arg_shown_bytes, buffer);
}

bool arg_fail(ArgParser& p, const char* format, const char* a, const char* b, const char* c) {
  // Words of control characters show four bytes each: where the message would not fit,
  // they are shown shorter, so that the reason at its end is never cut.
  for (std::size_t bytes = arg_shown_bytes;; bytes /= 2) {
    ArgShown shown_a, shown_b, shown_c;
    const int n = std::snprintf(p.message, p.size, format, shown_from(a, bytes, shown_a),
                                shown_from(b, bytes, shown_b), shown_from(c, bytes, shown_c));
    if (n < 0 || static_cast<std::size_t>(n) < p.size || bytes <= 8) break;
  }
  return false;
}
