// Card detection and identification: finds the TXB card at one of its base addresses
// by a quick one-tick timer check, tells a TXB-1 from a TXB-2 or TXB-3, and opens and
// closes the card for an application.
#pragma once

#include <cstdint>

#include "cardlib/measure.h"

// Base addresses by card_index: four candidates, the TXB-1's address, and 0x0000 for
// "no card" (not a card address: ports 0 to 7 are the PC's DMA controller).
extern const std::uint16_t card_address_table[6];

// The outcomes of card_detect, as card_index holds them.
enum : std::uint16_t {
  card_not_detected = 0xFFFF,  // card_detect has not run yet
  card_txb23_at_238 = 0,       // a TXB-2 or TXB-3 at entry 0 to 3 of card_address_table
  card_txb23_at_298 = 1,
  card_txb23_at_2b8 = 2,
  card_txb23_at_2d8 = 3,
  card_txb1_at_238 = 4,        // a TXB-1 (at 0x238, the only address it is looked for at)
  card_missing = 5,            // no working card was found
};

// The outcome of card_detect (one of the names above). Written only by card_detect.
extern std::uint16_t card_index;

// Whether an outcome is a card: a TXB-2 or TXB-3 (0 to 3) or a TXB-1 (4).
inline bool card_found(std::uint16_t outcome) { return outcome <= card_txb1_at_238; }

// The base address of the card of an outcome; 0 for card_missing and card_not_detected.
inline std::uint16_t card_outcome_address(std::uint16_t outcome) {
  return card_found(outcome) ? card_address_table[outcome] : 0;
}

// Searches the four candidates (reset, quick check), identifies the model at 0x238,
// falls back to a TXB-1 check after writing the mode word at 0x238, and stores the
// outcome in card_index; card_ports are left at the card found (0x238 when none).
// Needs the tick service installed.
void card_detect();

// A one-tick measurement on detect_histogram at the selected base, scored 0 to 2;
// 2 means a working counter.
std::uint16_t card_check_timer();

// What the latest card_detect saw, for a program that explains its outcome: each check
// in the order made (up to the four candidates, then the check at 0x238 after the mode
// word), and how the model was told at 0x238.
struct CardCheck {
  std::uint16_t base;          // the address checked
  bool after_mode_word;        // the check at 0x238 after the mode word was written
  bool ready_after_reset;      // the status the reset ended with: ready (bit 3 clear)
  std::uint16_t score;         // card_timer_score: 2 for a counter that runs as a card's
  std::uint16_t measurements;  // of its window (more than 1: the host disturbed it)
  CounterHistogram histogram;  // the measurement it was judged on
};
inline constexpr std::uint16_t card_checks_max = 5;
extern CardCheck card_checks[card_checks_max];
extern std::uint16_t card_check_count;

// How a card found at 0x238 by its first check was told apart: after a reset a TXB-2 or
// TXB-3 reads not ready until its base port is read, a TXB-1 is ready at once; a card
// that never reads ready is taken for a TXB-1.
struct CardIdentification {
  bool made;                // a card was found at 0x238 by its first check
  bool ready_before_read;   // ready before its base port was read: a TXB-1
  bool ready_after_read;    // ...else ready after it: a TXB-2 or TXB-3
};
extern CardIdentification card_identification;

// One point each for 200 < filled < 255 and 200 < elapsed < 255 of detect_histogram.
std::uint16_t card_timer_score();

// While card_index is card_not_detected: card_detect. Otherwise selects the known card's
// base and writes the mode word to it. With card_missing it keeps 0x238 selected and
// writes nothing: the table's 0x0000 would reach the PC's own DMA controller.
void card_reselect();

// tick_install, card_reselect, then card_reset, whose result it returns.
std::uint16_t card_open();

// tick_remove, card_reset, then card_probe, whose result it returns.
std::uint16_t card_close();
