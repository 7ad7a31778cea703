// The matcher's backtracking search over an array of cells, and its table.
#include <alloca.h>

#include <algorithm>
#include <cstdint>

#include "cardlib/util_matcher_private.h"
#include "cardlib/util_testing_private.h"

namespace pattern_internal {

namespace {

// A cell: an atom, and whether it is a run (zero or more of it). A + repetition is two cells,
// the atom once and then a run of it, which is the same thing in the same order.
constexpr unsigned run_flag = 0x200;
constexpr unsigned atom_mask = 0x1FF;

struct Cell {
  std::uint16_t code;  // atom (a byte, or wildcard), plus run_flag
  std::uint16_t slot;  // the backtracking search's entry position; the table's value
};

// The table's values of an attempt besides its end position (0 .. limit).
constexpr unsigned value_too_long = limit + 1;
constexpr unsigned value_failed = 0xFFFF;

Outcome outcome_of(unsigned value) {
  if (value == value_failed) return failure;
  if (value == value_too_long) return too_long;
  return matched(value);
}

// One call: the text, the pattern's cells, and the backtracking search's budget.
struct Call {
  Text text;
  Cell* cells;
  unsigned count;    // cells
  unsigned queries;  // first cell of the ? cells that end the pattern (count if none)
  unsigned runs;     // run cells
  unsigned long steps;
  unsigned long budget;
  unsigned seen;     // furthest text position the backtracking search has reached
};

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
// size on the stack (alloca), and returns work(call) on them; a failure when the pattern has
// more than `allowed` elements.
template <class Work>
Outcome with_cells(const Text& text, const unsigned char* pat, unsigned long allowed, Work work) {
  Cell local[local_cells];
  Call x{text, local, 0, 0, 0, 0, 0, 0};
  if (!build(x, pat, local_cells)) {
    unsigned needed;
    if (!measure(pat, allowed, needed)) return failure;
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
    unsigned at = find_byte(x.text, from, static_cast<unsigned char>(c));
    if (at == unknown) return false;
    from = at + 1;
  }
  return true;
}

// A step of the backtracking search at a cell: on to the next cell, back to a shorter choice
// of an earlier run, or the end of the attempt (with its outcome).
enum class Step : std::uint8_t { on, back, stop };

// Cell j, a single atom, at pos: takes its character, or, for a ? at the text's end followed
// by ? cells only, ends the attempt matching nothing more.
[[gnu::always_inline]] inline Step enter_single(Call& x, unsigned j, unsigned& pos,
                                                Outcome& out) {
  const unsigned code = x.cells[j].code, c = x.text.chars[pos];
  if (code == c || (code == wildcard && c != 0)) {
    if (pos == limit) {
      out = too_long;
      return Step::stop;
    }
    ++pos;
    return Step::on;
  }
  if (c == 0 && code == wildcard && j >= x.queries) {
    out = matched(pos);
    return Step::stop;
  }
  return Step::back;
}

// The end of the run of the literal atom from `pos` on, or limit + 1 when it takes in the
// character at the limit: 64 characters one by one, and the rest of a longer run many at a time.
[[gnu::noinline]] unsigned run_end(const unsigned char* t, unsigned pos, unsigned atom) {
  const unsigned near = std::min(pos + 64, limit);
  unsigned end = pos;
  while (end < near && t[end] == atom) ++end;
  if (end < near || t[end] != atom) return end;
  // limit + 1 from the pass too when the run goes on through the character at the limit.
  return scan_blocks(t, end, limit, static_cast<unsigned char>(atom), true);
}

// Cell j, a run, at pos: takes its longest choice. A run of the wildcard followed by a literal
// can only end right before that literal, so it ends before the last one.
[[gnu::always_inline]] inline Step enter_run(Call& x, unsigned j, unsigned& pos, Outcome& out) {
  const unsigned char* t = x.text.chars;
  const unsigned atom = x.cells[j].code & atom_mask;
  unsigned end = pos;
  if (atom == wildcard) {
    end = text_length(x.text);
    if (end > limit) {
      out = too_long;
      return Step::stop;
    }
  } else {
    for (; t[end] == atom; ++end)
      if (end == limit) {
        out = too_long;
        return Step::stop;
      }
    x.steps += (end - pos) >> 3;
  }
  x.seen = std::max(x.seen, end);
  const unsigned next = literal_at(x, j + 1);
  if (next != unknown && atom == wildcard) {
    const unsigned hit = find_last_byte(t, pos, end, static_cast<unsigned char>(next));
    x.steps += (end - (hit == unknown ? pos : hit)) >> 5;
    if (hit == unknown) return Step::back;
    end = hit;
  }
  pos = end;
  return Step::on;
}

// Counts the way back from cell j against the budget, which grows with the text seen; false
// when it is spent.
bool charge(Call& x, unsigned j, unsigned resumed, unsigned pos) {
  x.seen = std::max(x.seen, pos);
  x.steps += j - resumed + 1;
  if (x.steps <= x.budget) return true;
  x.budget = 1024 + 2ul * x.count + static_cast<unsigned long>(x.seen + 1) * x.count / 8;
  return x.steps <= x.budget;
}

// Back from cell j to the latest run that has a shorter choice left, and takes that choice:
// j becomes the cell after the run, pos the position where the shorter run ends. False when
// no run has a choice left.
bool shorter_choice(Call& x, unsigned& j, unsigned& pos) {
  const unsigned char* t = x.text.chars;
  while (j > 0) {
    --j;
    ++x.steps;
    const unsigned code = x.cells[j].code;
    if (!(code & run_flag)) continue;
    const unsigned low = x.cells[j].slot, current = x.cells[j + 1].slot;
    if (current == low) continue;  // it has given back all it took
    const unsigned atom = code & atom_mask, next = literal_at(x, j + 1);
    if (next == unknown || next == atom) {
      pos = current - 1;
    } else if (atom == wildcard) {  // the next shorter run that leaves that literal next
      const unsigned hit = find_last_byte(t, low, current, static_cast<unsigned char>(next));
      x.steps += (current - (hit == unknown ? low : hit)) >> 5;
      if (hit == unknown) continue;
      pos = hit;
    } else {
      continue;  // within a run of another character the literal cannot follow
    }
    ++j;
    return true;
  }
  return false;
}

// The backtracking search from cell 0 at position pos, in the order that defines the result:
// forward through the cells, each run with its longest choice, and back to the latest run
// with a shorter choice whenever a cell cannot be entered. Each cell records the position at
// which the attempt entered it. Gives over_budget when it has spent its budget: steps in
// proportion to the text it has seen times the cells, an eighth of what the table costs.
Outcome backtrack(Call& x, unsigned pos) {
  unsigned j = 0, resumed = 0;
  const unsigned first = x.count > 0 ? x.cells[0].code : 0;
  if ((first & run_flag) && (first & atom_mask) != wildcard) {
    // A run of a literal first, entered once per attempt and perhaps over the whole text: as
    // enter_run takes it, by a call that takes a long run many characters at a time.
    x.cells[0].slot = static_cast<std::uint16_t>(pos);
    const unsigned end = run_end(x.text.chars, pos, first & atom_mask);
    if (end > limit) return too_long;
    x.steps += (end - pos) >> 3;
    x.seen = std::max(x.seen, end);
    pos = end;
    j = 1;
  }
  for (;;) {
    Step step = Step::on;
    Outcome out = failure;
    for (; j < x.count; ++j) {
      x.cells[j].slot = static_cast<std::uint16_t>(pos);
      step = (x.cells[j].code & run_flag) ? enter_run(x, j, pos, out)
                                          : enter_single(x, j, pos, out);
      if (step != Step::on) break;
    }
    if (step == Step::stop) return out;
    if (step == Step::on) return matched(pos);
    if (!charge(x, j, resumed, pos)) return over_budget;
    if (!shorter_choice(x, j, pos)) return failure;
    resumed = j;
  }
}

// Furthest position that any attempt of the cells from `start` can reach, or unknown when that
// may be the limit or the text's end (then the table covers the whole text).
unsigned reach(Call& x, unsigned start) {
  const unsigned char* t = x.text.chars;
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
  const unsigned char* t = x.text.chars;
  Cell* cells = x.cells;
  const unsigned count = x.count;
  unsigned best = value_failed;
  unsigned k;
  if (top != unknown) {
    // Nothing reaches past top: the values of the column after it are never used.
    for (unsigned j = 0; j < count; ++j) cells[j].slot = value_failed;
    k = top;
  } else if (text_length(x.text) > limit) {
    // Past the limit every attempt gives up; a run of the wildcard does so wherever it starts.
    for (unsigned j = 0; j < count; ++j) cells[j].slot = value_too_long;
    k = limit;
  } else {
    // The column of the text's end: nothing is taken in; a run ends here.
    const unsigned n = x.text.length;
    unsigned v = n;
    for (unsigned j = count; j-- > 0;) {
      const unsigned code = cells[j].code;
      if (!(code & run_flag)) v = (code == wildcard && j >= x.queries) ? n : value_failed;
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
      const unsigned single = takes ? next_old : value_failed;
      const unsigned run = (takes && old != value_failed) ? old : next_new;
      const unsigned v = (code & run_flag) ? run : single;
      cells[j].slot = static_cast<std::uint16_t>(v);
      next_old = old;
      next_new = v;
    }
    if (found != nullptr && next_new != value_failed && next_new != k) {
      best = next_new;
      *found = k;
    }
    if (k == start) return found == nullptr ? next_new : best;
  }
}

// The cells must be built; `start` is where cell 0 begins.
Outcome match_cells(Call& x, unsigned start) {
  if (pattern_table_only) return outcome_of(table(x, start, reach(x, start), nullptr));
  if (x.runs >= 2 && !literals_present(x, start)) return failure;
  const Outcome r = backtrack(x, start);
  if (r.verdict != Verdict::over_budget) return r;
  return outcome_of(table(x, start, reach(x, start), nullptr));
}

}  // namespace

// Builds the cells of pat and matches them at pos; `before` elements came first.
[[gnu::noinline]] std::uint16_t match_rest(const Text& text, unsigned pos,
                                           const unsigned char* pat, unsigned long before) {
  if (before > pattern_max_elements) return 0;
  const Outcome r = with_cells(text, pat, pattern_max_elements - before,
                               [pos](Call& x) { return match_cells(x, pos); });
  return r.verdict == Verdict::matched && r.end > 0 && r.end <= limit
             ? static_cast<std::uint16_t>(r.end)
             : 0;
}

namespace {

// The leftmost start `at` with a non-empty match, and that match's outcome. Starts are tried
// where the plain text the pattern starts with occurs, or at every position when there is
// none. A start at which the call gives up ends it.
Outcome search_cells(Call& x, Needle& prefix, unsigned& at) {
  // The literals that every success takes in, in order: looked for once, before the first
  // start when there are several repetitions or the pattern opens with a run of a literal
  // (whose first attempt takes in all of that run), else once the first start has failed,
  // since each later start would go through its run again.
  const unsigned first = x.cells[0].code;
  const bool opens_with_run = (first & run_flag) && (first & atom_mask) != wildcard;
  if ((x.runs >= 2 || opens_with_run) && !literals_present(x, 0)) return failure;
  for (unsigned p = 0, tried = 0;; ++p, ++tried) {
    if (prefix.length > 0 && (p = find_next(prefix, x.text, p)) == unknown) return failure;
    if (tried == 1 && x.runs == 1 && !opens_with_run && !literals_present(x, p)) return failure;
    const Outcome r = backtrack(x, p);
    if (r.verdict == Verdict::over_budget) return outcome_of(table(x, 0, unknown, &at));
    if (r.verdict == Verdict::too_long) return too_long;
    if (r.verdict == Verdict::matched && r.end > p) {
      at = p;
      return r;
    }
    if (x.text.chars[p] == 0 || p == limit) return failure;
  }
}

}  // namespace

Outcome search_by_cells(Text& x, const unsigned char* pat, Needle& prefix, unsigned& at) {
  return with_cells(x, pat, pattern_max_elements,
                    [&](Call& c) { return search_cells(c, prefix, at); });
}

Outcome search_by_table(Text& x, const unsigned char* pat, unsigned& at) {
  return with_cells(x, pat, pattern_max_elements,
                    [&at](Call& c) { return outcome_of(table(c, 0, unknown, &at)); });
}

}  // namespace pattern_internal
