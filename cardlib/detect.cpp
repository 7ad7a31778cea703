// Card detection and identification.
#include "cardlib/detect.h"

#include "cardlib/measure.h"
#include "cardlib/ports.h"
#include "cardlib/tick.h"

const std::uint16_t card_address_table[6] = {0x238, 0x298, 0x2B8, 0x2D8, 0x238, 0x0000};
std::uint16_t card_index = card_not_detected;
CardCheck card_checks[card_checks_max];
std::uint16_t card_check_count = 0;
CardIdentification card_identification;

namespace {

constexpr std::uint16_t candidates = 4;

// Points for a figure strictly between 200 and 255.
std::uint16_t plausible(std::uint16_t figure) { return figure > 200 && figure < 255 ? 1 : 0; }

// Tells the models apart at 0x238: after a reset a TXB-2 or TXB-3 stays not ready
// until its base port is read, while a TXB-1 is ready at once.
std::uint16_t identify() {
  CardIdentification& seen = card_identification;
  seen.made = true;
  card_reset();
  card_probe();
  seen.ready_before_read = card_probe() != 0;
  if (seen.ready_before_read) return card_txb1_at_238;
  card_read_base();
  seen.ready_after_read = card_probe() != 0;
  return seen.ready_after_read ? card_txb23_at_238 : card_txb1_at_238;
}

// The check at the selected base `base`, kept in card_checks.
std::uint16_t check(std::uint16_t base, bool ready_after_reset, bool after_mode_word) {
  CardCheck& c = card_checks[card_check_count++];
  c.measurements = hist_measure(detect_histogram, 1);
  c.score = card_timer_score();
  c.base = base;
  c.after_mode_word = after_mode_word;
  c.ready_after_reset = ready_after_reset;
  c.histogram = detect_histogram;
  return c.score;
}

}  // namespace

std::uint16_t card_timer_score() {
  return plausible(detect_histogram.filled) + plausible(detect_histogram.elapsed);
}

std::uint16_t card_check_timer() {
  hist_measure(detect_histogram, 1);
  return card_timer_score();
}

void card_detect() {
  card_check_count = 0;
  card_identification = CardIdentification{};
  std::uint16_t i = 0;
  for (; i < candidates; ++i) {
    card_select_base(card_address_table[i]);
    const bool ready = card_reset() != 0;
    if (check(card_address_table[i], ready, false) == 2) break;
  }
  std::uint16_t outcome;
  if (i == 0) {
    outcome = identify();
  } else if (i < candidates) {
    outcome = i;  // only 0x238 is shared with the TXB-1
  } else {
    // A TXB-1 whose parallel group was never set up has a standing counter.
    card_select_base(card_address_table[card_txb1_at_238]);
    card_init_ppi();
    outcome = check(card_address_table[card_txb1_at_238], false, true) == 2 ? card_txb1_at_238
                                                                            : card_missing;
  }
  card_index = outcome;
}

void card_reselect() {
  if (card_index == card_not_detected) {
    card_detect();
    return;
  }
  if (!card_found(card_index)) {  // no card: nothing to set up, and 0x0000 is not ours
    card_select_base(card_address_table[card_txb1_at_238]);
    return;
  }
  card_select_base(card_address_table[card_index]);
  card_init_ppi();
}

std::uint16_t card_open() {
  tick_install();
  card_reselect();
  return card_reset();
}

std::uint16_t card_close() {
  tick_remove();
  card_reset();
  return card_probe();
}
