// General utilities: CRC byte and block steps, pattern matcher and search, status word, no-ops.
#include "cardlib/util.h"

#include <alloca.h>
#include <string.h>  // memchr, memrchr, strnlen

#include <array>

std::uint16_t lib_status = 0;

// Not part of the interface: when set, the matcher goes straight to its table, without the
// backtracking search or the test for missing literals, so that tests can hold both ways of
// computing a result against the same reference. Declared by the tests themselves.
bool pattern_table_only = false;

// ---------------------------------------------------------------- CRC

namespace {

// The byte step, usable at compile time to build the tables.
constexpr std::uint16_t crc_step(unsigned crc, unsigned data) {
  unsigned x = ((crc >> 8) ^ data) & 0xFFu;  // high byte of the CRC with the data byte
  x ^= x >> 4;                               // still 8 bits: x is at most 0xFF
  return static_cast<std::uint16_t>((crc << 8) ^ (x << 12) ^ (x << 5) ^ x);
}

using CrcTable = std::array<std::uint16_t, 256>;

// crc_tables[i][x]: the CRC, from 0, of the byte x followed by i zero bytes. The CRC is linear,
// so the CRC of 16 bytes from 0 is the exclusive-or of one entry per byte; a running value
// enters by its two bytes being folded into the first two.
constexpr std::array<CrcTable, 16> make_crc_tables() {
  std::array<CrcTable, 16> tables{};
  for (unsigned x = 0; x < 256; ++x) tables[0][x] = crc_step(0, x);
  for (unsigned i = 1; i < 16; ++i)
    for (unsigned x = 0; x < 256; ++x) tables[i][x] = crc_step(tables[i - 1][x], 0);
  return tables;
}

constexpr std::array<CrcTable, 16> crc_tables = make_crc_tables();

}  // namespace

std::uint16_t crc16_update(std::uint16_t crc, std::uint16_t data) { return crc_step(crc, data); }

std::uint16_t crc16_block(std::uint16_t crc, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  const auto& t = crc_tables;
  unsigned c = crc;
  for (; length >= 16; length -= 16, p += 16)
    c = t[15][p[0] ^ (c >> 8)] ^ t[14][p[1] ^ (c & 0xFFu)] ^ t[13][p[2]] ^ t[12][p[3]] ^
        t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
        t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
  for (; length > 0; --length) c = ((c << 8) & 0xFFFFu) ^ t[0][(c >> 8) ^ *p++];
  return static_cast<std::uint16_t>(c);
}

// ---------------------------------------------------------------- pattern matcher
//
// The result is defined by a backtracking order: each repetition tries its longest run first
// and gives back one character at a time, and the first run length with which the rest of the
// pattern matches wins. Followed literally that costs time exponential in the number of
// repetitions. Here it is computed in the same order where that is cheap, and otherwise by a
// table, always with the same result:
//
// - Shapes with no real choice go straight on the pattern text: single atoms (a?c), a lone *
//   or + followed by single atoms only (*.txt: one attempt of the rest per end of the run),
//   and searches for patterns without repetitions (one attempt per start). Each is bounded by
//   (text length) x (elements) as it stands.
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
// run over a text past the limit, give the outcome `too_long`, which ends the call as soon as
// it is the outcome of an attempt made before a success. In the table it is simply the value
// of an attempt, as if a match ended past the limit, and it travels like any other end.

