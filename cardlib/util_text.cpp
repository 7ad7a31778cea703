// The text as a call of the matcher knows it, and the search for plain text in it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>  // memchr, memcmp, memcpy

#include "cardlib/util_matcher_private.h"

namespace pattern_internal {

// Makes the characters before `want` known where the text has them, reading in pieces that
// grow (so a short text or an early hit costs little) and never past the limit. False when
// the text ends before `want`, or `want` is past the limit.
bool know_up_to(Text& x, unsigned want) {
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

// The text's length, at most limit + 1.
unsigned text_length(Text& x) {
  if (x.length == unknown && know_up_to(x, limit))  // no NUL before the limit
    x.length = x.chars[limit] == 0 ? limit : limit + 1;
  return x.length;
}

// First position from `from` on, before the text's end and before the limit, that holds c
// (not NUL); unknown when there is none.
unsigned find_byte(Text& x, unsigned from, unsigned char c) {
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
// Eight characters at a time, from the end, where the range is long.
unsigned find_last_byte(const unsigned char* t, unsigned from, unsigned to, unsigned char c) {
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

namespace {

// The start and period of the maximal suffix of b[0, m), in the order of the bytes or in its
// reverse: one half of a critical factorization.
void maximal_suffix(const unsigned char* b, int m, bool reverse, int& start, int& period) {
  int s = -1, j = 0, k = 1, p = 1;
  while (j + k < m) {
    const unsigned a = b[j + k], c = b[s + k];
    if (reverse ? a > c : a < c) {  // the suffix is smaller: the period is all of it so far
      j += k;
      k = 1;
      p = j - s;
    } else if (a == c) {  // on through a repetition of the period
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {  // the suffix is larger: start over from here
      s = j++;
      k = p = 1;
    }
  }
  start = s;
  period = p;
}

// Sets up the two-way search: of the two maximal suffixes, the later one splits the needle
// where the local period is the needle's period.
void factorize(Needle& n) {
  const int m = static_cast<int>(n.length);
  int start, period, start_reverse, period_reverse;
  maximal_suffix(n.bytes, m, false, start, period);
  maximal_suffix(n.bytes, m, true, start_reverse, period_reverse);
  if (start_reverse > start) {
    start = start_reverse;
    period = period_reverse;
  }
  n.split = static_cast<unsigned>(start + 1);
  n.periodic = n.split + static_cast<unsigned>(period) <= n.length &&
               std::memcmp(n.bytes, n.bytes + period, n.split) == 0;
  n.shift = n.periodic ? static_cast<unsigned>(period)
                       : std::max(n.split, n.length - n.split) + 1;
  n.two_way = true;
}

// Prepares the search for the m bytes at b.
void aim(Needle& n, const unsigned char* b, unsigned m) {
  unsigned key = 0, rank = m > 0 ? commonness[b[0]] : 0;
  for (unsigned i = 1; i < m; ++i)
    if (commonness[b[i]] <= rank) {
      key = i;
      rank = commonness[b[i]];
    }
  n.bytes = b;
  n.length = m;
  n.key = key;
}

// The place of the byte that the needle repeats least, the least common of those in text: a
// second choice of key, for texts made like the needle (a periodic needle with one byte that
// breaks the period, such as abcabcabd, has its candidates everywhere by its commonest key).
unsigned least_repeated(const Needle& n) {
  std::uint16_t count[256] = {};
  for (unsigned i = 0; i < n.length; ++i) ++count[n.bytes[i]];
  unsigned key = n.key;
  for (unsigned i = 0; i < n.length; ++i) {
    const unsigned c = n.bytes[i], k = n.bytes[key];
    if (count[c] < count[k] || (count[c] == count[k] && commonness[c] <= commonness[k])) key = i;
  }
  return key;
}

// True when the m bytes at a and b are the same; short ones without a call.
bool same(const unsigned char* a, const unsigned char* b, unsigned m) {
  if (m > 16) return std::memcmp(a, b, m) == 0;
  for (unsigned i = 0; i < m; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The candidates' way from j on: the next place where the key byte sits at its place and the
// whole needle follows; unknown when there is none, or `j` itself with n.two_way set when the
// two-way search is to take over from there.
unsigned find_by_key(Needle& n, Text& x, unsigned j) {
  const unsigned m = n.length;
  const unsigned char* t = x.chars;
  for (;;) {
    const unsigned key = n.key, hit = find_byte(x, j + key, n.bytes[key]);
    if (hit == unknown) return unknown;
    n.covered += hit - key - j + 1;
    j = hit - key;
    if (j + m > x.known && !know_up_to(x, j + m)) return unknown;
    if (same(n.bytes, t + j, m)) return j;
    n.spent += 16 + m / 8;  // what a call and a comparison that stops early cost at most
    ++j;
    if (n.spent > 2 * n.covered + 256) {
      if (!n.rekeyed) {  // once: another key, and a new count
        n.rekeyed = true;
        n.key = least_repeated(n);
        n.spent = n.covered = 0;
        continue;
      }
      factorize(n);
      return j;
    }
  }
}

// The two-way search from j on, after `memory` characters at j were found to match; the next
// occurrence or unknown. Windows are tried left to right; a mismatch in the right part moves
// past it, a mismatch in the left part moves by the shift, which in a periodic needle is its
// period, with the part that then matches for certain remembered.
unsigned find_two_way(Needle& n, Text& x, unsigned j, unsigned memory) {
  const unsigned m = n.length, split = n.split;
  const unsigned char *b = n.bytes, *t = x.chars;
  while (j + m <= x.known || know_up_to(x, j + m)) {
    unsigned i = std::max(split, memory);
    while (i < m && b[i] == t[j + i]) ++i;
    if (i < m) {
      j += i - split + 1;
      memory = 0;
      continue;
    }
    unsigned left = split;  // characters of the left part still to compare, from the right
    while (left > memory && b[left - 1] == t[j + left - 1]) --left;
    if (left <= memory) {
      n.resume = j + n.shift;
      n.memory = n.periodic ? m - n.shift : 0;
      return j;
    }
    j += n.shift;
    memory = n.periodic ? m - n.shift : 0;
  }
  return unknown;
}
}  // namespace

// The first occurrence of the needle at or after `from` that ends within the text and the
// limit, or unknown.
unsigned find_next(Needle& n, Text& x, unsigned from) {
  if (n.length == 1) return find_byte(x, from, n.bytes[0]);
  if (n.length > limit) return unknown;
  if (!n.two_way) {
    const unsigned j = find_by_key(n, x, from);
    if (!n.two_way || j == unknown) return j;
    from = j;
  }
  if (n.resume != unknown && from <= n.resume) return find_two_way(n, x, n.resume, n.memory);
  return find_two_way(n, x, from, 0);
}

// Reads the plain text that pat starts with, its literal characters up to the first ?,
// repetition or the end, into n, and returns what follows it; counts its elements. Escaped
// characters are copied, so then at most 256 characters are taken; the rest, if any, is
// left to the caller like any other part of the pattern.
const unsigned char* plain_prefix(const unsigned char* pat, Needle& n, unsigned long& elements) {
  const unsigned char* start = pat;
  bool copied = false;
  unsigned m = 0;
  while (plain_rank[pat[0]] != 0xFF && pat[1] != '*' && pat[1] != '+') ++pat;  // no escapes yet
  m = static_cast<unsigned>(pat - start);
  elements += m;
  while (*pat) {
    unsigned atom, rep;
    const unsigned char* next = element(pat, atom, rep);
    if (atom == wildcard || rep) break;
    if (!copied && *pat == '\\' && pat[1] != 0) {  // the first escape: copy from here on
      if (m > sizeof n.copy) break;
      std::memcpy(n.copy, start, m);
      copied = true;
    }
    if (copied) {
      if (m == sizeof n.copy) break;
      n.copy[m] = static_cast<unsigned char>(atom);
    }
    ++m;
    ++elements;
    pat = next;
  }
  aim(n, copied ? n.copy : start, m);
  return pat;
}

}  // namespace pattern_internal
