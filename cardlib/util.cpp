// General utilities: CRC byte step, pattern matcher and search, status word, no-ops.
#include "cardlib/util.h"

#include <string.h>  // strnlen

std::uint16_t lib_status = 0;

std::uint16_t crc16_update(std::uint16_t crc, std::uint16_t data) {
  unsigned x = ((crc >> 8) ^ data) & 0xFFu;  // high byte of the CRC with the data byte
  x ^= x >> 4;                               // still 8 bits: x is at most 0xFF
  return static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
}

namespace {

// The wildcard atom, which accepts every character; no byte has this value.
constexpr int any = 0x100;

// Marks the text's end as not yet found.
constexpr unsigned unknown = ~0u;

// What one call knows about its text; positions count from text and stop at pattern_max_length.
struct Scan {
  const unsigned char* text;
  unsigned end;   // position of the text's NUL, once a wildcard run needed it
  bool too_long;  // the call had to go past the limit and gives up
};

// Reads a string as unsigned bytes, so that 0x80..0xFF compare as ordinary characters.
const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Reads the element at pat into its atom and its repetition mark ('*', '+' or 0); returns what
// follows it.
const unsigned char* element(const unsigned char* pat, int& atom, int& rep) {
  atom = any;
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

// Moves pos past its character if atom accepts it; a move past the limit gives up the call.
bool take(Scan& s, unsigned& pos, int atom) {
  int c = s.text[pos];
  if (c == 0 || (atom != any && atom != c)) return false;
  if (pos == pattern_max_length) {
    s.too_long = true;
    return false;
  }
  ++pos;
  return true;
}

// End of the run of atom that starts at pos: the text's end for the wildcard.
unsigned run_end(Scan& s, unsigned pos, int atom) {
  if (atom != any) {
    while (take(s, pos, atom)) {
    }
    return pos;
  }
  if (s.end == unknown) {  // found once per call, and never looked for past the limit
    s.end = pos + static_cast<unsigned>(strnlen(reinterpret_cast<const char*>(s.text + pos),
                                                pattern_max_length + 1 - pos));
    s.too_long = s.end > pattern_max_length;
  }
  return s.end;
}

// True when pat holds nothing but ? characters.
bool only_queries(const unsigned char* pat) {
  while (*pat == '?') ++pat;
  return *pat == 0;
}

// Matches pat at pos; returns the end position of the match, or -1 when there is none.
int match_here(Scan& s, unsigned pos, const unsigned char* pat) {
  while (*pat) {
    int atom, rep;
    const unsigned char* rest = element(pat, atom, rep);
    if (!rep) {
      if (take(s, pos, atom)) {
        pat = rest;
        continue;
      }
      // A ? at the end of the text matches nothing if only ? characters follow.
      if (atom == any && s.text[pos] == 0 && only_queries(pat)) return static_cast<int>(pos);
      return -1;
    }
    if (rep == '+' && !take(s, pos, atom))  // the mandatory occurrence
      return -1;
    unsigned end = run_end(s, pos, atom);
    if (s.too_long) return -1;
    // Longest run first; each longer run is a choice to come back from.
    for (unsigned k = end; k > pos; --k) {
      int r = match_here(s, k, rest);
      if (r >= 0 || s.too_long) return r;
    }
    pat = rest;  // the shortest run is the last choice: go on with it here
  }
  return static_cast<int>(pos);
}

}  // namespace

std::uint16_t pattern_match(const char* text, const char* pattern) {
  Scan s{bytes(text), unknown, false};
  int end = match_here(s, 0, bytes(pattern));
  return end > 0 ? static_cast<std::uint16_t>(end) : 0;
}

std::uint16_t pattern_search(const char* text, const char* pattern, const char** position) {
  Scan s{bytes(text), unknown, false};  // the text's end is shared by all start positions
  const unsigned char* pat = bytes(pattern);
  for (unsigned p = 0;;) {
    int end = match_here(s, p, pat);
    if (end > static_cast<int>(p)) {
      if (position) *position = text + p;
      return static_cast<std::uint16_t>(end - static_cast<int>(p));
    }
    if (s.too_long || !take(s, p, any))  // stop at the NUL, or at the limit
      break;
  }
  if (position) *position = nullptr;
  return 0;
}

std::uint16_t status_take() {
  std::uint16_t value = lib_status;
  lib_status = 0;
  return value;
}

std::uint16_t status_query() { return status_take(); }

std::uint16_t noop_1() { return 0; }
void noop_2() {}
std::uint16_t noop_3() { return 0; }
void noop_4() {}
void noop_5() {}
void noop_6() {}
std::uint16_t noop_7() { return 0; }