namespace {

constexpr unsigned limit = pattern_max_length;  // no match may take in the character here

// Outcomes of an attempt besides its end position (0 .. limit).
constexpr unsigned too_long = limit + 1;  // it had to look past the limit: the call gives 0
constexpr unsigned failed = 0xFFFF;
constexpr unsigned over_budget = 0x10000;  // only from the backtracking search

constexpr unsigned unknown = ~0u;  // a text length not yet found

// A cell: an atom, and whether it is a run (zero or more of it). A + repetition is two cells,
// the atom once and then a run of it, which is the same thing in the same order.
constexpr unsigned wildcard = 0x100;  // the atom of ? and of a lone * or +
constexpr unsigned run_flag = 0x200;
constexpr unsigned atom_mask = 0x1FF;

struct Cell {
  std::uint16_t code;  // atom (a byte, or wildcard), plus run_flag
  std::uint16_t slot;  // the backtracking search's entry position; the table's value
};

// One call: the text, what is known of it, and the pattern's cells.
struct Call {
  const unsigned char* text;
  unsigned length;    // the text's length once needed, at most limit + 1; else unknown
  Cell* cells;
  unsigned count;     // cells
  unsigned queries;   // first cell of the ? cells that end the pattern (count if none)
  unsigned runs;      // run cells
  unsigned long steps;
  unsigned long budget;
  unsigned seen;      // furthest text position the backtracking search has reached
};

// Reads a string as unsigned bytes, so that 0x80..0xFF compare as ordinary characters.
const unsigned char* bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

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

bool accepts(unsigned atom, unsigned c) { return c != 0 && (atom == c || atom == wildcard); }

// The text's length, found once per call and never looked for past the limit.
unsigned text_length(Call& x) {
  if (x.length == unknown)
    x.length = static_cast<unsigned>(strnlen(reinterpret_cast<const char*>(x.text), limit + 1));
  return x.length;
}

// First position from `from` on, before the text's end and before the limit, that holds c;
// unknown when there is none. `length` is the text's length or unknown, and is filled in when
// found; without it the text is read in growing pieces, no further than needed.
unsigned find_byte(const unsigned char* t, unsigned& length, unsigned from, unsigned char c) {
  if (length != unknown) {
    unsigned end = length < limit ? length : limit;
    if (from >= end) return unknown;
    const void* hit = memchr(t + from, c, end - from);
    return hit ? static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t) : unknown;
  }
  for (unsigned stop = from + 16 < limit ? from + 16 : limit; from < stop; ++from) {
    if (t[from] == c) return from;  // short texts and near hits: no call at all
    if (t[from] == 0) {
      length = from;
      return unknown;
    }
  }
  for (unsigned piece = 64; from < limit; piece = piece < 16384 ? piece * 4 : piece) {
    unsigned want = limit - from < piece ? limit - from : piece;
    unsigned got = static_cast<unsigned>(strnlen(reinterpret_cast<const char*>(t + from), want));
    if (const void* hit = memchr(t + from, c, got))
      return static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t);
    if (got < want) {
      length = from + got;
      return unknown;
    }
    from += got;
  }
  return unknown;
}

// The literal that cell j must take in, or unknown when it is not a single literal.
unsigned literal_at(const Call& x, unsigned j) {
  if (j >= x.count) return unknown;
  unsigned code = x.cells[j].code;
  return (code & (run_flag | wildcard)) ? unknown : code;
}

// Cells of a short pattern go into the caller's frame; longer ones get a block of the right
// size, also on the stack.
constexpr unsigned local_cells = 32;

// Counts the elements and cells of pat, giving up past `allowed` elements; false if too many.
bool measure(const unsigned char* pat, unsigned long allowed, unsigned& cells) {
  unsigned long elements = 0;
  cells = 0;
  while (*pat) {
    if (++elements > allowed) return false;
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    cells += rep == '+' ? 2 : 1;
  }
  return true;
}

// Fills x.cells from pat, up to `room` cells; false if pat needs more (then x is unfinished).
bool build(Call& x, const unsigned char* pat, unsigned room) {
  unsigned j = 0, runs = 0, queries = 0;
  Cell* cells = x.cells;
  while (*pat) {
    unsigned atom, rep;
    pat = element(pat, atom, rep);
    if (j + (rep == '+' ? 2u : 1u) > room) return false;
    if (rep == '+') cells[j++].code = static_cast<std::uint16_t>(atom);
    cells[j++].code = static_cast<std::uint16_t>(rep ? atom | run_flag : atom);
    if (rep) ++runs;
    if (rep || atom != wildcard) queries = j;
  }
  x.count = j;
  x.runs = runs;
  x.queries = queries;
  return true;
}

