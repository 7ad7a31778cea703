// What the Timer Test's measurement says about the card, in words (--explain), and what
// the search saw at each address, for the screen and the report.
#include "explain.h"

#include <cstdio>

#include "platform/report.h"

namespace {

// One BIOS tick in microseconds: a window's span is its tick count times this, and dividing that
// span by the counts elapsed gives the counter's period.
constexpr double tick_us = 54925.40954;  // one BIOS timer tick
// The nominal counter period of each model; nominal_us picks one by card_model, and explain_period
// measures the deviation against it.
constexpr double txb1_period_us = 242.0, txb23_period_us = 238.0;

void print(const char* text) { console_print("%s", text); }

// The bits of the values the window read (bins not empty): those that never changed.
// Bins 64 and 192 holding 1 may be the measurement's fill-in between two filled
// neighbours rather than a value read: they do not count.
void constant_bits(const CounterHistogram& h, std::uint8_t* low, std::uint8_t* high) {
  // `any` ORs every value read and `all` ANDs them: a bit never set in `any` stayed 0 and a bit
  // set in `all` stayed 1. Values 0x10 to 0x1F give any 0x1F and all 0x10, so low is 0xE0 and high
  // is 0x10. With no bin counted, every bit comes out both low and high.
  unsigned any = 0, all = 0xFF;
  for (unsigned v = 0; v < 256; ++v) {
    const bool fill_in = (v == 64 || v == 192) && h.bins[v] == 1;
    if (h.bins[v] && !fill_in) any |= v, all &= v;
  }
  *low = static_cast<std::uint8_t>(~any & 0xFF);
  *high = static_cast<std::uint8_t>(all);
}

// Whether the values read form one run of consecutive values (modulo 256), as a counter
// that moves by single steps and never wraps through them all leaves them.
bool one_run(const CounterHistogram& h) {
  int starts = 0;
  // A run starts at a filled bin whose predecessor (v + 255 wraps 0 to 255) is empty. Bins 250 to
  // 255 and 0 to 3 filled start only at 250, so they are one run; all 256 filled start none.
  for (unsigned v = 0; v < 256; ++v) starts += h.bins[v] && !h.bins[(v + 255) & 0xFF];
  return starts <= 1;
}

int bit_count(unsigned bits) {
  int n = 0;
  // Each step clears the lowest set bit, so the loop turns once per set bit.
  for (; bits; bits &= bits - 1) ++n;
  return n;
}

// Any card_model other than 1 is named, and timed, as a TXB-2 or TXB-3.
const char* model_name() { return card_model == 1 ? "a TXB-1" : "a TXB-2 or TXB-3"; }
double nominal_us() { return card_model == 1 ? txb1_period_us : txb23_period_us; }

// "Tests 1 and 2, one tick: ..." for one window and the limits of its elapsed test.
void explain_period(const char* what, std::uint16_t ticks, std::uint16_t elapsed,
                    std::uint16_t test, std::uint16_t lower, std::uint16_t upper) {
  char line[320];
  // The window's length in microseconds; for three ticks, the elapsed count passed in must already
  // hold the two whole wraps.
  const double span = ticks * tick_us;
  const int used = std::snprintf(line, sizeof line, "\n%s: %u counts elapsed", what,
                                 static_cast<unsigned>(elapsed));
  // An elapsed count of zero would divide by zero, so no period is printed.
  if (elapsed == 0) {
    std::snprintf(line + used, sizeof line - used, ", so no period can be told.");
  } else {
    // More counts mean a shorter period, so the passing range runs from span / (upper - 1) to span
    // / (lower + 1), the extreme counts that pass strictly. TXB-1 test 2 (225, 229): counts 226 to
    // 228, periods about 240.9 to 243.0 us.
    const double period = span / elapsed;
    std::snprintf(line + used, sizeof line - used,
                  ", a period of %.1f us, %+.1f%% from the %.0f us of %s; test %u passes "
                  "periods of %.1f to %.1f us.",
                  period, (period / nominal_us() - 1) * 100, nominal_us(), model_name(),
                  static_cast<unsigned>(test), span / (upper - 1), span / (lower + 1));
  }
  print(line);
}

// The 256 bins as 16 rows of 16 ('#' filled, '.' empty), then the empty ones as ranges.
void explain_bins(const char* what, const CounterHistogram& h) {
  char line[160];
  std::snprintf(line, sizeof line, "\n\nBins of the %s window (# filled, . empty):", what);
  print(line);
  for (unsigned row = 0; row < 16; ++row) {
    // The row's label is its first bin's value: row 3 prints 48.
    int n = std::snprintf(line, sizeof line, "\n  %3u ", row * 16);
    // The 16 marks are written straight after the label and terminated by hand.
    for (unsigned v = row * 16; v < row * 16 + 16; ++v) line[n++] = h.bins[v] ? '#' : '.';
    line[n] = '\0';
    print(line);
  }
  char ranges[1024] = "";
  int used = 0;
  for (unsigned v = 0; v < 256; ++v) {
    if (h.bins[v]) continue;
    // Extends the range across consecutive empty bins; it stops at 255, so a range never wraps to
    // 0.
    unsigned last = v;
    while (last < 255 && !h.bins[last + 1]) ++last;
    // Bins 10 to 12 empty print "10-12"; a lone empty bin 40 prints "40"; ranges after the first
    // are joined by ", ".
    used += std::snprintf(ranges + used, sizeof ranges - used, last == v ? "%s%u" : "%s%u-%u",
                          used ? ", " : "", v, last);
    // Jumps to the range's end so the loop's increment resumes after it.
    v = last;
  }
  std::snprintf(line, sizeof line, "\nEmpty bins: ");
  print(line);
  print(used ? ranges : "none");
  print(".");
}

// How the model of the card found was told.
void explain_model() {
  // With no checks the index falls back to 0; `last` is read only when card_check_count is
  // nonzero.
  const CardCheck& last = card_checks[card_check_count ? card_check_count - 1 : 0];
  char line[320];
  // Tried first, as json_report_search tries it, so screen and report name the same way of telling
  // the model.
  if (card_index == card_txb1_at_238 && card_check_count && last.after_mode_word) {
    std::snprintf(line, sizeof line, "\n\nThe card was found only by the check made after the "
                  "mode word was written to 23F: a TXB-1 whose parallel port group was cold.");
  } else if (card_identification.made && card_identification.ready_before_read) {
    std::snprintf(line, sizeof line, "\n\nAfter a reset the card read ready at once, as a TXB-1 "
                  "does: so it is taken for a TXB-1.");
  } else if (card_identification.made && card_identification.ready_after_read) {
    std::snprintf(line, sizeof line, "\n\nAfter a reset the card read not ready until its base "
                  "port was read, as a TXB-2 or TXB-3 does.");
  } else if (card_identification.made) {
    std::snprintf(line, sizeof line, "\n\nAfter a reset the card's status never read ready, not "
                  "even once its base port was read: that made it look like a TXB-1 at 238, and "
                  "it is judged against the TXB-1's limits.");
  } else {
    std::snprintf(line, sizeof line, "\n\nOnly at 238 are the models told apart: a card found at "
                  "%X is taken for a TXB-2 or TXB-3.", static_cast<unsigned>(card_outcome_address(card_index)));
  }
  print(line);
}

// What one check saw, in words.
void describe_check(const CardCheck& c, char* out, std::size_t size) {
  const CheckFinding f = check_finding(c);
  const CounterHistogram& h = c.histogram;
  // `n` counts the address prefix, and each finding's words are written after it.
  int n = std::snprintf(out, size, "\n  %X%s: ", static_cast<unsigned>(c.base),
                        c.after_mode_word ? ", after the mode word" : "");
  switch (f.finding) {
    case Finding::counter_runs:
      std::snprintf(out + n, size - n, "a card's counter runs here.");
      break;
    case Finding::nothing_answers:
      std::snprintf(out + n, size - n, "nothing answers: every read gives FF (no card there, "
                    "or the card's address switches are set to another address).");
      break;
    case Finding::counter_stands:
      std::snprintf(out + n, size - n, "a card answers, but its counter stands (it always "
                    "reads %u).", static_cast<unsigned>(f.value));
      break;
    case Finding::stuck_bits:
      n += std::snprintf(out + n, size - n, "the counter runs, but ");
      // `listed` counts the bits already named so that later ones are joined with " and ":
      // stuck_low 0x80 alone gives "counter bit 7 never changes (stuck at 0)".
      for (int bit = 0, listed = 0; bit < 8; ++bit) {
        const bool low = (f.stuck_low >> bit) & 1, high = (f.stuck_high >> bit) & 1;
        if (!low && !high) continue;
        n += std::snprintf(out + n, size - n, "%scounter bit %d never changes (stuck at %d)",
                           listed++ ? " and " : "", bit, high ? 1 : 0);
      }
      std::snprintf(out + n, size - n, ".");
      break;
    case Finding::odd_rate:
      std::snprintf(out + n, size - n, "the counter runs at a rate no model has: %u counts in "
                    "one tick, a period of about %.1f us (as far as a one-tick window can tell: "
                    "its count is modulo 256).", static_cast<unsigned>(h.elapsed),
                    h.elapsed ? tick_us / h.elapsed : 0.0);
      break;
  }
}

}  // namespace

