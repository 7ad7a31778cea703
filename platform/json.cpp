// The JSON writer's pieces that are not inline (internal/json.h): the buffer written
// out, strings and microseconds.
#include "platform/internal/json.h"

#include "platform/internal/args.h"

void json_flush(Json* j) {
  if (j->used) output_write(j->file, j->buffer, j->used);
  j->used = 0;
}

void json_string(Json* j, const char* text) {
  std::size_t room = sizeof j->buffer - j->used;
  std::size_t n = report_json_string(text, j->buffer + j->used, room);
  if (n >= room) {  // not in what is left: again in the whole buffer, cut there if need be
    json_flush(j);
    n = report_json_string(text, j->buffer, sizeof j->buffer);
    if (n >= sizeof j->buffer) n = std::strlen(j->buffer);
  }
  j->used += n;
}

void json_microseconds(Json* j, std::int64_t ns) {
  const auto v = static_cast<unsigned long long>(ns < 0 ? 0 : ns);
  json_number(j, v / 1000);
  const auto fraction = static_cast<unsigned>(v % 1000);
  if (fraction == 0) return;
  char text[4] = {'.', static_cast<char>('0' + fraction / 100),
                  static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10)};
  std::size_t n = sizeof text;
  while (text[n - 1] == '0') --n;
  std::memcpy(json_reserve(j, n), text, n);
  j->used += n;
}

std::size_t report_json_string(const char* text, char* out, std::size_t size) {
  static const char hex[] = "0123456789abcdef";
  std::size_t total = 1, kept = 0;  // the whole string's length; what `out` holds of it
  bool cut = size < 3;  // room for the quotes and the NUL at least
  if (!cut) out[kept++] = '"';
  for (auto s = reinterpret_cast<const unsigned char*>(text); *s;) {
    const unsigned char c = *s;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {  // most of every string: itself
      ++total;
      if (!cut && kept + 3 <= size) out[kept++] = static_cast<char>(c);
      else cut = true;
      ++s;
      continue;
    }
    const std::size_t n = utf8_sequence(s);
    char piece[6];
    std::size_t length = 0;
    if (c == '"' || c == '\\') {
      piece[length++] = '\\';
      piece[length++] = static_cast<char>(c);
    } else if (c < 0x20 || n == 0) {  // a control character, or no character at all: U+FFFD
      const unsigned code = n ? c : 0xFFFD;
      for (char d : {'\\', 'u', hex[code >> 12], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
                     hex[code & 15]})
        piece[length++] = d;
    } else {
      for (; length < n; ++length) piece[length] = static_cast<char>(s[length]);
    }
    total += length;
    if (!cut && kept + length + 2 <= size) {  // the piece, and still room for '"' and NUL
      std::memcpy(out + kept, piece, length);
      kept += length;
    } else {
      cut = true;
    }
    s += n ? n : 1;
  }
  ++total;
  if (size >= 3) {
    out[kept++] = '"';
    out[kept] = '\0';
  } else if (size > 0) {
    out[0] = '\0';
  }
  return total;
}
