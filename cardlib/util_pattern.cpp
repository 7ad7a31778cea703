// The matcher's front: pattern_match and pattern_search, the shapes of pattern that leave
// no real choice, and the choice of a way for the rest.
#include <algorithm>
#include <cstdint>
#include <cstring>  // memcpy, strspn

#include "cardlib/util.h"
#include "cardlib/util_matcher_private.h"
#include "cardlib/util_testing_private.h"

using namespace pattern_internal;

// For the tests: sends every match and search straight to the table.
bool pattern_table_only = false;

namespace {

// ---- the plain text a pattern starts with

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

// ---- shapes with no real choice

// Matches the single atoms of pat from pos on, as far as the pattern's end or its first
// repetition. Returns the attempt's outcome, or open with pos and pat moved to that
// repetition. Counts the elements taken.
[[gnu::always_inline]] inline Outcome straight(const unsigned char* t, unsigned& pos,
                                              const unsigned char*& pat,
                                              unsigned long& elements) {
  for (;; ++elements) {
    if (*pat == 0) return matched(pos);
    if (plain_rank[*pat] != 0xFF && pat[1] != '*' && pat[1] != '+') {  // a plain character
      if (t[pos] != *pat) return failure;
      if (pos == limit) return too_long;
      ++pos;
      ++pat;
      continue;
    }
    unsigned atom, rep;
    const unsigned char* rest = element(pat, atom, rep);
    if (rep) return open;
    const unsigned c = t[pos];
    if (accepts(atom, c)) {
      if (pos == limit) return too_long;
      ++pos;
      pat = rest;
      continue;
    }
    if (c != 0 || atom != wildcard) return failure;
    // A ? at the end of the text matches nothing when only ? characters follow it.
    const std::size_t queries = std::strspn(reinterpret_cast<const char*>(pat), "?");
    if (pat[queries] != 0) return failure;
    elements += queries;
    return matched(pos);
  }
}

// True when pat from here holds no repetition; counts its elements.
bool no_repetitions(const unsigned char* pat, unsigned long& elements) {
  while (*pat) {
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    if (rep) return false;
    ++elements;
  }
  return true;
}

// Lone runs between single atoms, as in *.txt or log-?*-?*.txt: a group is a lone * or + and
// the single atoms after it, up to the next lone run or the pattern's end.
//
// Each run takes the longest choice with which the rest can match, and whether the rest can
// match after a given end only gets harder as that end moves right. So the last group goes at
// the last place where it matches, each group before it at the last place where it fits and
// leaves its run's least room before the next one, and the first run ends where the first
// group begins. Each group is looked for once, from the right, by a literal of it.
struct Group {
  const unsigned char* pat;  // its first atom
  unsigned atoms;
  unsigned fixed;            // the atoms that must fit: for the last group, those before the
                             // closing ? characters, which may also meet the text's end
  unsigned least;            // characters its run takes at least: 0 for *, 1 for +
  unsigned low;              // the lowest position at which it may begin
  unsigned key;              // the place of its least common literal, or unknown
  unsigned char key_byte;
  bool raw;                  // no escapes: its characters are its atoms
};

constexpr unsigned most_groups = 16;

// Reads the pattern from pat, a lone run, into groups, each starting at the lowest position
// it may; false when the pattern has another shape (a repetition of an atom, or more than
// most_groups lone runs). Counts the elements.
bool read_groups(const unsigned char* pat, unsigned pos, Group* groups, unsigned& count,
                 unsigned long& elements) {
  count = 0;
  unsigned low = pos, closing = 0;
  unsigned long read = 0;
  while (*pat) {
    // The lone run: * or +, or ? with * or + after it.
    const unsigned char* mark = *pat == '?' ? pat + 1 : pat;
    if ((*mark != '*' && *mark != '+') || count == most_groups) return false;
    const unsigned least = *mark == '+' ? 1 : 0;
    unsigned atoms = 0, key = unknown, key_rank = 0x100;
    unsigned char key_byte = 0;
    bool raw = true;
    closing = 0;
    // Its single atoms, up to the next lone run.
    for (pat = mark + 1; *pat != 0 && *pat != '*' && *pat != '+'; ++atoms) {
      unsigned atom = *pat == '?' ? wildcard : *pat, width = 1;
      if (*pat == '\\' && pat[1] != 0) {
        atom = pat[1];
        width = 2;
        raw = false;
      }
      if (pat[width] == '*' || pat[width] == '+') {
        if (atom != wildcard) return false;  // a repetition of a literal
        break;                               // ?* or ?+, the next lone run
      }
      closing = *pat == '?' ? closing + 1 : 0;
      if (atom != wildcard && commonness[atom] <= key_rank) {
        key_rank = commonness[atom];
        key = atoms;
        key_byte = static_cast<unsigned char>(atom);
      }
      pat += width;
    }
    groups[count++] = Group{mark + 1, atoms, atoms, least, low + least, key, key_byte, raw};
    low += least + atoms;
    read += 1 + atoms;
  }
  groups[count - 1].fixed -= closing;
  elements += read;
  return true;
}

// True when the fixed atoms of g accept the text at q, which has them all.
bool fits(const Group& g, const unsigned char* t, unsigned q) {
  if (g.raw) {  // the pattern's characters are the atoms
    for (unsigned i = 0; i < g.fixed; ++i)
      if (g.pat[i] != '?' && g.pat[i] != t[q + i]) return false;
    return true;
  }
  const unsigned char* pat = g.pat;
  for (unsigned i = 0; i < g.fixed; ++i) {
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    if (atom != wildcard && atom != t[q + i]) return false;
  }
  return true;
}

// The last start in [g.low, high] at which g fits; unknown when there is none.
unsigned last_fit(const Group& g, const unsigned char* t, unsigned high) {
  if (high == unknown || high < g.low) return unknown;
  if (g.key == unknown) return high;  // wildcards only
  if (t[high + g.key] == g.key_byte && fits(g, t, high)) return high;  // as far right as can be
  for (unsigned below = high + g.key;;) {
    const unsigned hit = find_last_byte(t, g.low + g.key, below, g.key_byte);
    if (hit == unknown) return unknown;
    if (fits(g, t, hit - g.key)) return hit - g.key;
    below = hit;
  }
}

// A pattern from pos on made of lone runs and single atoms (pat starts with a lone run): the
// outcome of the attempt, or open when the pattern has another shape. Counts the elements.
Outcome match_groups(Text& x, unsigned pos, const unsigned char* pat, unsigned long& elements) {
  Group groups[most_groups];
  unsigned count;
  unsigned long more = 0;
  if (!read_groups(pat, pos, groups, count, more)) return open;
  elements += more;
  const unsigned char* t = x.chars;
  if (groups[0].least) {  // a lone + first: its mandatory character
    if (t[pos] == 0) return failure;
    if (pos == limit) return too_long;
  }
  const unsigned n = text_length(x);
  if (n > limit) return too_long;  // the first run is tried on all the rest of the text
  const Group& last = groups[count - 1];
  unsigned start = last_fit(last, t, n >= last.fixed ? n - last.fixed : unknown);
  if (start == unknown) return failure;
  const unsigned end = std::min(start + last.atoms, n);  // the closing ? meet the text's end
  for (unsigned i = count - 1; i-- > 0;) {
    const unsigned room = groups[i].atoms + groups[i + 1].least;
    start = last_fit(groups[i], t, start >= room ? start - room : unknown);
    if (start == unknown) return failure;
  }
  return matched(end);
}

// ---- searches

// A pattern without repetitions, tried at every start in turn, or, when it starts with plain
// text, where that text occurs, the rest right after it. Every attempt's cost is bounded by
// the pattern's elements.
Outcome search_straight(Text& x, const unsigned char* pat, Needle& prefix,
                        const unsigned char* rest, unsigned& at) {
  const unsigned char* t = x.chars;
  for (unsigned p = 0;; ++p) {
    unsigned pos = p;
    const unsigned char* q = pat;
    if (prefix.length > 0) {
      if ((p = find_next(prefix, x, p)) == unknown) return failure;
      pos = p + prefix.length;
      q = rest;
    }
    unsigned long elements = 0;
    const Outcome r = straight(t, pos, q, elements);
    if (r.verdict == Verdict::too_long) return too_long;
    if (r.verdict == Verdict::matched && r.end > p) {
      at = p;
      return r;
    }
    if (t[p] == 0 || p == limit) return failure;
  }
}

// pattern_search for one character c in text, whose first 16 characters are not c nor NUL.
// It gives the call's result and position itself, so that its caller needs nothing after it.
[[gnu::noinline]] std::uint16_t search_after_16(const char* text, unsigned char c,
                                                const char** position) {
  Text x{bytes(text), 16};
  const unsigned at = find_byte(x, 16, c);
  if (at == unknown) return 0;
  if (position) *position = text + at;
  return 1;
}

// The search for any other pattern: the leftmost start `at` with a non-empty match, and the
// match's outcome.
[[gnu::always_inline]] inline Outcome search(Text& x, const unsigned char* pat, unsigned& at) {
  if (pattern_table_only) return search_by_table(x, pat, at);
  unsigned atom, rep;
  element(pat, atom, rep);
  if (atom == wildcard && rep) {
    // A lone * or + first: the attempts at later starts are among those at the first, so the
    // search is the match at the first character.
    const std::uint16_t length = pattern_match(reinterpret_cast<const char*>(x.chars),
                                               reinterpret_cast<const char*>(pat));
    return length > 0 ? matched(length) : failure;
  }
  Needle prefix;
  unsigned long elements = 0;
  const unsigned char* rest = plain_prefix(pat, prefix, elements);
  if (!no_repetitions(rest, elements))
    return search_by_cells(x, pat, prefix, at);
  if (elements > pattern_max_elements) return failure;
  return search_straight(x, pat, prefix, rest, at);
}

// A search's result: the length of the leftmost non-empty match within the limit (0 if
// none) and its start.
struct Found {
  unsigned length, at;
};

// The search for plain text from candidate start j on, where the first candidates failed
// (`failed` of them): the characters before j + key are not NUL. The failures count as the
// candidates' way counts its own, so that a text made like the needle is handed to the
// second key or the two-way search as soon as it would have been without them.
[[gnu::noinline]] Found search_plain_from(const unsigned char* t, const unsigned char* pat,
                                          unsigned m, unsigned key, unsigned j,
                                          unsigned failed) {
  Text x{t, j + key};
  Needle plain;
  plain.bytes = pat;
  plain.length = m;
  plain.key = key;
  plain.spent = failed * (16 + m / 8);
  plain.covered = j;
  const unsigned at = find_next(plain, x, j);
  return at == unknown ? Found{0, 0} : Found{m, at};
}

// Plain text of m characters (at least 2, no escapes), from candidate start j on, where
// `failed` candidates failed before it: the characters before j are not NUL. The next
// candidates, places of its least common byte, are tried here with one pass over the text and
// one comparison each, two of them; then the search for plain text takes over where they left
// off, and stays linear on any text. That takeover is a call of its own, so that this one
// needs few registers and little stack.
[[gnu::noinline]] Found search_plain(const unsigned char* t, const unsigned char* pat,
                                     unsigned m, unsigned j, unsigned failed) {
  constexpr Found none{0, 0};
  if (m > limit) return none;
  unsigned key = 0, rank = 0xFF;  // the place of its least common byte
  for (unsigned i = 0; i < m; ++i)
    if (plain_rank[pat[i]] <= rank) {
      rank = plain_rank[pat[i]];
      key = i;
    }
  for (unsigned i = j; i < j + key; ++i)
    if (t[i] == 0) return none;  // the text ends before the next place of the key
  const unsigned char c = pat[key];
  for (unsigned tries = 0; tries < 2; ++tries, ++failed) {
    if (j + m > limit) return none;  // no occurrence ends within the limit from here on
    const unsigned from = j + key, stop = std::min(from + 255, limit);
    const unsigned p = scan_blocks(t, from, stop, c, false);
    if (p > stop) {
      if (stop == limit) return none;
      j = stop + 1 - key;
      break;
    }
    if (t[p] == 0) return none;
    j = p - key;
    if (j + m > limit) return none;
    // In order, so that the first character that differs (at the latest the NUL, which the
    // plain text does not hold) ends the reading.
    const unsigned char* at = t + j;
    std::size_t i = 0;
    while (at[i] == pat[i])
      if (++i == m) return {m, j};
    if (at[i] == 0) return none;
    ++j;
  }
  return search_plain_from(t, pat, m, key, j, failed);
}

// The search for a pattern that is not plain text.
[[gnu::noinline]] Found search_other(const unsigned char* t, const unsigned char* pat) {
  Text x{t};
  unsigned at = 0;
  const Outcome r = search(x, pat, at);
  return {r.verdict == Verdict::matched && r.end <= limit ? r.end - at : 0, at};
}

// pattern_search for any pattern but one character. It gives the call's result and position
// itself, so that its caller needs nothing after it.
[[gnu::noinline]] std::uint16_t search_any(const char* text, const unsigned char* pat,
                                           const char** position) {
  const unsigned char* t = bytes(text);
  Found found{0, 0};
  if (*pat == 0) return 0;
  const unsigned char* end = pat;
  if (!pattern_table_only) {
    // Plain text without escapes, the common case: its length, and no other setup.
    while (plain_rank[*end] != 0xFF) ++end;
  }
  const unsigned m = static_cast<unsigned>(end - pat);
  if (*end != 0) {
    found = search_other(t, pat);
  } else if (m <= 256) {
    // The first candidates, places of its first byte among the text's first characters,
    // each tried by one comparison: all a short line needs. At most two, so that a text
    // made like the plain text soon goes the ways that stay linear on it. (A match that
    // starts among the first 32 characters and is at most 256 long ends well within the
    // limit, so these need no check of it.)
    const std::uint64_t looked = block_stops(t, pat[0]);
    unsigned failed = 0, j = static_cast<unsigned>(looked >> 32);
    for (unsigned stops = static_cast<unsigned>(looked); stops != 0; stops &= stops - 1) {
      const unsigned p = static_cast<unsigned>(__builtin_ctz(stops));
      const unsigned char *at = t + p, *q = pat + 1;  // the first character is the same
      if (*at++ == 0) return 0;
      while (*q != 0 && *at == *q) ++at, ++q;
      if (*q == 0) {
        if (position) *position = text + p;
        return static_cast<std::uint16_t>(m);
      }
      if (*at == 0) return 0;
      if (++failed == 2) {
        j = p + 1;
        break;
      }
    }
    found = search_plain(t, pat, m, j, failed);
  } else {
    found = search_plain(t, pat, m, 0, 0);
  }
  if (found.length == 0) return 0;
  if (position) *position = text + found.at;
  return static_cast<std::uint16_t>(found.length);
}

}  // namespace

