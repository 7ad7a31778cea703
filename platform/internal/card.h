// One simulated TXB card: its configuration, everything it holds, and its ports on the
// bus (card.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/internal/bus.h"
#include "platform/sim.h"

struct TxbCard {
  SimCardConfig config;
  std::uint64_t noise;  // seeds the torn values of glitched reads

  // The counter shows `start` at `origin` and steps every period from then on, while
  // `counting`. A cold TXB-1 or a stuck counter stands at `start`.
  std::atomic<bool> counting;
  std::int64_t origin;
  std::uint8_t start;

  // Host interface and registers.
  bool reset_pending;  // TXB-2/3: status bit 3 set since a reset, until b+0 is read
  std::uint8_t index;
  std::uint8_t registers[256];
  std::uint32_t control_bytes;
  std::uint32_t mode_writes;
  std::uint8_t mode;
};

// The seed of card `index`'s phase in a run of seed `run_seed`.
inline std::uint64_t txb_seed(std::uint64_t run_seed, int index) {
  return run_seed * 0x100000001B3ull + static_cast<std::uint64_t>(index);
}

// Powers a card on at time `now`, its counter phase taken from `seed`.
void txb_power_on(TxbCard* card, const SimCardConfig& config, std::uint64_t seed,
                  std::int64_t now);
// Registers the card's eight ports (base to base + 7) on the bus.
bool txb_plug(TxbCard* card, Bus* bus);
// The counter port (b+5) read at `now`; *steady_until is when that value may change (a
// step, or the end of a glitch).
std::uint8_t txb_counter(TxbCard* card, std::int64_t now, std::int64_t* steady_until);
// Status bit 3 as a read of b+2 would show it, without reading.
bool txb_not_ready(const TxbCard* card);
