// The simulated PC as one machine: it owns every part and wires them: the processor's
// links to the trace and the host's clock, once; at each sim_start the devices plugged
// into the bus, the output files handed to the trace and the speaker, the tick's signal
// to the processor. sim_stop ends the run's clock and writes the files out. The
// controls of platform/sim.h and platform/speaker.h that tests and tools use to watch
// the machine are here too.
#include <cstring>

#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

Machine machine;

namespace {

// The links between the parts, which never change: set before anything of the program
// runs, so that they hold before any start too (a break while the command line is read
// ends the process through the processor).
bool wire() {
  machine.cpu.trace = &machine.trace;
  machine.cpu.host = &machine.host;
  return true;
}
[[maybe_unused]] const bool wired = wire();

void take_tick_from_signal() { cpu_take_tick(&machine.cpu); }
bool tick_hooked() { return cpu_tick_hooked(&machine.cpu); }

// A test's device, as the bus calls it: every read and write reaches its own handlers.
std::uint8_t device_read(void* device, std::uint16_t port, std::int64_t, std::int64_t*) {
  const auto* d = static_cast<const SimDevice*>(device);
  return d->read ? d->read(d->context, port) : 0xFF;
}

void device_write(void* device, std::uint16_t port, std::uint8_t value, std::int64_t) {
  const auto* d = static_cast<const SimDevice*>(device);
  if (d->write) d->write(d->context, port, value);
}

// The bus with what is plugged in at power-on: the system board's ports, then the
// configured cards, powered on at time 0. (A test's devices come later, and answer
// first.)
void plug_in(const SimConfig& config) {
  bus_reset(&machine.bus, config.clock == SimClock::virtual_clock);
  speaker_reset(&machine.speaker);
  speaker_plug(&machine.speaker, &machine.bus);
  machine.card_count = config.card_count;
  for (int i = 0; i < config.card_count; ++i) {
    txb_power_on(&machine.cards[i], config.cards[i], txb_seed(config.seed, i), 0);
    txb_plug(&machine.cards[i], &machine.bus);
  }
  machine.device_count = 0;
}

void machine_reset(const SimConfig& config) {
  machine.bus_kind = config.bus;
  cpu_reset(&machine.cpu, config.clock);
  plug_in(config);
  trace_reset(&machine.trace);
  console_reset(&machine.console);
  process_reset(&machine.process);
  host_reset(&machine.host);
  report_reset(&machine.report, config);
  cpu_refresh(&machine.cpu);
}

}  // namespace

void machine_abandon_outputs() {
  trace_open(&machine.trace, nullptr);
  cpu_refresh(&machine.cpu);
  speaker_open(&machine.speaker, nullptr);
  outputs_abandon(&machine.outputs);
}

bool sim_start(const SimConfig& config, char* message, std::size_t size) {
  if (machine.started) sim_stop();
  machine_reset(config);
  process_catch_breaks(&machine.process);
  Outputs& o = machine.outputs;
  if (!outputs_open(&o, config, &machine.process.break_pending, message, size)) return false;
  trace_open(&machine.trace, o.trace.fd >= 0 ? &o.trace : nullptr);
  cpu_refresh(&machine.cpu);
  speaker_open(&machine.speaker, o.speaker.fd >= 0 ? &o.speaker : nullptr);
  if (config.clock == SimClock::real_clock &&
      !host_start(&machine.host, take_tick_from_signal, tick_hooked, message, size)) {
    machine_abandon_outputs();
    return false;
  }
  machine.started = true;
  return true;
}

void sim_stop() {
  if (!machine.started) return;
  const std::int64_t end = cpu_now(&machine.cpu);
  if (!cpu_on_virtual_clock(&machine.cpu)) {
    host_stop(&machine.host);
    realtime_leave();  // real-time scheduling lasts the run, not the exit's file work
  }
  machine.cpu.interrupts = 1;
  speaker_finish(&machine.speaker, end);
  trace_close(&machine.trace);
  cpu_refresh(&machine.cpu);
  machine.started = false;
}