std::uint16_t pattern_match(const char* text, const char* pattern) {
  Text x{bytes(text)};
  const unsigned char* pat = bytes(pattern);
  unsigned pos = 0;
  unsigned long elements = 0;
  Outcome r = straight(x.chars, pos, pat, elements);  // single atoms leave no choice
  if (r.verdict == Verdict::open && !pattern_table_only) r = match_groups(x, pos, pat, elements);
  if (r.verdict == Verdict::open) return match_rest(x, pos, pat, elements);
  return r.verdict == Verdict::matched && r.end > 0 && r.end <= limit &&
                 elements <= pattern_max_elements
             ? static_cast<std::uint16_t>(r.end)
             : 0;
}

std::uint16_t pattern_search(const char* text, const char* pattern, const char** position) {
  if (position) *position = nullptr;
  const unsigned char *t = bytes(text), *pat = bytes(pattern);
  if (plain_rank[pat[0]] != 0xFF && pat[1] == 0 && !pattern_table_only) {
    // One character, the commonest search: looked for directly, the first ones without a call.
    const unsigned char c = pat[0];
    for (unsigned at = 0; at < 16; ++at) {
      if (t[at] == c) {
        if (position) *position = text + at;
        return 1;
      }
      if (t[at] == 0) return 0;
    }
    return search_after_16(text, c, position);
  }
  return search_any(text, pat, position);
}