CheckFinding check_finding(const CardCheck& c) {
  const CounterHistogram& h = c.histogram;
  CheckFinding f{Finding::counter_runs, 0, 0, 0};
  // A check that scored 2 is taken as a running counter without looking at its bins.
  if (c.score == 2) return f;
  // With at most one value read the loop leaves `value` at that value, or at 0 when no bin is
  // filled.
  if (h.filled <= 1) {
    for (unsigned v = 0; v < 256; ++v)
      if (h.bins[v]) f.value = static_cast<std::uint8_t>(v);
    // Only a lone 0xFF with the status not ready after reset is "nothing answers"; any other
    // single value, and an empty window, is a standing counter.
    f.finding = h.filled == 1 && f.value == 0xFF && !c.ready_after_reset ? Finding::nothing_answers
                                                                        : Finding::counter_stands;
    return f;
  }
  // A slow counter leaves one run of values and an elapsed count to match: its high bits
  // did not change because it never got that far, not because they are stuck.
  const int steps = h.filled - 1;
  // How far the elapsed count is from the steps one run needs: 40 bins 100 to 139 filled in one
  // run with 40 elapsed gives steps 39 and off 1, a slow counter.
  const int off = h.elapsed > steps ? h.elapsed - steps : steps - h.elapsed;
  f.finding = Finding::odd_rate;
  // The finding stays odd_rate unless the stuck-bit test below overrides it.
  if (one_run(h) && off <= 2) return f;
  // A stuck bit: with k bits that never change the others can show 256 >> k values, and
  // a counter that runs through them shows nearly all of them.
  std::uint8_t low, high;
  constant_bits(h, &low, &high);
  const int k = bit_count(low | high);
  // k stuck bits leave 256 >> k values to show, and at least three quarters must be filled: bit 7
  // stuck alone leaves 128, so 96 filled bins are needed.
  if (k > 0 && 4 * h.filled >= 3 * (256 >> k)) {
    f.finding = Finding::stuck_bits;
    f.stuck_low = low;
    f.stuck_high = high;
  }
  return f;
}