// Builds the cells of pat, into this frame when they fit and else into a block of the right
// size on the stack (alloca), and returns work(call) on them; `missing` when the pattern has
// more than `allowed` elements.
template <class Work>
unsigned with_cells(const unsigned char* text, const unsigned char* pat, unsigned long allowed,
                    unsigned missing, Work work) {
  Cell local[local_cells];
  Call x{text, unknown, local, 0, 0, 0, 0, 0, 0};
  if (!build(x, pat, local_cells)) {
    unsigned needed;
    if (!measure(pat, allowed, needed)) return missing;
    x.cells = static_cast<Cell*>(alloca(needed * sizeof(Cell)));
    build(x, pat, needed);
  }
  return work(x);
}

// A cheap test that rules out a success: every single literal of the pattern is taken in by a
// success, in order, before the limit. False when they do not occur so in the text from `from`.
bool literals_present(Call& x, unsigned from) {
  for (unsigned j = 0; j < x.count; ++j) {
    unsigned c = literal_at(x, j);
    if (c == unknown) continue;
    unsigned at = find_byte(x.text, x.length, from, static_cast<unsigned char>(c));
    if (at == unknown) return false;
    from = at + 1;
  }
  return true;
}

// The backtracking search, from cell 0 at position pos, in the order that defines the result.
// Returns an end position, failed, too_long, or over_budget when it has spent its budget: steps
// in proportion to the text it has seen times the cells, an eighth of what the table costs.
unsigned backtrack(Call& x, unsigned pos) {
  const unsigned char* t = x.text;
  Cell* cells = x.cells;
  const unsigned count = x.count, queries = x.queries;
  unsigned long steps = x.steps;
  unsigned seen = x.seen, j = 0, resumed = 0;
  unsigned result;
  for (;;) {
    // Forward: take the cells in turn; a run goes on with its longest possible choice.
    while (j < count) {
      const unsigned code = cells[j].code;
      cells[j].slot = static_cast<std::uint16_t>(pos);
      const unsigned c = t[pos];
      if (!(code & run_flag)) {
        if (code == c || (code == wildcard && c != 0)) {
          if (pos == limit) {
            result = too_long;
            goto done;
          }
          ++pos;
          ++j;
          continue;
        }
        // A ? at the end of the text matches nothing when only ? cells follow.
        if (c == 0 && code == wildcard && j >= queries) {
          result = pos;
          goto done;
        }
        goto back;
      }
      const unsigned atom = code & atom_mask;
      unsigned end;
      if (atom == wildcard) {
        end = text_length(x);
        if (end > limit) {
          result = too_long;
          goto done;
        }
      } else {
        for (end = pos; t[end] == atom; ++end)
          if (end == limit) {
            result = too_long;
            goto done;
          }
        steps += (end - pos) >> 3;
      }
      if (end > seen) seen = end;
      const unsigned next = literal_at(x, j + 1);
      if (next != unknown && atom == wildcard) {
        // The run can only end right before that literal: at the last one.
        if (end > pos && t[end - 1] == next) {
          --end;
        } else {
          const void* hit = memrchr(t + pos, static_cast<int>(next), end - pos);
          steps += (end - pos) >> 5;
          if (!hit) goto back;
          end = static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t);
        }
      }
      pos = end;
      ++j;
    }
    result = pos;
    goto done;

  back:
    // Back to the latest run that has a shorter choice left.
    if (pos > seen) seen = pos;
    steps += j - resumed + 1;
    if (steps > x.budget) {
      x.budget = 1024 + 2ul * count + static_cast<unsigned long>(seen + 1) * count / 8;
      if (steps > x.budget) {
        result = over_budget;
        goto done;
      }
    }
    for (;;) {
      if (j == 0) {
        result = failed;
        goto done;
      }
      --j;
      ++steps;
      const unsigned code = cells[j].code;
      if (!(code & run_flag)) continue;
      const unsigned low = cells[j].slot, current = cells[j + 1].slot;
      if (current == low) continue;
      const unsigned atom = code & atom_mask, next = literal_at(x, j + 1);
      if (next == unknown || next == atom) {
        pos = current - 1;
      } else if (atom == wildcard) {
        const void* hit = memrchr(t + low, static_cast<int>(next), current - low);
        steps += (current - low) >> 5;
        if (!hit) continue;
        pos = static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t);
      } else {
        continue;  // within a run of another character the literal cannot follow
      }
      resumed = ++j;
      break;
    }
  }
