// One simulated TXB card: its configuration and everything it holds (card.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sim.h"

struct TxbCard {
  SimCardConfig config;
  std::uint64_t noise;  // seeds the torn values of glitched reads

  // The counter shows `start` at `origin` and steps every period from then on, while
  // `counting`. A cold TXB-1 or a stuck counter stands at `start`.
  std::atomic<bool> counting;
  std::int64_t origin;
  std::uint8_t start;

  // Reads in [steady_begin, steady_end) give steady_value as it is: the rest of the
  // step of the latest read, past its glitch window. Virtual clock only (`cache_steady`):
  // the real clock's tick handler may read the counter at any moment, so it computes
  // afresh.
  bool cache_steady;
  std::int64_t steady_begin, steady_end;
  std::uint8_t steady_value;

  // Host interface and registers.
  bool reset_pending;  // TXB-2/3: status bit 3 set since a reset, until b+0 is read
  std::uint8_t index;
  std::uint8_t registers[256];
  std::uint32_t control_bytes;
  std::uint32_t mode_writes;
  std::uint8_t mode;
};

// Powers a card on at time `now`, its counter phase taken from `seed`. `cache_steady`
// lets counter reads reuse the latest step (the virtual clock only).
void txb_power_on(TxbCard* card, const SimCardConfig& config, std::uint64_t seed,
                  std::int64_t now, bool cache_steady);
// A read or write of port base + `offset` (0 to 7) at time `now`.
std::uint8_t txb_read(TxbCard* card, std::uint16_t offset, std::int64_t now);
void txb_write(TxbCard* card, std::uint16_t offset, std::uint8_t value, std::int64_t now);
// Status bit 3 as a read of b+2 would show it, without reading.
bool txb_not_ready(const TxbCard* card);

// A read of the counter port (b+5) at time `now`: the measurement's hot path.
std::uint8_t txb_counter_port_slow(TxbCard* card, std::int64_t now);
inline std::uint8_t txb_counter_port(TxbCard* card, std::int64_t now) {
  if (now >= card->steady_begin && now < card->steady_end) return card->steady_value;
  return txb_counter_port_slow(card, now);
}
