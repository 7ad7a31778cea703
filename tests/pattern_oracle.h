// The reference for the wildcard matcher: the library's earlier matcher, which follows the
// matching order literally. Each repetition recurses once per run length it tries, longest
// first, and nothing is remembered of failed attempts, so its time can grow with the product
// of the run lengths and its stack with the number of repetitions. That makes its results the
// definition of the right ones, and makes it usable only under a step budget: with
// `Limited`, a call that would take more than its budget of steps, or nest deeper than
// `oracle_max_depth` repetitions, stops and says so instead of answering.
//
// Header only, so that the tests, the fuzz target and the benchmarks share one copy.
#pragma once

#include <string.h>  // strnlen

#include <cstdint>

#include "cardlib/util.h"

namespace oracle {

inline constexpr unsigned max_depth = 20000;

struct Outcome {
  bool finished;          // false: out of budget, no answer
  std::uint16_t length;   // the result, when finished
  const char* position;   // for the search: where the match starts, or null
};

namespace detail {

constexpr int any = 0x100;          // the wildcard atom
constexpr unsigned unknown = ~0u;   // the text's end not yet found

template <bool Limited>
struct Scan {
  const unsigned char* text;
  unsigned end;     // position of the text's NUL, once a wildcard run needed it
  bool too_long;    // the call had to go past the limit and gives up
  bool stopped;     // out of budget (Limited only)
  long steps_left;
  unsigned depth;   // repetitions nested (Limited only)
};

inline const unsigned char* element(const unsigned char* pat, int& atom, int& rep) {
  atom = any;
  if (*pat == '*' || *pat == '+') {
    rep = *pat;
    return pat + 1;
  }
  if (*pat == '\\' && pat[1] != 0)
    atom = *++pat;
  else if (*pat != '?')
    atom = *pat;
  ++pat;
  rep = (*pat == '*' || *pat == '+') ? *pat++ : 0;
  return pat;
}

// One step of work; false when the budget is spent, which then ends the call like too_long.
template <bool Limited>
bool spend(Scan<Limited>& s) {
  if constexpr (Limited) {
    if (--s.steps_left < 0) {
      s.stopped = s.too_long = true;
      return false;
    }
  }
  return true;
}

template <bool Limited>
bool take(Scan<Limited>& s, unsigned& pos, int atom) {
  if (!spend(s)) return false;
  int c = s.text[pos];
  if (c == 0 || (atom != any && atom != c)) return false;
  if (pos == pattern_max_length) {
    s.too_long = true;
    return false;
  }
  ++pos;
  return true;
}

template <bool Limited>
unsigned run_end(Scan<Limited>& s, unsigned pos, int atom) {
  if (atom != any) {
    while (take(s, pos, atom)) {
    }
    return pos;
  }
  if (s.end == unknown) {
    s.end = pos + static_cast<unsigned>(strnlen(reinterpret_cast<const char*>(s.text + pos),
                                                pattern_max_length + 1 - pos));
    if (s.end > pattern_max_length) s.too_long = true;
  }
  return s.end;
}

inline bool only_queries(const unsigned char* pat) {
  while (*pat == '?') ++pat;
  return *pat == 0;
}

template <bool Limited>
int match_here(Scan<Limited>& s, unsigned pos, const unsigned char* pat) {
  while (*pat) {
    int atom, rep;
    const unsigned char* rest = element(pat, atom, rep);
    if (!rep) {
      if (take(s, pos, atom)) {
        pat = rest;
        continue;
      }
      if (s.too_long) return -1;
      if (atom == any && s.text[pos] == 0 && only_queries(pat)) return static_cast<int>(pos);
      return -1;
    }
    if (rep == '+' && !take(s, pos, atom)) return -1;
    unsigned end = run_end(s, pos, atom);
    if (s.too_long) return -1;
    if constexpr (Limited) {
      if (s.depth >= max_depth) {
        s.stopped = s.too_long = true;
        return -1;
      }
      ++s.depth;
    }
    for (unsigned k = end; k > pos; --k) {
      int r = match_here(s, k, rest);
      if (r >= 0 || s.too_long) {
        if constexpr (Limited) --s.depth;
        return r;
      }
    }
    if constexpr (Limited) --s.depth;
    pat = rest;
  }
  return static_cast<int>(pos);
}

template <bool Limited>
Scan<Limited> start(const char* text, long budget) {
  return Scan<Limited>{reinterpret_cast<const unsigned char*>(text), unknown, false, false,
                       budget, 0};
}

}  // namespace detail

// pattern_match as the earlier matcher computes it; with Limited, at most `budget` steps.
template <bool Limited = true>
Outcome match(const char* text, const char* pattern, long budget = 20'000'000) {
  auto s = detail::start<Limited>(text, budget);
  int end = detail::match_here(s, 0, reinterpret_cast<const unsigned char*>(pattern));
  if (s.stopped) return {false, 0, nullptr};
  return {true, end > 0 ? static_cast<std::uint16_t>(end) : std::uint16_t{0}, nullptr};
}

// pattern_search as the earlier matcher computes it: pattern_match at each start position in
// turn, with one budget for the whole call.
template <bool Limited = true>
Outcome search(const char* text, const char* pattern, long budget = 20'000'000) {
  auto s = detail::start<Limited>(text, budget);
  const auto* pat = reinterpret_cast<const unsigned char*>(pattern);
  for (unsigned p = 0;;) {
    int end = detail::match_here(s, p, pat);
    if (s.stopped) return {false, 0, nullptr};
    if (end > static_cast<int>(p))
      return {true, static_cast<std::uint16_t>(end - static_cast<int>(p)), text + p};
    if (s.too_long || !detail::take(s, p, detail::any)) break;
  }
  if (s.stopped) return {false, 0, nullptr};
  return {true, 0, nullptr};
}

}  // namespace oracle
