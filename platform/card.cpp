// The simulated TXB card: a free-running 8-bit counter, a host interface with a ready
// bit, 256 indexed byte registers and the mode port of a parallel port group.
//
// Ports at base b:
//   b+0  read: a byte of the host interface (acknowledges a reset on a TXB-2/3)
//        write: resets the host interface
//   b+1  write: a control byte, taken while status bit 3 is clear; reads 0xFF
//   b+2  read: status (bit 3 not ready, bit 2 = bit 7 of the selected register)
//        write: register index
//   b+3  the selected register
//   b+5  read: the low 8 bits of the counter
//   b+7  write: the parallel group's mode (0x93 starts a cold TXB-1's counter)
// b+4, b+6 and reads of write-only ports give 0xFF; writes to read-only ports are lost.
//
// The counter is computed from the clock, never ticked: it shows `start` at `origin`
// and steps once per period from then on. A read says how long its value holds, so that
// the bus can answer the reads until then itself.
#include <climits>

#include "platform/internal/card.h"

namespace {

constexpr std::uint8_t status_not_ready = 0x08;
constexpr std::uint8_t status_flag = 0x04;
constexpr std::uint8_t mode_word = 0x93;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The step in force at `now`: its value, its index and when it began.
struct Step {
  std::uint8_t value;
  std::int64_t index;
  std::int64_t begin;
};

Step step_at(const TxbCard* card, std::int64_t now) {
  const std::int64_t period = card->config.period_ns;
  const std::int64_t index = (now - card->origin) / period;
  return {static_cast<std::uint8_t>(card->start + index), index, card->origin + index * period};
}

std::uint8_t with_faults(const TxbCard* card, std::uint8_t value) {
  return static_cast<std::uint8_t>((value & ~card->config.bits_low) | card->config.bits_high);
}

std::uint8_t read_port(void* device, std::uint16_t port, std::int64_t now,
                       std::int64_t* steady_until) {
  auto* card = static_cast<TxbCard*>(device);
  switch (static_cast<std::uint16_t>(port - card->config.base)) {
    case 0:  // host interface byte; reading it acknowledges a reset
      card->reset_pending = false;
      return 0x00;
    case 2: {
      std::uint8_t status = 0;
      if (txb_not_ready(card)) status |= status_not_ready;
      if (card->registers[card->index] & 0x80) status |= status_flag;
      return status;
    }
    case 3:
      return card->registers[card->index];
    case 5:
      return txb_counter(card, now, steady_until);
    default:
      return 0xFF;
  }
}

void write_port(void* device, std::uint16_t port, std::uint8_t value, std::int64_t now) {
  auto* card = static_cast<TxbCard*>(device);
  switch (static_cast<std::uint16_t>(port - card->config.base)) {
    case 0:  // reset of the host interface: not ready until the host reads b+0
      card->reset_pending = true;
      break;
    case 1:  // control byte, taken only while ready
      if (!txb_not_ready(card)) ++card->control_bytes;
      break;
    case 2:
      card->index = value;
      break;
    case 3:
      card->registers[card->index] = value;
      break;
    case 7:
      ++card->mode_writes;
      card->mode = value;
      // A cold TXB-1's counter starts once its parallel group is set up.
      if (value == mode_word && !card->config.stuck &&
          !card->counting.load(std::memory_order_relaxed)) {
        card->origin = now;
        card->counting.store(true, std::memory_order_release);
      }
      break;
    default:
      break;
  }
}

}  // namespace

// A read soon after a step catches the counter's bits on their way: some old, some new.
// That torn value holds until the bits settle; the settled one until the next step.
std::uint8_t txb_counter(TxbCard* card, std::int64_t now, std::int64_t* steady_until) {
  if (!card->counting.load(std::memory_order_acquire)) {
    *steady_until = LLONG_MAX;  // until its mode word, a write
    return with_faults(card, card->start);
  }
  const Step step = step_at(card, now);
  const std::int64_t settled = step.begin + (step.index > 0 ? card->config.glitch_ns : 0);
  if (now >= settled) {
    *steady_until = step.begin + card->config.period_ns;
    return with_faults(card, step.value);
  }
  *steady_until = settled;
  const auto old_value = static_cast<std::uint8_t>(step.value - 1);
  const auto torn = static_cast<std::uint8_t>(mix(card->noise ^ static_cast<std::uint64_t>(step.index)));
  return with_faults(card, static_cast<std::uint8_t>((old_value & torn) | (step.value & ~torn)));
}

bool txb_not_ready(const TxbCard* card) {
  if (card->config.ready) return false;
  if (card->config.busy) return true;
  return card->config.model != SimModel::txb1 && card->reset_pending;
}

void txb_power_on(TxbCard* card, const SimCardConfig& config, std::uint64_t seed,
                  std::int64_t now) {
  card->config = config;
  const std::uint64_t r = mix(seed);
  card->noise = mix(r);
  card->start = static_cast<std::uint8_t>(r);
  // The phase of the counter's step against the machine's own time base.
  card->origin = now - static_cast<std::int64_t>((r >> 8) % config.period_ns);
  card->counting.store(!config.stuck && (config.model != SimModel::txb1 || config.ppi_ready),
                       std::memory_order_release);
  card->reset_pending = false;
  card->index = 0;
  for (auto& r8 : card->registers) r8 = 0;
  card->control_bytes = 0;
  card->mode_writes = 0;
  card->mode = 0;
}

bool txb_plug(TxbCard* card, Bus* bus) {
  const std::uint16_t base = card->config.base;
  const auto last = static_cast<std::uint16_t>(base + 7);
  if (last < base)  // the eight ports wrap past 0xFFFF
    return bus_register(bus, base, 0xFFFF, BusRank::card, read_port, write_port, card) &&
           bus_register(bus, 0x0000, last, BusRank::card, read_port, write_port, card);
  return bus_register(bus, base, last, BusRank::card, read_port, write_port, card);
}
