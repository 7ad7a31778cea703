// Card detection and identification: finds the TXB card at one of its base addresses
// by a quick one-tick timer check, tells a TXB-1 from a TXB-2 or TXB-3, and opens and
// closes the card for an application.
#pragma once

#include <cstdint>

// Base addresses by card_index: four candidates, the TXB-1's address, and 0x0000 for
// "no card" (not a card address: ports 0 to 7 are the PC's DMA controller).
extern const std::uint16_t card_address_table[6];

// The outcome of card_detect: 0xFFFF not yet run, 0 to 3 a TXB-2 or TXB-3 at that
// table entry, 4 a TXB-1 at 0x238, 5 no working card. Written only by card_detect.
extern std::uint16_t card_index;

// Searches the four candidates (reset, quick check), identifies the model at 0x238,
// falls back to a TXB-1 check after writing the mode word at 0x238, and stores the
// outcome in card_index; card_ports are left at the card found (0x238 when none).
// Needs the tick service installed.
void card_detect();

// A one-tick measurement on detect_histogram at the selected base, scored 0 to 2;
// 2 means a working counter.
std::uint16_t card_check_timer();

// One point each for 200 < filled < 255 and 200 < elapsed < 255 of detect_histogram.
std::uint16_t card_timer_score();

// While card_index is 0xFFFF: card_detect. Otherwise selects the known card's base and
// writes the mode word to it. With card_index 5 (no card) it keeps 0x238 selected and
// writes nothing: the table's 0x0000 would reach the PC's own DMA controller.
void card_reselect();

// tick_install, card_reselect, then card_reset, whose result it returns.
std::uint16_t card_open();

// tick_remove, card_reset, then card_probe, whose result it returns.
std::uint16_t card_close();
