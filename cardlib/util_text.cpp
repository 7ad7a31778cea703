// The search for plain text: a piece of literal text found in a text, by its least common
// byte or by the two-way algorithm.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>  // memchr, memcmp, memcpy

#include "cardlib/util_matcher_private.h"

namespace pattern_internal {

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

}  // namespace pattern_internal
