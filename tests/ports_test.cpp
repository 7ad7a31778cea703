// The card's port operations, checked at port level on the simulated bus.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardlib/ports.h"
#include "tests/support.h"

namespace {

using Lines = std::vector<std::string>;

// Compares each of the seven addresses, so one expectation can check a whole port set.
bool same_ports(const CardPorts& a, const CardPorts& b) {
  return a.base == b.base && a.control == b.control && a.index == b.index &&
         a.status == b.status && a.data == b.data && a.counter == b.counter && a.mode == b.mode;
}

TEST(CardPorts, StartAt0x238AndSelectingTouchesNoPort) {
  boot();
  // Offsets from the base: control +1, index and status share +2, data +3, counter +5, mode +7; at
  // 0x2B8 the same offsets give 0x2B9, 0x2BA, 0x2BA, 0x2BB, 0x2BD and 0x2BF.
  const CardPorts initial{0x238, 0x239, 0x23A, 0x23A, 0x23B, 0x23D, 0x23F};
  EXPECT_TRUE(same_ports(card_ports, initial));
  BusLog log;
  card_select_base(0x2B8);
  const CardPorts at_2b8{0x2B8, 0x2B9, 0x2BA, 0x2BA, 0x2BB, 0x2BD, 0x2BF};
  EXPECT_TRUE(same_ports(card_ports, at_2b8));
  card_select_base(0x238);
  EXPECT_TRUE(same_ports(card_ports, initial));
  // The recorder saw nothing, so selecting a base only recomputes the addresses and never touches
  // the bus.
  EXPECT_EQ(log.size(), 0u);
}

TEST(CardPorts, AddressesWrapIn16Bits) {
  boot();
  // The sums are taken in 16 bits: 0xFFFC + 5 = 0x10001 keeps 0x0001, and 0xFFFC + 7 = 0x10003
  // keeps 0x0003.
  card_select_base(0xFFFC);
  EXPECT_EQ(card_ports.counter, 0x0001);
  EXPECT_EQ(card_ports.mode, 0x0003);
}

// One row of the port table: an operation, the card it meets, what it does on the bus
// and what it returns.
struct PortCase {
  const char* name;
  SimCardConfig card;
  std::function<unsigned()> operation;
  Lines expected;
  // Compared with what the operation returns; rows whose operation has no result return 0 and
  // expect 0.
  unsigned result;
};

// A txb2 whose status read gives 0x08, which the probe row takes as not ready.
SimCardConfig busy_card() {
  SimCardConfig c = card(SimModel::txb2);
  c.busy = true;
  return c;
}

std::vector<PortCase> port_cases() {
  const SimCardConfig txb2 = card(SimModel::txb2);
  SimCardConfig txb1 = card(SimModel::txb1);
  // With this set, the txb1 reset row reads status 0x00 and goes on to write the control port,
  // while the plain txb2 reads 0x08 and stops.
  txb1.ppi_ready = true;
  return {
      {"probe ready", txb2, [] { return card_probe(); }, {"in 0x023A 0x00", "out 0x0239 0x00"}, 1},
      {"probe busy", busy_card(), [] { return card_probe(); }, {"in 0x023A 0x08"}, 0},
      {"reset txb2", txb2, [] { return card_reset(); },
       {"out 0x0238 0x00", "out 0x0238 0x00", "out 0x0238 0x00", "in 0x023A 0x08"}, 0},
      {"reset txb1", txb1, [] { return card_reset(); },
       {"out 0x0238 0x00", "out 0x0238 0x00", "out 0x0238 0x00", "in 0x023A 0x00",
        "out 0x0239 0x00"},
       1},
      {"read base", txb2, [] { return unsigned{card_read_base()}; }, {"in 0x0238 0x00"}, 0},
      {"init ppi", txb2, [] { card_init_ppi(); return 0u; }, {"out 0x023F 0x93"}, 0},
      {"read flag", txb2, [] { return unsigned{reg_read_flag(0x10)}; },
       {"cli", "out 0x023A 0x10", "pause", "in 0x023A 0x00", "sti"}, 0},
      {"read8", txb2, [] { return unsigned{reg_read8(0x05)}; },
       {"cli", "out 0x023A 0x05", "pause", "in 0x023B 0x00", "sti"}, 0},
      {"read16 wraps the index", txb2, [] { return unsigned{reg_read16(0xFF)}; },
       {"cli", "out 0x023A 0xFF", "pause", "in 0x023B 0x00", "pause", "out 0x023A 0x00", "pause",
        "in 0x023B 0x00", "sti"},
       0},
      {"read24", txb2, [] { return unsigned{reg_read24(0x20)}; },
       {"cli", "out 0x023A 0x20", "pause", "in 0x023B 0x00", "pause", "out 0x023A 0x21", "pause",
        "in 0x023B 0x00", "pause", "out 0x023A 0x22", "pause", "in 0x023B 0x00", "sti"},
       0},
      {"write8 (value first)", txb2, [] { reg_write8(0xAB, 0x30); return 0u; },
       {"cli", "out 0x023A 0x30", "pause", "out 0x023B 0xAB", "sti"}, 0},
      {"write16 wraps the index", txb2, [] { reg_write16(0x1234, 0xFF); return 0u; },
       {"cli", "out 0x023A 0xFF", "pause", "out 0x023B 0x34", "pause", "out 0x023A 0x00", "pause",
        "out 0x023B 0x12", "sti"},
       0},
  };
}

TEST(CardPorts, EachOperationMakesExactlyItsAccesses) {
  for (const PortCase& c : port_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh machine per row keeps one row's register and card state from reaching the next; the
    // log starts after boot, so boot's own accesses are not counted.
    boot(config_with({c.card}));
    BusLog log;
    EXPECT_EQ(c.operation(), c.result);
    EXPECT_EQ(log.port_lines(), c.expected);
  }
}

TEST(CardPorts, RegistersRoundTripLeastSignificantByteFirst) {
  boot();
  // The low byte 0xEF goes to 0xFF and the high byte 0xBE to 0xFF + 1, which wraps to 0x00.
  reg_write16(0xBEEF, 0xFF);
  SimCardView view;
  ASSERT_TRUE(sim_card_view(0, &view));
  EXPECT_EQ(view.registers[0xFF], 0xEF);
  EXPECT_EQ(view.registers[0x00], 0xBE);
  EXPECT_EQ(reg_read16(0xFF), 0xBEEF);
  reg_write8(0x12, 0x01);
  // The bytes at 0xFF, 0x00 and 0x01 are 0xEF, 0xBE and 0x12, least significant first, giving
  // 0x12BEEF.
  EXPECT_EQ(reg_read24(0xFF), 0x12BEEFu);
  EXPECT_EQ(reg_read8(0x00), 0xBE);
  // Status bit 2 shows bit 7 of the selected register.
  EXPECT_EQ(reg_read_flag(0x00), 1);
  // Register 0x00 holds 0xBE, bit 7 set, so its flag is 1; 0x01 holds 0x12, bit 7 clear, so its
  // flag is 0.
  EXPECT_EQ(reg_read_flag(0x01), 0);
}

TEST(CardPorts, ProbeOnAnEmptyBusSeesNotReady) {
  boot(config_with({}));
  BusLog log;
  EXPECT_EQ(card_probe(), 0);
  // An empty bus reads 0xFF, which is not ready, so the probe stops after one status read and
  // never writes the control port.
  EXPECT_EQ(log.port_lines(), (Lines{"in 0x023A 0xFF"}));
}

TEST(CounterRead, ConstantBusSettlesAfterTwoReads) {
  boot(config_with({}));
  BusLog log;
  // Two equal readings of 0xFF settle at once, and the two readings make the high and low bytes of
  // 0xFFFF.
  EXPECT_EQ(counter_read(), 0xFFFF);
  EXPECT_EQ(log.port_lines(), (Lines{"in 0x023D 0xFF", "pause", "in 0x023D 0xFF"}));
  EXPECT_EQ(counter_read8(), 0xFF);
  EXPECT_EQ(counter_last.load(), 0xFF);
}

TEST(CounterRead, CounterChangingAtEveryReadGivesUpAfterElevenReads) {
  boot(config_with({}));
  ScriptedPort counter;
  // Every read returns a new value, so no two readings ever agree.
  for (int v = 1; v <= 20; ++v) counter.values.push_back(static_cast<std::uint8_t>(v));
  attach(counter);
  BusLog log;
  EXPECT_EQ(counter_read(), 0x0A0B);  // the 11th reading, the 10th before it
  EXPECT_EQ(counter.reads, 11u);
  EXPECT_EQ(counter_last.load(), 11);
  // The one pause comes after the first read.
  const Lines lines = log.port_lines();
  // Eleven reads plus the one pause.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "pause");
}

TEST(CounterRead, SettlesOnTheFirstTwoEqualReadings) {
  boot(config_with({}));
  ScriptedPort counter;
  // 5 against 9 and 9 against 6 differ, then 6 against 6 agree after four reads; the 7 is never
  // read.
  counter.values = {5, 9, 6, 6, 7};  // a torn read (9) between two good ones
  attach(counter);
  EXPECT_EQ(counter_read(), 0x0606);
  EXPECT_EQ(counter.reads, 4u);
}

TEST(CounterRead, RegisterSequencesHoldADueTickOffUntilUnmasked) {
  boot();
  // 3000 ns before the tick, so it falls due while read24's 13 masked lines run.
  run_until(sim_tick_ns - 3000);  // the tick falls due inside the sequence
  BusLog log;
  reg_read24(0x00);
  const Lines lines = log.lines();
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], "cli");
  EXPECT_EQ(lines[12], "sti");
  EXPECT_EQ(lines[13], "tick");
  EXPECT_EQ(sim_bios_ticks(), 1u);
}

}  // namespace
