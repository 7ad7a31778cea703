// The simulated I/O bus: the table of ports built from the devices' ranges, and the
// reads that reach a device (the read and write paths are inline in
// platform/internal/bus.h).
#include "platform/internal/bus.h"

namespace {

void forget(BusSteady* s) { *s = BusSteady{LLONG_MIN, 0, 0}; }

}  // namespace

void bus_reset(Bus* bus, bool keep_steady) {
  // Only the ports the ranges registered since the last reset need their owner back.
  for (int i = 1; i < bus->range_count; ++i)
    for (unsigned port = bus->ranges[i].first; port <= bus->ranges[i].last; ++port)
      bus->owner[port] = 0;
  bus->keep_steady = keep_steady;
  bus->ranges[0] = BusRange{0x0000, 0xFFFF, BusRank::nothing, nullptr, nullptr, nullptr};
  forget(&bus->steady[0]);
  forget(&bus->recent);
  bus->range_count = 1;
}

bool bus_register(Bus* bus, std::uint16_t first, std::uint16_t last, BusRank rank, BusRead read,
                  BusWrite write, void* device) {
  if (bus->range_count == bus_max_ranges) return false;
  const int range = bus->range_count++;
  bus->ranges[range] = BusRange{first, last, rank, read, write, device};
  forget(&bus->steady[range]);
  forget(&bus->recent);  // ports change owner
  // A port goes to the new range only from one of a lower rank: among equals the first
  // registered keeps it.
  for (unsigned port = first; port <= last; ++port) {
    std::uint8_t& owner = bus->owner[port];
    if (rank < bus->ranges[owner].rank) owner = static_cast<std::uint8_t>(range);
  }
  return true;
}

std::uint8_t bus_ask(Bus* bus, int range, std::uint16_t port, std::int64_t now) {
  const BusRange& r = bus->ranges[range];
  std::int64_t until = LLONG_MIN;  // unless the device says longer, this read alone
  std::uint8_t value = 0xFF;
  if (r.read) value = r.read(r.device, port, now, &until);
  else until = LLONG_MAX;  // nothing answers: 0xFF, for good
  if (bus->keep_steady) bus->steady[range] = bus->recent = BusSteady{until, port, value};
  return value;
}

void bus_forget(Bus* bus, const void* device) {
  forget(&bus->recent);
  for (int i = 0; i < bus->range_count; ++i)
    if (bus->ranges[i].device == device) forget(&bus->steady[i]);
}
