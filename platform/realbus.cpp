// The port operations on the real clock: on the simulated bus, paced to the host's clock
// at the bus's costs; on the host bus (--bus host), the host's own I/O ports, with every
// access checked against the ports granted to the program. Both watch the main line for
// stalls: a gap between two platform operations longer than one counter step, while the
// tick is hooked, is counted and traced.
#include <cstdio>
#include <unistd.h>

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
  process_message(line);
  _exit(255);
}

}  // namespace

bool tick_hooked() {
  return machine.cpu.vectors[tick_vector].load(std::memory_order_relaxed) != bios_iret;
}

std::int64_t real_op() {
  const std::int64_t t = host_now(&machine.host);
  if (machine.cpu.in_tick) return t;  // the tick's own accesses are not the main line's
  machine.cpu.relaxed_last = false;
  const std::int64_t held = host_watch_main_line(&machine.host, t);
  if (held && machine.trace.active) trace_stall(&machine.trace, t, held);
  return t;
}

std::uint8_t real_port_in(std::uint16_t port) {
  const std::int64_t t = real_op();
  std::uint8_t value;
  if (on_host_bus()) {
    if (!hostio_port_allowed(port)) ungranted_port(port, "a read");
    value = hostio_in(port);
  } else {
    value = bus_read(&machine.bus, &machine.speaker, port, t);
  }
  emit(SimEventKind::in, port, value, t);
  if (!on_host_bus()) pace(t, sim_port_ns);
  return value;
}

void real_port_out(std::uint16_t port, std::uint8_t value) {
  const std::int64_t t = real_op();
  if (on_host_bus()) {
    if (!hostio_port_allowed(port)) ungranted_port(port, "a write");
    hostio_out(port, value);
  } else {
    bus_write(&machine.bus, &machine.speaker, port, value, t);
  }
  emit(SimEventKind::out, port, value, t);
  if (!on_host_bus()) pace(t, sim_port_ns);
}

// A poll that follows another with nothing in between, no look at the time and
// interrupts enabled waits for the tick and nothing else: it sleeps until shortly before
// the tick is due, as a processor halts until its next interrupt. Not when a tick came
// since the previous poll returned: the caller may not have seen it yet, and would
// sleep through to the tick after.
void real_relax() {
  Cpu& cpu = machine.cpu;
  const bool idle = cpu.relaxed_last && !cpu.time_observed && cpu.interrupts && !cpu.in_tick;
  const std::int64_t t = real_op();
  if (!idle || !host_sleep_before_tick(&machine.host, t, cpu.relax_ticks)) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  cpu.relaxed_last = true;
  cpu.time_observed = false;
  cpu.relax_ticks = machine.host.expirations.load(std::memory_order_relaxed);
}

// A timed wait on either bus: on the host it stands in for the write to an unused port
// that a PC program makes, which this program may not touch.
void real_io_pause() {
  const std::int64_t t = real_op();
  emit(SimEventKind::pause, 0, 0, t);
  pace(t, sim_pause_ns);
}
