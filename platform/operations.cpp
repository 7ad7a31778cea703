// The platform operations of platform/pc.h, and what a program tells the report
// (platform/report.h), on the simulated PC: each is a thin adapter onto the machine's
// parts (platform/internal/machine.h).
//
// The port read and the pause are the measurement's sampling loop. Their fast path
// costs a few instructions: on the virtual clock, with no tick due and nothing tracing,
// a pause only advances the clock, and a read that its range's steady value answers
// (the counter between two steps) only that and the table's look-up. A read, a pause
// and a read of one port (port_in_twice, how every counter reading opens) take one such
// check for all three, made at the second read's time. Anything else takes the whole
// way, out of line.
#include <cstdarg>
#include <cstdio>

#include <unistd.h>

#include "platform/exit_status.h"
#include "platform/internal/exit.h"
#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

namespace {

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

// The steps of every port access and pause, written once for both clocks: its time (on
// the virtual clock a due tick comes in first; on the real clock a stall since the
// operation before is counted), what answers it (the simulated bus, or on the host bus
// this PC's own ports, every one checked against those granted), its event, and on the
// real clock the wait that makes it last its bus cost (but for a port of this PC's own,
// which takes the time the PC takes). Made for each clock, so that the virtual clock's
// way has no test of the real one's in it.
template <SimEventKind kind, bool virtual_clock>
std::uint8_t access(std::uint16_t port, std::uint8_t value) {
  Cpu* cpu = &machine.cpu;
  constexpr std::int64_t cost = kind == SimEventKind::pause ? sim_pause_ns : sim_port_ns;
  const std::int64_t t = virtual_clock ? cpu_begin_virtual_op(cpu, cost) : cpu_real_op(cpu);
  const bool host = !virtual_clock && machine.bus_kind == SimBus::host;
  if constexpr (kind == SimEventKind::in) {
    if (!host) value = bus_read(&machine.bus, port, t);
    else if (hostio_port_allowed(port)) value = hostio_in(port);
    else ungranted_port(port, "a read");
  } else if constexpr (kind == SimEventKind::out) {
    if (!host) bus_write(&machine.bus, port, value, t);
    else if (hostio_port_allowed(port)) hostio_out(port, value);
    else ungranted_port(port, "a write");
  }
  cpu_emit(cpu, kind, port, value, t);
  if (!virtual_clock && (kind == SimEventKind::pause || !host)) cpu_pace(cpu, t, cost);
  return value;
}

template <SimEventKind kind>
std::uint8_t access_on_its_clock(std::uint16_t port, std::uint8_t value) {
  return cpu_on_virtual_clock(&machine.cpu) ? access<kind, true>(port, value)
                                            : access<kind, false>(port, value);
}

[[gnu::noinline]] std::uint8_t port_in_slow(std::uint16_t port) {
  return access_on_its_clock<SimEventKind::in>(port, 0);
}

// On the host it stands in for the write to an unused port that a PC program makes,
// which this program may not touch.
[[gnu::noinline]] void io_pause_slow() { access_on_its_clock<SimEventKind::pause>(0, 0); }

}  // namespace

std::uint8_t port_in(std::uint16_t port) {
  Cpu* cpu = &machine.cpu;
  const Bus* bus = &machine.bus;
  const std::int64_t t = cpu->now;
  const BusSteady& s = bus->steady[bus->owner[port]];
  if (t < cpu->fast_until && bus_steady_answers(s, port, t)) {
    cpu->now = t + sim_port_ns;
    return s.value;
  }
  return port_in_slow(port);
}

namespace {

// The three steps where the steady value does not answer them all: the first reading
// in the high byte, the second in the low one. While no tick comes in before the second
// read and nothing records, each read is only the bus's answer at its time and each step
// only advances the clock (as access() would have it); else each step takes its own way.
[[gnu::noinline]] std::uint16_t port_in_twice_slow(std::uint16_t port) {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu->now, second = t + sim_port_ns + sim_pause_ns;
  if (second < cpu->fast_until) {
    const std::uint8_t a = bus_read(&machine.bus, port, t);
    const std::uint8_t b = bus_read(&machine.bus, port, second);
    cpu->now = second + sim_port_ns;
    return static_cast<std::uint16_t>(a << 8 | b);
  }
  const std::uint8_t first = port_in(port);
  io_pause();
  return static_cast<std::uint16_t>(first << 8 | port_in(port));
}

}  // namespace

