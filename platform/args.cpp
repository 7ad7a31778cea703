// The words of a command line as messages show them, and the one-line message of a
// refused word: shared by the parse of the options and of a --card SPEC.
#include "platform/internal/args.h"

#include <cstdio>
#include <cstring>

const char* arg_shown(const char* value, ArgShown& buffer) {
  static const char hex[] = "0123456789ABCDEF";
  char* out = buffer;
  std::size_t n = 0;
  for (; value[n] && n < arg_shown_bytes; ++n) {
    const auto c = static_cast<unsigned char>(value[n]);
    if (c >= 0x20 && c != 0x7F) {
      *out++ = static_cast<char>(c);
      continue;
    }
    *out++ = '\\';
    if (c == '\n') *out++ = 'n';
    else if (c == '\r') *out++ = 'r';
    else if (c == '\t') *out++ = 't';
    else *out++ = 'x', *out++ = hex[c >> 4], *out++ = hex[c & 15];
  }
  if (value[n]) out = std::strcpy(out, "...") + 3;
  *out = '\0';
  return buffer;
}

bool arg_fail(ArgParser& p, const char* format, const char* a, const char* b, const char* c) {
  ArgShown shown_a, shown_b, shown_c;
  std::snprintf(p.message, p.size, format, arg_shown(a, shown_a), arg_shown(b, shown_b),
                arg_shown(c, shown_c));
  return false;
}
