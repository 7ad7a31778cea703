// The simulated I/O bus: the cards, a test's own devices and the system board's ports
// (the interval timer's channel 2 and the system control port, served by the speaker).
// Each port is decoded in one place, decode(), for reads and writes alike; a port with
// no device reads 0xFF and ignores writes. The read and write paths are inline: the
// measurement's sampling loop is made of them.
#pragma once

#include <cstdint>

#include "platform/internal/card.h"
#include "platform/internal/speaker.h"
#include "platform/sim.h"

inline constexpr int bus_max_devices = 8;

struct Bus {
  TxbCard cards[sim_max_cards];
  int card_count;
  SimDevice devices[bus_max_devices];
  int device_count;
};

// Empties the bus and powers on the configured cards at time 0.
void bus_reset(Bus* bus, const SimConfig& config, bool cache_steady);
bool bus_attach(Bus* bus, const SimDevice& device);

struct BusTarget {
  enum Kind : std::uint8_t { nothing, device, board, card } kind;
  int index;             // which device or card
  std::uint16_t offset;  // a card's port: base + offset
};

inline bool is_board_port(std::uint16_t port) { return port == 0x42 || port == 0x43 || port == 0x61; }

// A test's devices first, then the system board, then the cards.
inline BusTarget bus_decode(const Bus* bus, std::uint16_t port) {
  for (int i = 0; i < bus->device_count; ++i)
    if (port >= bus->devices[i].first && port <= bus->devices[i].last)
      return {BusTarget::device, i, 0};
  if (is_board_port(port)) return {BusTarget::board, 0, 0};
  for (int i = 0; i < bus->card_count; ++i) {
    const auto offset = static_cast<std::uint16_t>(port - bus->cards[i].config.base);
    if (offset < 8) return {BusTarget::card, i, offset};
  }
  return {BusTarget::nothing, 0, 0};
}

inline std::uint8_t bus_read(Bus* bus, Speaker* speaker, std::uint16_t port, std::int64_t t) {
  const BusTarget d = bus_decode(bus, port);
  switch (d.kind) {
    case BusTarget::card: {
      TxbCard* card = &bus->cards[d.index];
      if (d.offset == 5) return txb_counter_port(card, t);  // the measurement's hot path
      return txb_read(card, d.offset, t);
    }
    case BusTarget::board:
      return speaker_read(speaker, port);
    case BusTarget::device: {
      const SimDevice& device = bus->devices[d.index];
      return device.read ? device.read(device.context, port) : 0xFF;
    }
    case BusTarget::nothing:
      break;
  }
  return 0xFF;  // no device: the bus floats high
}

inline void bus_write(Bus* bus, Speaker* speaker, std::uint16_t port, std::uint8_t value,
                      std::int64_t t) {
  const BusTarget d = bus_decode(bus, port);
  switch (d.kind) {
    case BusTarget::card:
      return txb_write(&bus->cards[d.index], d.offset, value, t);
    case BusTarget::board:
      return speaker_write(speaker, port, value, t);
    case BusTarget::device: {
      const SimDevice& device = bus->devices[d.index];
      if (device.write) device.write(device.context, port, value);
      return;
    }
    case BusTarget::nothing:
      return;
  }
}