const char* finding_word(Finding finding) {
  switch (finding) {
    case Finding::counter_runs: return "counter runs";
    case Finding::nothing_answers: return "nothing answers";
    case Finding::counter_stands: return "counter stands";
    case Finding::stuck_bits: return "stuck bits";
    case Finding::odd_rate: return "rate";
  }
  // Reached only for a value outside the five enumerators.
  return "";
}

void json_report_search() {
  // One report entry per check, in search order, each with its own finding.
  for (std::uint16_t i = 0; i < card_check_count; ++i) {
    const CardCheck& c = card_checks[i];
    const CheckFinding f = check_finding(c);
    report_check(ReportCheck{c.base, c.after_mode_word, c.ready_after_reset, c.score,
                             c.measurements, c.histogram.filled, c.histogram.elapsed,
                             finding_word(f.finding), f.stuck_low, f.stuck_high,
                             c.histogram.bins});
  }
  // With no card found the report gets the checks but no told-by word.
  if (!card_found(card_index)) return;
  const CardCheck& last = card_checks[card_check_count - 1];
  const CardIdentification& id = card_identification;
  if (card_index == card_txb1_at_238 && last.after_mode_word) report_told_by("after the mode word");
  else if (!id.made) report_told_by("not told apart");
  else if (id.ready_before_read) report_told_by("ready at once");
  else if (id.ready_after_read) report_told_by("ready after the base read");
  else report_told_by("never ready");
}

