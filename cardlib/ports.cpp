// The card's ports. Every access is one platform port operation, in the order the card
// expects; the register sequences mask interrupts so that nothing moves the index
// between the index write and the data access.
#include "cardlib/ports.h"

#include "platform/pc.h"

namespace {

constexpr std::uint8_t status_not_ready = 0x08;
constexpr std::uint8_t status_flag = 0x04;
constexpr std::uint8_t mode_word = 0x93;
constexpr int settle_reads = 11;

constexpr CardPorts ports_at(std::uint16_t b) {
  return CardPorts{b,
                   static_cast<std::uint16_t>(b + 1),
                   static_cast<std::uint16_t>(b + 2),
                   static_cast<std::uint16_t>(b + 2),
                   static_cast<std::uint16_t>(b + 3),
                   static_cast<std::uint16_t>(b + 5),
                   static_cast<std::uint16_t>(b + 7)};
}

// Selects register r: its index to the index port, then the pause the card needs.
void select_register(std::uint8_t r) {
  port_out(card_ports.index, r);  // register index
  io_pause();
}

// Masked: selects register r and reads `port` (status or data) once.
std::uint8_t read_selected(std::uint16_t port, std::uint8_t r) {
  interrupts_off();
  select_register(r);
  const std::uint8_t value = port_in(port);
  interrupts_on();
  return value;
}

// The two bytes of registers r and r + 1, low byte first; the caller masks.
std::uint16_t read_pair(std::uint8_t r) {
  select_register(r);
  const std::uint8_t low = port_in(card_ports.data);
  io_pause();
  select_register(static_cast<std::uint8_t>(r + 1));
  const std::uint8_t high = port_in(card_ports.data);
  return static_cast<std::uint16_t>(high << 8 | low);
}

}  // namespace

CardPorts card_ports = ports_at(0x238);
std::uint8_t card_control_value = 0x00;
std::atomic<std::uint8_t> counter_last{0};

void card_select_base(std::uint16_t base) { card_ports = ports_at(base); }

std::uint16_t card_probe() {
  if (port_in(card_ports.status) & status_not_ready) return 0;
  port_out(card_ports.control, card_control_value);  // the card takes a control byte
  return 1;
}

std::uint16_t card_reset() {
  port_out(card_ports.base, 0x00);  // reset of the host interface, three times
  port_out(card_ports.base, 0x00);
  port_out(card_ports.base, 0x00);
  return card_probe();
}

std::uint8_t card_read_base() { return port_in(card_ports.base); }

void card_init_ppi() { port_out(card_ports.mode, mode_word); }  // the group's mode word

namespace {

// The settle rule from its third read on, after two that differ; out of line, so that
// the common case, two equal readings, stays a few instructions wherever counter_read
// is inlined.
[[gnu::noinline]] std::uint16_t counter_settle(std::uint16_t port, std::uint8_t previous,
                                               std::uint8_t last) {
  for (int reads = 2; reads < settle_reads && last != previous; ++reads) {
    previous = last;
    last = port_in(port);
  }
  counter_last.store(last, std::memory_order_relaxed);
  return static_cast<std::uint16_t>(previous << 8 | last);
}

}  // namespace

// Read, pause, read; then more reads while the last two differ. counter_read8 is the
// same but for its result, written out so that it never builds the reading before.
std::uint16_t counter_read() {
  const std::uint16_t port = card_ports.counter;
  std::uint8_t previous;
  const std::uint8_t last = port_in_twice(port, previous);
  if (last != previous) return counter_settle(port, previous, last);
  counter_last.store(last, std::memory_order_relaxed);
  return static_cast<std::uint16_t>(previous << 8 | last);
}

std::uint8_t counter_read8() {
  const std::uint16_t port = card_ports.counter;
  std::uint8_t previous;
  const std::uint8_t last = port_in_twice(port, previous);
  if (last != previous) return static_cast<std::uint8_t>(counter_settle(port, previous, last));
  counter_last.store(last, std::memory_order_relaxed);
  return last;
}

std::uint16_t reg_read_flag(std::uint8_t r) {
  return (read_selected(card_ports.status, r) & status_flag) ? 1 : 0;
}

std::uint8_t reg_read8(std::uint8_t r) { return read_selected(card_ports.data, r); }

std::uint16_t reg_read16(std::uint8_t r) {
  interrupts_off();
  const std::uint16_t value = read_pair(r);
  interrupts_on();
  return value;
}

std::uint32_t reg_read24(std::uint8_t r) {
  interrupts_off();
  const std::uint16_t low = read_pair(r);
  io_pause();
  select_register(static_cast<std::uint8_t>(r + 2));
  const std::uint8_t high = port_in(card_ports.data);
  interrupts_on();
  return static_cast<std::uint32_t>(high) << 16 | low;
}

void reg_write8(std::uint8_t value, std::uint8_t r) {
  interrupts_off();
  select_register(r);
  port_out(card_ports.data, value);  // the selected register's new value
  interrupts_on();
}

void reg_write16(std::uint16_t value, std::uint8_t r) {
  interrupts_off();
  select_register(r);
  port_out(card_ports.data, static_cast<std::uint8_t>(value));  // low byte
  io_pause();
  select_register(static_cast<std::uint8_t>(r + 1));
  port_out(card_ports.data, static_cast<std::uint8_t>(value >> 8));  // high byte
  interrupts_on();
}
