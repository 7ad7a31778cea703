// The wildcard matcher's shared definitions, private to the library: its limits, what an
// attempt comes to, the pattern's elements, the text as a call knows it, the plain-text
// search, and the entry points of the backtracking search and its table. Used by the
// matcher's front (util_pattern.cpp), the plain-text search (util_text.cpp) and the
// backtracking search with its table (util_cells.cpp); not installed.
//
// The result is defined by a backtracking order: each repetition tries its longest run first
// and gives back one character at a time, and the first run length with which the rest of the
// pattern matches wins. Followed literally that costs time exponential in the number of
// repetitions. Here it is computed in the same order where that is cheap, and otherwise by a
// table, always with the same result:
//
// - Shapes with no real choice go straight on the pattern text. Single atoms (a?c) take their
//   characters in turn. Lone * and + between single atoms (*.txt, log-?*-?*.txt) can take
//   their choices from the right: the last group of single atoms at the last place it fits,
//   each group before it at the last place it fits before the next, so that each group is
//   looked for once.
//
// - Searches look for the plain text a pattern starts with (its literal characters up to the
//   first ?, repetition or the end) by an algorithm of memmem's kind, and try the pattern only
//   where that text occurs. The text is found by its least common byte first (memchr) and,
//   once that stops paying, by the two-way algorithm, which is linear in the text whatever it
//   repeats and needs nothing but the text and the plain text.
//
// - Other patterns: a backtracking search in that very order, with no recursion: the pattern
//   is first turned into an array of cells, and each cell records the text position at which
//   the current attempt entered it. That is enough to resume any repetition (its next, shorter
//   run ends where the following cell was entered), so backtracking needs no stack of its own.
//   Choices that cannot succeed are skipped (a run followed by a literal character only ends
//   before that character). It runs under a step budget in proportion to the text it has seen
//   times the pattern, which the common patterns never exhaust.
//
// - When the budget runs out: a table of the results of all attempts, one text column at a
//   time from the end of the text backwards. F(j, k), the end of the first successful attempt
//   of cells j.. from position k (or failure), depends only on F(j + 1, k') for k' >= k: on
//   F(j + 1, k + 1) for a single atom, and for a run on the F(j + 1, k') of the largest k' in
//   the run from k at which that attempt succeeds, which stays the same while the run goes on.
//   So one value per cell carried from column to column is enough, and every start position
//   is covered in one pass, which is what the search needs.
//
// The length limit is part of each: a take-in of the character at the limit, and a wildcard
// run over a text past the limit, give the outcome too_long, which ends the call as soon as it
// is the outcome of an attempt made before a success. In the table it is simply the value of
// an attempt, as if a match ended past the limit, and it travels like any other end.

#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>  // memchr, memcpy
#include <string.h>  // memrchr

#include "cardlib/util.h"

