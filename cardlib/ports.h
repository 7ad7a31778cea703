// The TXB card's I/O ports: the port set of the selected card, its reset and ready
// probe, the counter read with its settle rule, and the indexed registers. This is
// the only code that touches the card.
#pragma once

#include <atomic>
#include <cstdint>

// The seven port addresses of the selected card, all derived from its base b.
struct CardPorts {
  std::uint16_t base;     // b+0: reset (three 0x00 writes) and one-byte reads
  std::uint16_t control;  // b+1: takes the control byte written by card_probe
  std::uint16_t index;    // b+2, written: register index
  std::uint16_t status;   // b+2, read: bit 3 = not ready, bit 2 = selected register's flag
  std::uint16_t data;     // b+3: data of the register selected through index
  std::uint16_t counter;  // b+5: low 8 bits of the free-running counter
  std::uint16_t mode;     // b+7: mode port of the parallel port group
};

// The selected card's ports; before any selection, those of base 0x238.
extern CardPorts card_ports;

// The byte card_probe writes to the control port. It is 0x00; nothing changes it.
extern std::uint8_t card_control_value;

// The last reading taken by counter_read, on the main line or in the tick handler.
extern std::atomic<std::uint8_t> counter_last;

// Selects the card at base b. Touches no port.
void card_select_base(std::uint16_t base);

// Reads status; if bit 3 (not ready) is set returns 0 and writes nothing, otherwise
// writes card_control_value to the control port and returns 1.
std::uint16_t card_probe();

// Writes 0x00 to the base port three times in a row, then card_probe.
std::uint16_t card_reset();

// One read of the base port.
std::uint8_t card_read_base();

// Writes the mode word 0x93 to the mode port: mode 0 for both groups, ports A, B and
// the lower half of C inputs, the upper half of C outputs (the counter is port B).
void card_init_ppi();

// Reads the counter until two consecutive readings agree, at most 11 reads (with one
// pause after the first). Returns the last reading in the low byte and the reading
// before it in the high byte; stores the last in counter_last.
std::uint16_t counter_read();

// counter_read, low byte only: the settled counter value.
std::uint8_t counter_read8();

// The indexed registers. Each runs masked: index write, pause, data access, and so on
// per byte; multi-byte registers are least significant byte first at consecutive
// indices, computed in 8 bits (0xFF is followed by 0x00).
std::uint16_t reg_read_flag(std::uint8_t r);  // 1 when status bit 2 is set
std::uint8_t reg_read8(std::uint8_t r);
std::uint16_t reg_read16(std::uint8_t r);
std::uint32_t reg_read24(std::uint8_t r);  // top byte 0
void reg_write8(std::uint8_t value, std::uint8_t r);
void reg_write16(std::uint16_t value, std::uint8_t r);
