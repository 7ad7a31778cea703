// Card detection and identification.
#include "cardlib/detect.h"

#include "cardlib/measure.h"
#include "cardlib/ports.h"
#include "cardlib/tick.h"

const std::uint16_t card_address_table[6] = {0x238, 0x298, 0x2B8, 0x2D8, 0x238, 0x0000};
std::uint16_t card_index = card_not_detected;

namespace {

constexpr std::uint16_t candidates = 4;

// Points for a figure strictly between 200 and 255.
std::uint16_t plausible(std::uint16_t figure) { return figure > 200 && figure < 255 ? 1 : 0; }

// Tells the models apart at 0x238: after a reset a TXB-2 or TXB-3 stays not ready
// until its base port is read, while a TXB-1 is ready at once.
std::uint16_t identify() {
  card_reset();
  card_probe();
  if (card_probe()) return card_txb1_at_238;
  card_read_base();
  return card_probe() ? card_txb23_at_238 : card_txb1_at_238;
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
  std::uint16_t i = 0;
  for (; i < candidates; ++i) {
    card_select_base(card_address_table[i]);
    card_reset();
    if (card_check_timer() == 2) break;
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
    outcome = card_check_timer() == 2 ? card_txb1_at_238 : card_missing;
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