done:
  x.steps = steps;
  x.seen = seen;
  return result;
}

// Furthest position that any attempt of the cells from `start` can reach, or unknown when that
// may be the limit or the text's end (then the table covers the whole text).
unsigned reach(Call& x, unsigned start) {
  const unsigned char* t = x.text;
  unsigned r = start;
  for (unsigned j = 0; j < x.count; ++j) {
    const unsigned code = x.cells[j].code, atom = code & atom_mask;
    if (code & run_flag) {
      if (atom == wildcard) return unknown;
      while (t[r] == atom && r < limit) ++r;
    } else if (accepts(atom, t[r])) {
      ++r;
    }
    if (r >= limit || t[r] == 0) return unknown;
  }
  return r;
}

// The table. Fills the cells' values for the columns from the end of the text (or from `top`
// when not unknown) down to `start`. For the search, returns the value at the leftmost start
// position that has a non-empty end (or too_long) and stores that position in *found; for a
// match, returns F(0, start).
unsigned table(Call& x, unsigned start, unsigned top, unsigned* found) {
  const unsigned char* t = x.text;
  Cell* cells = x.cells;
  const unsigned count = x.count;
  unsigned best = failed;
  unsigned k;
  if (top != unknown) {
    // Nothing reaches past top: the values of the column after it are never used.
    for (unsigned j = 0; j < count; ++j) cells[j].slot = failed;
    k = top;
  } else if (text_length(x) > limit) {
    // Past the limit every attempt gives up; a run of the wildcard does so wherever it starts.
    for (unsigned j = 0; j < count; ++j) cells[j].slot = too_long;
    k = limit;
  } else {
    // The column of the text's end: nothing is taken in; a run ends here.
    const unsigned n = x.length;
    unsigned v = n;
    for (unsigned j = count; j-- > 0;) {
      const unsigned code = cells[j].code;
      if (!(code & run_flag)) v = (code == wildcard && j >= x.queries) ? n : failed;
      cells[j].slot = static_cast<std::uint16_t>(v);
    }
    if (n == start) return found == nullptr ? v : best;
    k = n - 1;
  }
  for (;; --k) {
    const unsigned c = t[k];
    unsigned next_new = k, next_old = k + 1;  // F(j + 1, k) and F(j + 1, k + 1)
    for (unsigned j = count; j-- > 0;) {
      const unsigned code = cells[j].code, old = cells[j].slot;
      // c is not 0 here, and the wildcard's code has 0 in its low byte.
      const bool takes = (code & 0xFFu) == c || (code & wildcard) != 0;
      // A single atom: the attempt of the rest one character on. A run: its best end so far
      // while the run goes on (the largest k' comes first), else the rest from here.
      const unsigned single = takes ? next_old : failed;
      const unsigned run = (takes && old != failed) ? old : next_new;
      const unsigned v = (code & run_flag) ? run : single;
      cells[j].slot = static_cast<std::uint16_t>(v);
      next_old = old;
      next_new = v;
    }
    if (found != nullptr && next_new != failed && next_new != k) {
      best = next_new;
      *found = k;
    }
    if (k == start) return found == nullptr ? next_new : best;
  }
}

