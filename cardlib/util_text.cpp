// The search for plain text: a piece of literal text found in a text, by its least common
// byte or by the two-way algorithm.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>  // memcmp

#include "cardlib/util_matcher_private.h"

namespace pattern_internal {

// ---- the one pass over whole blocks

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

// 16 characters, read as one: the vector type may alias any other, so reading a text through
// it is defined, and it is 16-byte aligned.
typedef unsigned char Block __attribute__((vector_size(16), may_alias));
typedef char Lanes __attribute__((vector_size(16)));

// The text is read in aligned pieces of 16 and 64 bytes, from the one that holds t + from to
// the one that holds the answer (or t + stop). An aligned piece never crosses a page, and each
// one read holds a character of the text up to its NUL (or the character at stop), so every
// read is of mapped memory, even where the piece goes on past the NUL or starts before
// t + from: this is how the C library's own string functions read. The characters outside the
// text never count: their places are masked off, or lie past the answer.
//
// AddressSanitizer would report those reads past the end of the text's object, so this
// function is exempt from it (and, besides it, only block_stops below, which reads alike); the
// reads are plain loads in its own body, through no helper that could be instrumented, also in
// a build without optimisation. For valgrind's check the same reads are listed in
// tests/util_valgrind.supp. Kept out of line so that the exemption covers exactly this.
[[gnu::noinline]] __attribute__((no_sanitize_address)) unsigned scan_blocks(
    const unsigned char* t, unsigned from, unsigned stop, unsigned char c, bool run) {
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(t);
  const std::uintptr_t first = base + from, last = base + stop;
  const Block key = Block{} + c, zero = Block{};
  // 16 characters at a time up to a 64-byte boundary (a short text or a near answer takes
  // one or two), then 64 at a time. `hits` masks off the places before t + from.
  std::uintptr_t at = first & ~std::uintptr_t{15};
  unsigned hits = ~0u << (first - at);
  for (;;) {
    const Block v = *reinterpret_cast<const Block*>(at);
    const Lanes e = run ? (Lanes)(v != key) : (Lanes)((v == key) | (v == zero));
    const unsigned found = static_cast<unsigned>(__builtin_ia32_pmovmskb128(e)) & hits;
    if (found != 0) {
      const std::uintptr_t p = at + static_cast<unsigned>(__builtin_ctz(found));
      return p <= last ? static_cast<unsigned>(p - base) : stop + 1;
    }
    at += 16;
    if (at > last) return stop + 1;
    hits = ~0u;
    if ((at & 63) == 0) break;
  }
  for (;;) {
    const Block* b = reinterpret_cast<const Block*>(at);
    const Block v0 = b[0], v1 = b[1], v2 = b[2], v3 = b[3];
    Lanes e0, e1, e2, e3;
    if (run) {
      e0 = (Lanes)(v0 != key), e1 = (Lanes)(v1 != key), e2 = (Lanes)(v2 != key),
      e3 = (Lanes)(v3 != key);
    } else {
      e0 = (Lanes)((v0 == key) | (v0 == zero)), e1 = (Lanes)((v1 == key) | (v1 == zero));
      e2 = (Lanes)((v2 == key) | (v2 == zero)), e3 = (Lanes)((v3 == key) | (v3 == zero));
    }
    if (__builtin_ia32_pmovmskb128(e0 | e1 | e2 | e3) != 0) {
      const std::uint64_t found =
          static_cast<std::uint64_t>(static_cast<unsigned>(__builtin_ia32_pmovmskb128(e0))) |
          static_cast<std::uint64_t>(static_cast<unsigned>(__builtin_ia32_pmovmskb128(e1))) << 16 |
          static_cast<std::uint64_t>(static_cast<unsigned>(__builtin_ia32_pmovmskb128(e2))) << 32 |
          static_cast<std::uint64_t>(static_cast<unsigned>(__builtin_ia32_pmovmskb128(e3))) << 48;
      const std::uintptr_t p = at + static_cast<unsigned>(__builtin_ctzll(found));
      return p <= last ? static_cast<unsigned>(p - base) : stop + 1;
    }
    at += 64;
    if (at > last) return stop + 1;
  }
}

// The places i of t's aligned block of 16, from t on, and of the block after it when the
// first holds no NUL, at which t[i] is c or the NUL: bit i for t + i, in the low 32 bits; the
// number of places looked at (17 to 32) in the high ones. Bits past the first NUL's mean
// nothing. The first block holds t itself, and the second is read only when the
// first holds no NUL, so that each holds a character of the text: the same rules for its
// reads, the same exemption and the same listing for valgrind as scan_blocks.
[[gnu::noinline]] __attribute__((no_sanitize_address)) std::uint64_t block_stops(
    const unsigned char* t, unsigned char c) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(t) & ~std::uintptr_t{15};
  const unsigned skip = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(t) & 15);
  const Block key = Block{} + c, zero = Block{};
  const Block v = *reinterpret_cast<const Block*>(at);
  const unsigned nuls = static_cast<unsigned>(__builtin_ia32_pmovmskb128((Lanes)(v == zero)));
  const unsigned stops =
      (nuls | static_cast<unsigned>(__builtin_ia32_pmovmskb128((Lanes)(v == key)))) >> skip;
  const std::uint64_t span = std::uint64_t{32 - skip} << 32;
  if ((nuls >> skip) != 0) return span | stops;
  const Block w = *reinterpret_cast<const Block*>(at + 16);
  const unsigned next = static_cast<unsigned>(
      __builtin_ia32_pmovmskb128((Lanes)((w == key) | (w == zero))));
  return span | stops | next << (16 - skip);
}

#else

std::uint64_t block_stops(const unsigned char* t, unsigned char c) {
  unsigned stops = 0;
  for (unsigned i = 0; i < 32; ++i) {
    if (t[i] == c || t[i] == 0) stops |= 1u << i;
    if (t[i] == 0) break;
  }
  return std::uint64_t{32} << 32 | stops;
}

unsigned scan_blocks(const unsigned char* t, unsigned from, unsigned stop, unsigned char c,
                     bool run) {
  for (unsigned p = from; p <= stop; ++p)
    if (run ? t[p] != c : (t[p] == c || t[p] == 0)) return p;
  return stop + 1;
}

#endif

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
