// The simulated I/O bus: a table of ports, built from the ranges that devices register
// with their read and write handlers (bus.cpp). The machine plugs in the system board's
// ports (the speaker's), the cards and a test's own devices; adding a device is
// registering it. A port that no device registered reads 0xFF and ignores writes.
//
// Each range keeps its latest read when its device said how long that value holds (a
// counter between two steps): later reads of that port answer from it without asking
// the device, until then or until the device is written. Only on the virtual clock,
// whose time never goes back; on the real clock every read asks the device (the tick's
// signal handler may read at any moment, and nothing here is touched from it).
#pragma once

#include <climits>
#include <cstdint>

// A device's read of `port` at `now`. Where every read of that port until some later
// time would give the same value, the device may say so in *steady_until (left as it is,
// every read reaches the device).
using BusRead = std::uint8_t (*)(void* device, std::uint16_t port, std::int64_t now,
                                 std::int64_t* steady_until);
using BusWrite = void (*)(void* device, std::uint16_t port, std::uint8_t value,
                          std::int64_t now);

// Who answers a port that two ranges hold: a test's device, then the system board,
// then the cards; among equals the one registered first.
enum class BusRank : std::uint8_t { test_device, board, card, nothing };

// What the bus answers a read from without its device: 16 bytes a range, all that a
// port read looks at before it asks.
struct BusSteady {
  std::int64_t until;  // reads of `port` before this time give `value`
  std::uint16_t port;
  std::uint8_t value;
};

struct BusRange {
  std::uint16_t first, last;  // inclusive
  BusRank rank;
  BusRead read;  // null: reads 0xFF
  BusWrite write;  // null: writes are lost
  void* device;
};

// The board's ranges, a test's devices and two ranges a card (one where its eight ports
// wrap past 0xFFFF), with room to spare.
inline constexpr int bus_max_ranges = 32;

struct Bus {
  BusSteady steady[bus_max_ranges];
  // The latest steady value kept, of whichever range: a copy of that range's entry in
  // `steady` for as long as it is kept there (a change of the table, a write or a reset
  // forgets it), so that a read of its port is answered without the look-up in `owner`.
  BusSteady recent;
  BusRange ranges[bus_max_ranges];  // [0]: no device, the bus floating high
  int range_count;
  bool keep_steady;  // the virtual clock: reads may be answered from `steady`
  std::uint8_t owner[0x10000];  // each port's range
};

// Empties the bus: every port floats. `keep_steady`: the virtual clock. A bus starts
// zero-filled (as a global does): a reset gives back only the ports registered since
// the one before.
void bus_reset(Bus* bus, bool keep_steady);
// Registers ports first to last (inclusive; none where first > last) of `device`.
// False when the bus has no room for another range.
bool bus_register(Bus* bus, std::uint16_t first, std::uint16_t last, BusRank rank, BusRead read,
                  BusWrite write, void* device);

// A read that the steady value of its range does not answer.
std::uint8_t bus_ask(Bus* bus, int range, std::uint16_t port, std::int64_t now);
// After a write to `device`: none of its steady values holds any more.
void bus_forget(Bus* bus, const void* device);

// Whether the steady value `s` answers a read of `port` at `now`: it is that port's, and
// `now` is before the instant the value stops holding (a read at `until` itself asks the
// device). The one test both bus_read and port_in's fast path make.
inline bool bus_steady_answers(const BusSteady& s, std::uint16_t port, std::int64_t now) {
  return s.port == port && now < s.until;
}

inline std::uint8_t bus_read(Bus* bus, std::uint16_t port, std::int64_t now) {
  const int range = bus->owner[port];
  const BusSteady& s = bus->steady[range];
  if (bus_steady_answers(s, port, now)) return s.value;
  return bus_ask(bus, range, port, now);
}

inline void bus_write(Bus* bus, std::uint16_t port, std::uint8_t value, std::int64_t now) {
  const BusRange& r = bus->ranges[bus->owner[port]];
  if (r.write) r.write(r.device, port, value, now);
  if (bus->keep_steady) bus_forget(bus, r.device);
}
