// The port operations on the real clock (realbus.cpp): the simulated bus paced to the
// host's clock, or the host's own ports.
#pragma once

#include <cstdint>

std::uint8_t real_port_in(std::uint16_t port);
void real_port_out(std::uint16_t port, std::uint8_t value);
// A timed wait on either bus.
void real_io_pause();
