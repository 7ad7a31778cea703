// What the parsers of the command line share (args.cpp): options.cpp (the table of
// options, the parse loop and the usage) and cardspec.cpp (the --card SPEC parser).
#pragma once

#include <cstddef>

#include "platform/sim.h"

// What a parse has found so far, and where its one-line message goes.
struct ArgParser {
  SimConfig* config;
  char* message;
  std::size_t size;
  bool no_card;  // --card none was given
};

// The longest value an option takes, in bytes; a file name may be as long as the system
// allows. A longer value is refused before it is parsed, never cut.
inline constexpr std::size_t arg_max_value = 256;
inline constexpr std::size_t arg_max_file_name = 4095;

// `value` as a message shows it: its first arg_shown_bytes bytes, then "..." when it is
// longer, with every control character escaped (\n, \r, \t, else \xHH), so that a
// message naming a word is always one line.
inline constexpr std::size_t arg_shown_bytes = 64;
inline constexpr std::size_t arg_shown_size = arg_shown_bytes * 4 + 4;
using ArgShown = char[arg_shown_size];
const char* arg_shown(const char* value, ArgShown& buffer);
// One byte as a message shows it, into `out` (at most 4 bytes): a control character
// escaped (\n, \r, \t, else \xHH), any other byte as it is. Returns the bytes written.
std::size_t arg_shown_byte(unsigned char c, char* out);

// The length of the well-formed UTF-8 sequence at `s` (1 to 4 bytes), or 0 where the
// bytes there are none: a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF or a sequence cut short (the terminating NUL ends it).
std::size_t utf8_sequence(const unsigned char* s);
// How many of `text`'s first `max` bytes (fewer where it ends sooner) to keep so that
// a cut there never falls inside a well-formed UTF-8 character.
std::size_t utf8_fit(const char* text, std::size_t max);

// Writes the message, each value shown by arg_shown (or shorter, where the whole message
// would not fit: its reason is never cut); always false, so that a parser can
// `return fail(...)`.
bool arg_fail(ArgParser& p, const char* format, const char* a = "", const char* b = "",
              const char* c = "");