std::int64_t sim_now_ns() {
  machine.cpu.time_observed = true;
  return cpu_now(&machine.cpu);
}
std::uint32_t sim_bios_ticks() { return machine.cpu.bios_ticks.load(); }
InterruptHandler sim_bios_vector() { return bios_iret; }
InterruptHandler sim_vector(std::uint8_t number) { return machine.cpu.vectors[number].load(); }
bool sim_interrupts_enabled() { return machine.cpu.interrupts != 0; }
void sim_raise_break() { machine.process.break_pending = 1; }
void sim_disturb(std::uint32_t n) { machine.cpu.injected_disturbances += n; }
void sim_tick_twice(std::uint32_t tick) { machine.cpu.tick_twice_at.store(tick); }
std::int64_t sim_worst_tick_lateness_ns() {
  return cpu_on_virtual_clock(&machine.cpu)
             ? 0
             : machine.host.worst_lateness.load(std::memory_order_relaxed);
}

SimHostFigures sim_host_figures() {
  SimHostFigures f{};
  if (cpu_on_virtual_clock(&machine.cpu)) return f;
  const HostWatch& w = machine.host.watch;
  f.late_ticks = w.late_ticks.load(std::memory_order_relaxed);
  f.worst_late_ns = w.worst_late_ns.load(std::memory_order_relaxed);
  f.stalls = w.stalls.load(std::memory_order_relaxed);
  f.worst_stall_ns = w.worst_stall_ns.load(std::memory_order_relaxed);
  f.skewed_windows = w.skewed_windows.load(std::memory_order_relaxed);
  f.worst_skew_ns = w.worst_skew_ns.load(std::memory_order_relaxed);
  return f;
}
bool sim_realtime_active() { return machine.realtime; }

void sim_record(SimEvent* buffer, std::size_t capacity) {
  trace_record(&machine.trace, buffer, capacity);
  cpu_refresh(&machine.cpu);
}
std::size_t sim_recorded() { return machine.trace.record_used; }
std::size_t sim_record_dropped() { return machine.trace.record_dropped; }

bool sim_attach(const SimDevice& device) {
  if (machine.device_count == machine_max_devices) return false;
  SimDevice* d = &machine.devices[machine.device_count++];
  *d = device;
  return bus_register(&machine.bus, d->first, d->last, BusRank::test_device, device_read,
                      device_write, d);
}

bool sim_card_view(int card, SimCardView* view) {
  if (card < 0 || card >= machine.card_count) return false;
  const TxbCard& c = machine.cards[card];
  std::memcpy(view->registers, c.registers, sizeof view->registers);
  view->index = c.index;
  view->counting = c.counting.load();
  view->not_ready = txb_not_ready(&c);
  view->control_bytes = c.control_bytes;
  view->mode_writes = c.mode_writes;
  view->mode = c.mode;
  return true;
}

void sim_console_capture(char* buffer, std::size_t capacity) {
  Console& c = machine.console;
  c.capture = capacity ? buffer : nullptr;
  c.capture_size = capacity;
  c.capture_used = 0;
  if (c.capture) c.capture[0] = '\0';
}

void sim_console_input(const char* text) { machine.console.input = text; }

void sim_exit_hook(void (*hook)(int)) { machine.process.exit_hook = hook; }

std::size_t sim_tone_count() { return machine.speaker.tone_count.load(std::memory_order_acquire); }
std::size_t sim_tones_dropped() {
  return machine.speaker.tones_dropped.load(std::memory_order_relaxed);
}

SimTone sim_tone(std::size_t i) {
  return i < sim_tone_count() ? machine.speaker.tones[i] : SimTone{0, 0, 0, 0.0};
}

bool sim_speaker_sounding() { return machine.speaker.sounding; }