void json_report_no_card_basis() {
  // Indexed by each finding's underlying value, 0 to 4.
  bool seen[5] = {};
  for (std::uint16_t i = 0; i < card_check_count; ++i)
    seen[static_cast<int>(check_finding(card_checks[i]).finding)] = true;
  // No checks at all, or any counter seen running, leaves room for the host's disturbance to have
  // hidden the card, so no reason is given.
  if (card_check_count == 0 || seen[static_cast<int>(Finding::odd_rate)] ||
      seen[static_cast<int>(Finding::counter_runs)]) {
    report_verdict_basis(true, nullptr);
    return;
  }
  const bool nothing = seen[static_cast<int>(Finding::nothing_answers)];
  const bool stands = seen[static_cast<int>(Finding::counter_stands)];
  const bool stuck = seen[static_cast<int>(Finding::stuck_bits)];
  // Only FF reads everywhere gets its own wording.
  if (nothing && !stands && !stuck) {
    report_verdict_basis(false, "every read at the four addresses gave FF");
    return;
  }
  const char* kinds[3];
  int n = 0;
  if (nothing) kinds[n++] = "nothing answered";
  if (stands) kinds[n++] = "the counter stood still";
  if (stuck) kinds[n++] = "a counter bit never changed";
  char why[160];
  // Two kinds give "A or B", three give "A, B or C"; one kind stands alone.
  std::snprintf(why, sizeof why, "at every address %s%s%s%s%s", kinds[0], n > 1 ? (n > 2 ? ", " : " or ") : "",
                n > 1 ? kinds[1] : "", n > 2 ? " or " : "", n > 2 ? kinds[2] : "");
  report_verdict_basis(false, why);
}

void explain_no_card() {
  print("\n\nWhy no card was found:");
  char line[400];
  for (std::uint16_t i = 0; i < card_check_count; ++i) {
    // One line per check, in search order.
    describe_check(card_checks[i], line, sizeof line);
    print(line);
  }
}

void explain_measurement(const PassFigures& pass) {
  char line[96];
  // With more than one pass possible (test_passes 0 or above 1) the heading names the pass
  // explained.
  if (test_passes == 1) std::snprintf(line, sizeof line, "\n\nWhat the measurement says:");
  else std::snprintf(line, sizeof line, "\n\nWhat the measurement says (pass %lu):",
                     static_cast<unsigned long>(pass.number));
  print(line);
  const TestLimits& l = test_limits;
  // The test numbers and limits of the elapsed tests, so the passing periods match the verdicts
  // printed.
  explain_period("Tests 1 and 2, one tick", 1, pass.values[1], 2, l.test2_lower, l.test2_upper);
  // values[3] already holds the 512 the pass added, so it is the whole count over three ticks.
  explain_period("Tests 3 and 4, three ticks", 3, pass.values[3], 4, l.test4_lower, l.test4_upper);
  explain_bins("one-tick", pass.windows[0]);
  explain_bins("three-tick", pass.windows[1]);
  explain_model();
}