// The cells must be built; `start` is where cell 0 begins.
unsigned match_cells(Call& x, unsigned start) {
  if (pattern_table_only) return table(x, start, reach(x, start), nullptr);
  if (x.runs >= 2 && !literals_present(x, start)) return failed;
  unsigned r = backtrack(x, start);
  return r != over_budget ? r : table(x, start, reach(x, start), nullptr);
}

// Builds the cells of pat and matches them at pos; `before` elements came first.
[[gnu::noinline]] std::uint16_t match_rest(const unsigned char* t, unsigned pos,
                                           const unsigned char* pat, unsigned before) {
  unsigned r = with_cells(t, pat, pattern_max_elements - before, failed,
                          [pos](Call& x) { return match_cells(x, pos); });
  return r > 0 && r <= limit ? static_cast<std::uint16_t>(r) : 0;
}

// The leftmost start position `at` with a non-empty match and that match's end, or failed (also
// when the call gives up).
unsigned search_cells(Call& x, unsigned& at) {
  if (x.runs >= 2 && !literals_present(x, 0)) return failed;
  const unsigned lead = literal_at(x, 0);
  for (unsigned p = 0;; ++p) {
    if (lead != unknown &&
        (p = find_byte(x.text, x.length, p, static_cast<unsigned char>(lead))) == unknown)
      return failed;
    unsigned end = backtrack(x, p);
    if (end == over_budget) return table(x, 0, unknown, &at);
    if (end == too_long) return failed;
    if (end != failed && end > p) {
      at = p;
      return end;
    }
    if (x.text[p] == 0 || p == limit) return failed;
  }
}

// ---- shapes that need neither cells nor a budget

constexpr unsigned at_repetition = 0x10001;  // straight() stopped at a repetition

