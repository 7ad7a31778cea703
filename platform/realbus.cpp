// The port operations on the real clock: on the simulated bus, paced to the host's clock
// at the bus's costs; on the host bus (--bus host), the host's own I/O ports, with every
// access checked against the ports granted to the program. Both watch the main line for
// stalls (cpu_real_op): a gap between two platform operations longer than one counter
// step, while the tick is hooked, is counted and traced.
#include "platform/internal/realbus.h"

#include <cstdio>
#include <unistd.h>

#include "platform/exit_status.h"
#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

namespace {

bool on_host_bus() { return machine.bus_kind == SimBus::host; }

// An access the program was never granted: a fatal error, with no clean-up, as a fault
// of the processor would be.
[[noreturn]] void ungranted_port(std::uint16_t port, const char* how) {
  char line[160];
  std::snprintf(line, sizeof line,
                "fatal: %s of port 0x%04X, outside the ports granted to this program "
                "(the card's candidate ports, 0x42, 0x43 and 0x61)",
                how, static_cast<unsigned>(port));
  process_message(&machine.process, line);
  _exit(exit_fatal);
}

}  // namespace

std::uint8_t real_port_in(std::uint16_t port) {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_real_op(cpu);
  std::uint8_t value;
  if (on_host_bus()) {
    if (!hostio_port_allowed(port)) ungranted_port(port, "a read");
    value = hostio_in(port);
  } else {
    value = bus_read(&machine.bus, port, t);
  }
  cpu_emit(cpu, SimEventKind::in, port, value, t);
  if (!on_host_bus()) cpu_pace(cpu, t, sim_port_ns);
  return value;
}

void real_port_out(std::uint16_t port, std::uint8_t value) {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_real_op(cpu);
  if (on_host_bus()) {
    if (!hostio_port_allowed(port)) ungranted_port(port, "a write");
    hostio_out(port, value);
  } else {
    bus_write(&machine.bus, port, value, t);
  }
  cpu_emit(cpu, SimEventKind::out, port, value, t);
  if (!on_host_bus()) cpu_pace(cpu, t, sim_port_ns);
}

// On the host it stands in for the write to an unused port that a PC program makes,
// which this program may not touch.
void real_io_pause() {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_real_op(cpu);
  cpu_emit(cpu, SimEventKind::pause, 0, 0, t);
  cpu_pace(cpu, t, sim_pause_ns);
}