namespace pattern_internal {

constexpr unsigned limit = pattern_max_length;  // no match may take in the character here

constexpr unsigned unknown = ~0u;  // a position not found, or not yet known

// What an attempt comes to.
enum class Verdict : std::uint8_t {
  matched,      // it succeeds; the outcome's end is where its match ends
  failed,       // it fails
  too_long,     // it had to look past the limit: the call gives no match
  over_budget,  // the backtracking search spent its budget: the table decides
  open,         // straight() stopped at a repetition: the rest of the pattern decides
};

struct Outcome {
  Verdict verdict;
  unsigned end;  // for matched: the position after the match
};

constexpr Outcome matched(unsigned end) { return {Verdict::matched, end}; }
constexpr Outcome failure{Verdict::failed, 0};
constexpr Outcome too_long{Verdict::too_long, 0};
constexpr Outcome over_budget{Verdict::over_budget, 0};
constexpr Outcome open{Verdict::open, 0};

// The atom of ? and of a lone * or +; literal atoms are the byte values.
constexpr unsigned wildcard = 0x100;

// Reads a string as unsigned bytes, so that 0x80..0xFF compare as ordinary characters.
inline const unsigned char* bytes(const char* s) {
  return reinterpret_cast<const unsigned char*>(s);
}

// Reads the element at pat into its atom and its repetition mark ('*', '+' or 0); returns what
// follows it.
[[gnu::always_inline]] inline const unsigned char* element(const unsigned char* pat,
                                                          unsigned& atom, unsigned& rep) {
  atom = wildcard;
  if (*pat == '*' || *pat == '+') {  // a lone * or +: a run of the wildcard
    rep = *pat;
    return pat + 1;
  }
  if (*pat == '\\' && pat[1] != 0)
    atom = *++pat;  // escaped: the next character, literally
  else if (*pat != '?')
    atom = *pat;  // literal, also a \ that ends the pattern
  ++pat;
  rep = (*pat == '*' || *pat == '+') ? *pat++ : 0;
  return pat;
}

inline bool accepts(unsigned atom, unsigned c) { return c != 0 && (atom == c || atom == wildcard); }

// ---- the text
//
// The helpers that go over the text are defined here so that every part of the matcher can
// inline the small ones; the larger ones stay out of line, which keeps the backtracking
// search's loop tight.

// What a call knows of its text: the characters before `known` are not NUL, and `length` is
// the text's length once found. Only the first limit + 1 characters count: a length of
// limit + 1 stands for any longer text, and `known` stays within the limit.
struct Text {
  const unsigned char* chars;
  unsigned known = 0;
  unsigned length = unknown;
};

// Makes the characters before `want` known where the text has them, reading in pieces that
// grow (so a short text or an early hit costs little) and never past the limit. False when
// the text ends before `want`, or `want` is past the limit.
[[gnu::noinline]] inline bool know_up_to(Text& x, unsigned want) {
  if (want > limit) return false;
  while (x.known < want) {
    if (x.length != unknown) return false;
    const unsigned stop = std::min(limit, std::max(want, 2 * x.known + 64));
    if (const void* nul = std::memchr(x.chars + x.known, 0, stop - x.known)) {
      x.known = x.length = static_cast<unsigned>(static_cast<const unsigned char*>(nul) - x.chars);
      return x.known >= want;
    }
    x.known = stop;
  }
  return true;
}

// The text's length, at most limit + 1: one pass for the NUL, from what is known on.
inline unsigned text_length(Text& x) {
  if (x.length == unknown) {
    const unsigned char* t = x.chars;
    const void* nul = std::memchr(t + x.known, 0, limit + 1 - x.known);
    x.length = nul ? static_cast<unsigned>(static_cast<const unsigned char*>(nul) - t) : limit + 1;
    x.known = std::min(x.length, limit);
  }
  return x.length;
}

// The first position p in [from, stop] at which t[p] is c or the NUL, or with `run` set the
// first at which t[p] is not c (the NUL included); stop + 1 when there is none. The text must
// have its characters from `from` on, up to its NUL or to stop, whichever comes first. Reads
// whole aligned blocks where the processor allows: see the definition.
unsigned scan_blocks(const unsigned char* t, unsigned from, unsigned stop, unsigned char c,
                     bool run);

// The places i among the first `span` of t (17 to 32, those up to the NUL when the text ends
// sooner) at which t[i] is c or the NUL: bit i for t + i in the low 32 bits, span in the high
// ones. Bits past the first NUL's mean nothing. Reads whole aligned blocks where the
// processor allows.
std::uint64_t block_stops(const unsigned char* t, unsigned char c);

// First position from `from` on, before the text's end and before the limit, that holds c
// (not NUL); unknown when there is none.
[[gnu::noinline]] inline unsigned find_byte(Text& x, unsigned from, unsigned char c) {
  const unsigned char* t = x.chars;
  if (from == x.known && x.length == unknown) {
    // Short texts and near hits: character by character, no call at all.
    for (const unsigned stop = std::min(from + 16, limit); from < stop; ++from) {
      if (t[from] == c) {
        x.known = from + 1;
        return from;
      }
      if (t[from] == 0) {
        x.known = x.length = from;
        return unknown;
      }
    }
    x.known = from;
  }
  if (from > x.known && !know_up_to(x, from)) return unknown;
  for (;;) {
    if (from < x.known) {
      if (const void* hit = std::memchr(t + from, c, x.known - from))
        return static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t);
      from = x.known;
    }
    if (!know_up_to(x, from + 1)) return unknown;
  }
}

