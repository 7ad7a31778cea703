// The processor of the simulated PC: its virtual time, its interrupt flag and the timer
// tick it takes, and the idle poll of a busy wait.
#include "platform/internal/machine.h"

void bios_iret() {}

void cpu_reset(Cpu* cpu, SimClock clock) {
  cpu->clock = clock;
  cpu->now = 0;
  cpu->next_tick = sim_tick_ns;
  cpu->relax_end = -1;
  cpu->time_observed = false;
  cpu->relaxed_last = false;
  cpu->relax_ticks = 0;
  cpu->injected_disturbances = 0;
  cpu->interrupts = 1;
  cpu->in_tick = 0;
  cpu->bios_ticks.store(0);
  for (auto& v : cpu->vectors) v.store(bios_iret);
}

void cpu_take_tick() {
  Cpu& cpu = machine.cpu;
  const std::int64_t t = machine_now();
  // Ticks missed while masked are lost: one at most stays pending.
  if (on_virtual_clock()) cpu.next_tick = (t / sim_tick_ns + 1) * sim_tick_ns;
  emit(SimEventKind::tick, 0, 0, t);
  if (on_virtual_clock()) cpu.now += sim_tick_entry_ns;
  const std::sig_atomic_t flag = cpu.interrupts;
  cpu.in_tick = 1;
  cpu.interrupts = 0;
  cpu.bios_ticks.fetch_add(1, std::memory_order_relaxed);     // the BIOS's tick count
  cpu.vectors[tick_vector].load(std::memory_order_relaxed)();  // then interrupt 1Ch
  cpu.interrupts = flag;
  cpu.in_tick = 0;
  emit(SimEventKind::tick_end, 0, 0, machine_now());
}

// On the real clock the signal is blocked before IF reads clear and unblocked after it
// reads set, so that a tick never meets a flag that disagrees with the mask.
void cpu_set_interrupts(bool enabled) {
  const bool signal = !on_virtual_clock() && !machine.cpu.in_tick;
  if (!enabled && signal) host_mask(true);
  machine.cpu.interrupts = enabled;
  if (enabled && signal) host_mask(false);
}

// A poll that follows the previous one with no platform operation in between, and no
// look at the time, can only be waiting for the tick: like a processor halted until its
// next interrupt, it skips the polls that would see nothing, to the first one on the same
// grid that takes the tick. Output and traces are those of polling all the way.
void cpu_poll() {
  Cpu& cpu = machine.cpu;
  if (cpu.now == cpu.relax_end && !cpu.time_observed && cpu.interrupts && cpu.now < cpu.next_tick) {
    const std::int64_t idle = (cpu.next_tick - cpu.now + sim_poll_ns - 1) / sim_poll_ns;
    cpu.now += idle * sim_poll_ns;
  }
  begin_virtual_op(sim_poll_ns);
  cpu.relax_end = cpu.now;
  cpu.time_observed = false;
}
