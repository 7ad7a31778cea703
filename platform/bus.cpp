// The simulated I/O bus: what is plugged in (the read and write paths are inline in
// platform/internal/bus.h).
#include "platform/internal/bus.h"

void bus_reset(Bus* bus, const SimConfig& config, bool cache_steady) {
  bus->card_count = config.card_count;
  for (int i = 0; i < config.card_count; ++i)
    txb_power_on(&bus->cards[i], config.cards[i],
                 config.seed * 0x100000001B3ull + static_cast<std::uint64_t>(i), 0,
                 cache_steady);
  bus->device_count = 0;
}

bool bus_attach(Bus* bus, const SimDevice& device) {
  if (bus->device_count == bus_max_devices) return false;
  bus->devices[bus->device_count++] = device;
  return true;
}