// The first read, the pause and the second read come at t, t + sim_port_ns and
// t + sim_port_ns + sim_pause_ns. Where the last of these is before both the next tick
// and the end of the steady value, so are the others: each step would take its fast
// path, nothing between them changes the bus or the tick, and both reads give the
// steady value.
std::uint8_t port_in_twice(std::uint16_t port, std::uint8_t& first) {
  Cpu* cpu = &machine.cpu;
  const Bus* bus = &machine.bus;
  const std::int64_t second = cpu->now + sim_port_ns + sim_pause_ns;
  const BusSteady& s = bus->recent;  // where it is the port's, its range's in the table
  if (second < cpu->fast_until && bus_steady_answers(s, port, second)) {
    cpu->now = second + sim_port_ns;
    first = s.value;
    return s.value;
  }
  const std::uint16_t both = port_in_twice_slow(port);
  first = static_cast<std::uint8_t>(both >> 8);
  return static_cast<std::uint8_t>(both);
}

void port_out(std::uint16_t port, std::uint8_t value) {
  access_on_its_clock<SimEventKind::out>(port, value);
}

void io_pause() {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu->now;
  if (t < cpu->fast_until) {
    cpu->now = t + sim_pause_ns;
    return;
  }
  io_pause_slow();
}

void interrupts_off() {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_begin_op(cpu, sim_mask_ns);
  cpu_set_interrupts(cpu, false);
  cpu_emit(cpu, SimEventKind::cli, 0, 0, t);
}

void interrupts_on() {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_begin_op(cpu, sim_mask_ns);
  cpu_emit(cpu, SimEventKind::sti, 0, 0, t);
  cpu_set_interrupts(cpu, true);  // on the real clock a pending tick arrives right here
  if (cpu_on_virtual_clock(cpu)) cpu_take_due_tick(cpu);
}

void cpu_relax() {
  if (cpu_on_virtual_clock(&machine.cpu)) cpu_poll(&machine.cpu);
  else cpu_relax_real(&machine.cpu);
}

std::uint32_t host_disturbances() {
  const std::uint32_t injected = machine.cpu.injected_disturbances;
  if (cpu_on_virtual_clock(&machine.cpu)) return injected;
  const HostWatch& w = machine.host.watch;
  return injected + w.stalls.load(std::memory_order_relaxed) +
         w.late_ticks.load(std::memory_order_relaxed) +
         w.skewed_windows.load(std::memory_order_relaxed);
}

void host_window(bool open) { host_watch_window(&machine.host.watch, open); }

InterruptHandler vector_get(std::uint8_t number) {
  take_pending_break();
  cpu_begin_op(&machine.cpu, sim_vector_ns);
  return machine.cpu.vectors[number].load();
}

void vector_set(std::uint8_t number, InterruptHandler handler) {
  take_pending_break();
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_begin_op(cpu, sim_vector_ns);
  cpu->vectors[number].store(handler ? handler : bios_iret);
  cpu_emit(cpu,
           handler && handler != bios_iret ? SimEventKind::vector_hooked
                                           : SimEventKind::vector_bios,
           number, 0, t);
}

void interrupt_chain(InterruptHandler handler) {
  Cpu* cpu = &machine.cpu;
  const bool enabled = cpu->interrupts;  // the flags, as an interrupt pushes them
  if (enabled) cpu_set_interrupts(cpu, false);
  handler();
  if (enabled) cpu_set_interrupts(cpu, true);
}

void console_print(ConsoleFormat format, ...) {
  take_pending_break();
  cpu_begin_op(&machine.cpu, sim_console_ns);
  va_list ap;
  va_start(ap, format);
  console_format(&machine.console, format.text, ap);
  va_end(ap);
  console_flush(&machine.console);
  if (!cpu_on_virtual_clock(&machine.cpu))
    host_watch_resume(&machine.host);  // a slow terminal is no stall
}

int console_read_char() {
  take_pending_break();
  cpu_begin_op(&machine.cpu, sim_console_ns);
  console_flush(&machine.console);
  const int c = console_read_line(&machine.console, &machine.process.break_pending,
                                  take_pending_break);
  if (!cpu_on_virtual_clock(&machine.cpu))
    host_watch_resume(&machine.host);  // waiting for ENTER is no stall
  return c;
}

void break_handler_set(BreakHandler handler) { machine.process.break_handler = handler; }

void process_exit(int status) {
  take_pending_break();
  finish_run(status, cpu_begin_op(&machine.cpu, sim_console_ns));
}

// ---- what the program tells the report --------------------------------------------

void report_card(const char* model, std::uint16_t address, std::uint16_t index) {
  report_note_card(&machine.report, model, address, index);
}
void report_no_card() { report_note_no_card(&machine.report); }
void report_test(const ReportTest& test) { report_note_test(&machine.report, test); }
void report_pass(const ReportPass& pass) { report_note_pass(&machine.report, pass); }
void report_check(const ReportCheck& check) { report_note_check(&machine.report, check); }
void report_told_by(const char* how) { report_note_told_by(&machine.report, how); }
void report_verdict_basis(bool host_could_change, const char* why) {
  report_note_verdict_basis(&machine.report, host_could_change, why);
}
void report_window(std::uint16_t measurements, bool disturbed) {
  report_note_window(&machine.report, measurements, disturbed);
}
