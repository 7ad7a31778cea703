// The platform operations of platform/pc.h, and what a program tells the report
// (platform/report.h), on the simulated PC: each is a thin adapter onto the machine's
// parts (platform/internal/machine.h).
//
// The port read and the pause are the measurement's sampling loop. Their fast path
// costs a few instructions: on the virtual clock, with no tick due and nothing tracing,
// a pause only advances the clock, and a read that its range's steady value answers
// (the counter between two steps) only that and the table's look-up. Anything else
// takes the whole way, out of line.
#include <cstdarg>

#include "platform/internal/exit.h"
#include "platform/internal/machine.h"
#include "platform/internal/realbus.h"

namespace {

[[gnu::noinline]] std::uint8_t port_in_slow(std::uint16_t port) {
  Cpu* cpu = &machine.cpu;
  if (!cpu_on_virtual_clock(cpu)) return real_port_in(port);
  const std::int64_t t = cpu_begin_virtual_op(cpu, sim_port_ns);
  const std::uint8_t value = bus_read(&machine.bus, port, t);
  cpu_emit(cpu, SimEventKind::in, port, value, t);
  return value;
}

[[gnu::noinline]] void io_pause_slow() {
  Cpu* cpu = &machine.cpu;
  if (!cpu_on_virtual_clock(cpu)) return real_io_pause();
  cpu_emit(cpu, SimEventKind::pause, 0, 0, cpu_begin_virtual_op(cpu, sim_pause_ns));
}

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

void port_out(std::uint16_t port, std::uint8_t value) {
  Cpu* cpu = &machine.cpu;
  if (!cpu_on_virtual_clock(cpu)) return real_port_out(port, value);
  const std::int64_t t = cpu_begin_virtual_op(cpu, sim_port_ns);
  bus_write(&machine.bus, port, value, t);
  cpu_emit(cpu, SimEventKind::out, port, value, t);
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
