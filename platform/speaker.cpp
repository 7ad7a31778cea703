// The speaker side of the PC: channel 2 of the interval timer and the system control
// port. For now the ports only hold what is written to them.
#include "platform/machine.h"

namespace {
std::uint8_t control_port = 0;
}

void pit_reset() { control_port = 0; }
bool pit_decodes(std::uint16_t port) { return port == 0x42 || port == 0x43 || port == 0x61; }
std::uint8_t pit_read(std::uint16_t port, std::int64_t) { return port == 0x61 ? control_port : 0xFF; }
void pit_write(std::uint16_t port, std::uint8_t value, std::int64_t) {
  if (port == 0x61) control_port = value;
}
bool pit_open(const char*, char*, std::size_t) { return true; }
void pit_finish(std::int64_t) {}