// Matches the single atoms of pat from pos on, as far as the pattern's end or its first
// repetition, where there is no choice to make. Returns the attempt's end, failed or too_long;
// or at_repetition, with pos and pat moved to that element. Counts the elements taken.
[[gnu::always_inline]] inline unsigned straight(const unsigned char* t, unsigned& pos,
                                               const unsigned char*& pat,
                                               unsigned long& elements) {
  for (;; ++elements) {
    if (*pat == 0) return pos;
    unsigned atom, rep;
    const unsigned char* rest = element(pat, atom, rep);
    if (rep) return at_repetition;
    const unsigned c = t[pos];
    if (accepts(atom, c)) {
      if (pos == limit) return too_long;
      ++pos;
      pat = rest;
      continue;
    }
    if (c != 0 || atom != wildcard) return failed;
    // A ? at the end of the text matches nothing when only ? characters follow it.
    const std::size_t queries = strspn(reinterpret_cast<const char*>(pat), "?");
    if (pat[queries] != 0) return failed;
    elements += queries;
    return pos;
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

// A lone * or + at pat followed by single atoms only, as in *.txt: each end of the run, longest
// first, is followed by one straight attempt of the rest, at most (text length) x (elements)
// steps. Returns the outcome, or at_repetition when the pattern has another shape.
unsigned run_then_straight(const unsigned char* t, unsigned pos, const unsigned char* pat,
                           unsigned long& elements) {
  unsigned atom, rep;
  const unsigned char* rest = element(pat, atom, rep);
  unsigned long more = 1;
  if (atom != wildcard || !no_repetitions(rest, more)) return at_repetition;
  elements += more;
  if (rep == '+') {  // the mandatory character
    if (t[pos] == 0) return failed;
    if (pos == limit) return too_long;
    ++pos;
  }
  const unsigned n =
      pos + static_cast<unsigned>(strnlen(reinterpret_cast<const char*>(t + pos), limit + 1 - pos));
  if (n > limit) return too_long;
  unsigned lead = unknown;  // a literal that the rest must start with
  if (*rest != 0) {
    unsigned lead_atom, lead_rep;
    element(rest, lead_atom, lead_rep);
    if (lead_atom != wildcard) lead = lead_atom;
  }
  unsigned long uncounted = 0;
  // The ends still to try are below `below`; the text's end cannot hold a literal.
  for (unsigned below = lead != unknown ? n : n + 1; below > pos;) {
    unsigned k = below - 1;
    if (lead != unknown && t[k] != lead) {  // only ends right before that literal can do
      const void* hit = memrchr(t + pos, static_cast<int>(lead), k - pos);
      if (!hit) return failed;
      k = static_cast<unsigned>(static_cast<const unsigned char*>(hit) - t);
    }
    unsigned at = k;
    const unsigned char* p = rest;
    const unsigned r = straight(t, at, p, uncounted);
    if (r != failed) return r;  // the text is within the limit: no attempt reaches it
    below = k;
  }
  return failed;
}

// A pattern without repetitions, tried at each start position in turn: at most (text length)
// x (elements) steps. `lead` is the literal it starts with (or unknown), `rest` what follows
// that first element. Returns the match's end and its start through at, or failed.
unsigned search_straight(const unsigned char* t, const unsigned char* pat, unsigned lead,
                         const unsigned char* rest, unsigned& at) {
  unsigned length = unknown;
  for (unsigned p = 0;; ++p) {
    unsigned end = p;
    const unsigned char* q = pat;
    if (lead != unknown) {  // only starts at that literal, before the limit, can do
      if ((p = find_byte(t, length, p, static_cast<unsigned char>(lead))) == unknown)
        return failed;
      end = p + 1;
      q = rest;
    }
    unsigned long elements = 0;
    const unsigned r = straight(t, end, q, elements);
    if (r == too_long) return failed;
    if (r != failed && r > p) {
      at = p;
      return r;
    }
    if (t[p] == 0 || p == limit) return failed;
  }
}

}  // namespace

std::uint16_t pattern_match(const char* text, const char* pattern) {
  const unsigned char* t = bytes(text);
  const unsigned char* pat = bytes(pattern);
  unsigned pos = 0;
  unsigned long elements = 0;
  unsigned r = straight(t, pos, pat, elements);  // single atoms leave no choice
  if (r == at_repetition && !pattern_table_only) r = run_then_straight(t, pos, pat, elements);
  if (r == at_repetition) return match_rest(t, pos, pat, static_cast<unsigned>(elements));
  return r > 0 && r <= limit && elements <= pattern_max_elements ? static_cast<std::uint16_t>(r)
                                                                  : 0;
}

std::uint16_t pattern_search(const char* text, const char* pattern, const char** position) {
  if (position) *position = nullptr;
  const unsigned char* pat = bytes(pattern);
  if (*pat == 0) return 0;
  unsigned at = 0, end = failed;
  unsigned atom, rep;
  const unsigned char* rest = element(pat, atom, rep);
  unsigned long elements = 1;
  if (pattern_table_only) {
    end = with_cells(bytes(text), pat, pattern_max_elements, failed,
                     [&at](Call& x) { return table(x, 0, unknown, &at); });
  } else if (atom == wildcard && rep) {
    // A lone * or + first: the attempts at later starts are among those at the first, so the
    // search is the match at the first character.
    end = pattern_match(text, pattern);
    if (end == 0) return 0;
  } else if (!rep && no_repetitions(rest, elements)) {
    if (elements > pattern_max_elements) return 0;
    end = search_straight(bytes(text), pat, atom != wildcard ? atom : unknown, rest, at);
  } else {
    end = with_cells(bytes(text), pat, pattern_max_elements, failed,
                     [&at](Call& x) { return search_cells(x, at); });
  }
  if (end == failed || end > limit) return 0;
  if (position) *position = text + at;
  return static_cast<std::uint16_t>(end - at);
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