// Last position in [from, to) that holds c, or unknown; the range must be within the text.
// A long range by memrchr, a shorter one eight characters at a time, from the end.
[[gnu::noinline]] inline unsigned find_last_byte(const unsigned char* t, unsigned from,
                                                 unsigned to, unsigned char c) {
  if (to - from >= 256) {
    const void* hit = memrchr(t + from, c, to - from);
    return hit ? static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t) : unknown;
  }
  if (std::endian::native == std::endian::little && to - from >= 16) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t spread = 0x0101010101010101ull * c;
    for (; to - from >= 8; to -= 8) {
      std::uint64_t w;
      std::memcpy(&w, t + to - 8, 8);
      w ^= spread;                                         // 0 in the bytes that hold c
      const std::uint64_t zero = ~(((w & low7) + low7) | w | low7);  // 0x80 in exactly those
      if (zero != 0) return to - 1 - static_cast<unsigned>(std::countl_zero(zero)) / 8;
    }
  }
  while (to > from)
    if (t[--to] == c) return to;
  return unknown;
}

// ---- finding plain text

// How common a byte is in ordinary text, roughly (0: rare). Candidates for a piece of plain
// text are found by its least common byte.
constexpr std::array<std::uint8_t, 256> make_commonness() {
  const char order[] =
      " etaoinsrhldcumfpgwybvkxjqz0123456789.-_/,:=ETAOINSRHLDCUMFPGWYBVKXJQZ\n\t()[]\"'";
  std::array<std::uint8_t, 256> rank{};
  const unsigned n = sizeof order - 1;
  for (unsigned i = 0; i < n; ++i)
    rank[static_cast<unsigned char>(order[i])] = static_cast<std::uint8_t>(n - i);
  return rank;
}

inline constexpr std::array<std::uint8_t, 256> commonness = make_commonness();

// The same for the characters that stand for themselves in a pattern, and 0xFF for the rest
// (the special characters and the NUL): one lookup per character reads plain text.
constexpr std::array<std::uint8_t, 256> make_plain_rank() {
  std::array<std::uint8_t, 256> rank = make_commonness();
  for (unsigned char c : {'\0', '?', '*', '+', '\\'}) rank[c] = 0xFF;
  return rank;
}

inline constexpr std::array<std::uint8_t, 256> plain_rank = make_plain_rank();

// A piece of plain text to find in a text, and where the search for it stands.
struct Needle {
  const unsigned char* bytes = nullptr;
  unsigned length = 0;
  unsigned key = 0;  // the place of its least common byte
  // The candidates' way (memchr for the key, then a comparison) is taken until it has cost
  // more than about twice the text it went over; then the two-way search takes over.
  bool two_way = false;
  bool rekeyed = false;  // the key was changed once, to the byte the needle repeats least
  unsigned spent = 0;    // characters compared and calls made on the candidates' way
  unsigned covered = 0;  // text gone over on it
  // The two-way search: a critical factorization (left part bytes[0, split), right part the
  // rest) and the shift after the right part matched, the needle's period when `periodic`.
  unsigned split = 0, shift = 0;
  bool periodic = false;
  // After an occurrence the two-way search goes on at `resume`, with the first `memory`
  // characters there known to match.
  unsigned resume = unknown, memory = 0;
  unsigned char copy[256];  // the plain text, when it had escapes to remove
};

// The first occurrence of the needle at or after `from` that ends within the text and the
// limit, or unknown.
unsigned find_next(Needle& n, Text& x, unsigned from);

// ---- the backtracking search and the table

// Builds the cells of pat and matches them at pos; `before` elements came first.
std::uint16_t match_rest(const Text& text, unsigned pos, const unsigned char* pat,
                         unsigned long before);

// The leftmost start `at` with a non-empty match of pat, a pattern with repetitions, and
// that match's outcome, by the backtracking search and, when it runs out of budget, the
// table. Starts are tried where `prefix`, the plain text pat starts with, occurs, or at
// every position when it is empty. A start at which the call gives up ends it.
Outcome search_by_cells(Text& x, const unsigned char* pat, Needle& prefix, unsigned& at);

// The same by the table alone, for any pattern.
Outcome search_by_table(Text& x, const unsigned char* pat, unsigned& at);

}  // namespace pattern_internal
