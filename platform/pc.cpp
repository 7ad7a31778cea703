// The platform operations of platform/pc.h on the simulated PC: each is a thin adapter
// onto the machine's parts (platform/internal/machine.h). The port, pause and mask
// operations are the measurement's hot path: they stay inline down to the card.
#include <cstdarg>

#include "platform/internal/machine.h"

std::uint8_t port_in(std::uint16_t port) {
  if (!on_virtual_clock()) return real_port_in(port);
  const std::int64_t t = begin_virtual_op(sim_port_ns);
  const std::uint8_t value = bus_read(&machine.bus, &machine.speaker, port, t);
  emit(SimEventKind::in, port, value, t);
  return value;
}

void port_out(std::uint16_t port, std::uint8_t value) {
  if (!on_virtual_clock()) return real_port_out(port, value);
  const std::int64_t t = begin_virtual_op(sim_port_ns);
  bus_write(&machine.bus, &machine.speaker, port, value, t);
  emit(SimEventKind::out, port, value, t);
}

void io_pause() {
  if (!on_virtual_clock()) return real_io_pause();
  emit(SimEventKind::pause, 0, 0, begin_virtual_op(sim_pause_ns));
}

void interrupts_off() {
  const std::int64_t t = begin_op(sim_mask_ns);
  cpu_set_interrupts(false);
  emit(SimEventKind::cli, 0, 0, t);
}

void interrupts_on() {
  const std::int64_t t = begin_op(sim_mask_ns);
  emit(SimEventKind::sti, 0, 0, t);
  cpu_set_interrupts(true);  // on the real clock a pending tick arrives right here
  if (on_virtual_clock()) take_due_tick();
}

void cpu_relax() {
  if (on_virtual_clock()) cpu_poll();
  else real_relax();
}

std::uint32_t host_disturbances() {
  const std::uint32_t injected = machine.cpu.injected_disturbances;
  if (on_virtual_clock()) return injected;
  const HostWatch& w = machine.host.watch;
  return injected + w.stalls.load(std::memory_order_relaxed) +
         w.late_ticks.load(std::memory_order_relaxed) +
         w.skewed_windows.load(std::memory_order_relaxed);
}

InterruptHandler vector_get(std::uint8_t number) {
  process_notice_break();
  begin_op(sim_vector_ns);
  return machine.cpu.vectors[number].load();
}

void vector_set(std::uint8_t number, InterruptHandler handler) {
  process_notice_break();
  const std::int64_t t = begin_op(sim_vector_ns);
  machine.cpu.vectors[number].store(handler ? handler : bios_iret);
  emit(handler && handler != bios_iret ? SimEventKind::vector_hooked : SimEventKind::vector_bios,
       number, 0, t);
}

void interrupt_chain(InterruptHandler handler) {
  const bool enabled = machine.cpu.interrupts;  // the flags, as an interrupt pushes them
  if (enabled) cpu_set_interrupts(false);
  handler();
  if (enabled) cpu_set_interrupts(true);
}

void console_print(const char* format, ...) {
  process_notice_break();
  begin_op(sim_console_ns);
  va_list ap;
  va_start(ap, format);
  console_format(&machine.console, format, ap);
  va_end(ap);
  console_flush(&machine.console);
  if (!on_virtual_clock()) host_watch_resume(&machine.host);  // a slow terminal is no stall
}

int console_read_char() {
  process_notice_break();
  begin_op(sim_console_ns);
  console_flush(&machine.console);
  const int c = console_read_line(&machine.console, &machine.process.break_pending,
                                  process_notice_break);
  if (!on_virtual_clock()) host_watch_resume(&machine.host);  // waiting for ENTER is no stall
  return c;
}

void break_handler_set(BreakHandler handler) { machine.process.break_handler = handler; }

void process_exit(int status) {
  process_notice_break();
  process_finish(status, begin_op(sim_console_ns));
}
