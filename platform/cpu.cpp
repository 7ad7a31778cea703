// The processor of the simulated PC: its virtual time, its interrupt flag and the timer
// tick it takes, the idle poll of a busy wait, and on the real clock the main line's
// watch for stalls.
#include "platform/internal/cpu.h"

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
  cpu->tick_twice_at.store(0);
  cpu->interrupts = 1;
  cpu->in_tick = 0;
  cpu->bios_ticks.store(0);
  for (auto& v : cpu->vectors) v.store(bios_iret);
}

namespace {

// One run of the tick: the trace's event, the BIOS's count, then interrupt 1Ch with
// interrupts masked.
void run_tick(Cpu* cpu) {
  cpu_emit(cpu, SimEventKind::tick, 0, 0, cpu_now(cpu));
  if (cpu_on_virtual_clock(cpu)) cpu->now += sim_tick_entry_ns;
  const std::sig_atomic_t flag = cpu->interrupts;
  cpu->in_tick = 1;
  cpu->interrupts = 0;
  cpu->bios_ticks.fetch_add(1, std::memory_order_relaxed);     // the BIOS's tick count
  cpu->vectors[tick_vector].load(std::memory_order_relaxed)();  // then interrupt 1Ch
  cpu->interrupts = flag;
  cpu->in_tick = 0;
  cpu_emit(cpu, SimEventKind::tick_end, 0, 0, cpu_now(cpu));
}

}  // namespace

void cpu_take_tick(Cpu* cpu) {
  // Ticks missed while masked are lost: one at most stays pending.
  if (cpu_on_virtual_clock(cpu)) {
    cpu->next_tick = (cpu->now / sim_tick_ns + 1) * sim_tick_ns;
    cpu_refresh(cpu);
  }
  run_tick(cpu);
  // A tick delivered twice: its second run follows the first at once.
  const std::uint32_t twice = cpu->tick_twice_at.load(std::memory_order_relaxed);
  if (twice != 0 && cpu->bios_ticks.load(std::memory_order_relaxed) == twice) {
    cpu->tick_twice_at.store(0, std::memory_order_relaxed);
    run_tick(cpu);
  }
}

// On the real clock the signal is blocked before IF reads clear and unblocked after it
// reads set, so that a tick never meets a flag that disagrees with the mask.
void cpu_set_interrupts(Cpu* cpu, bool enabled) {
  const bool signal = !cpu_on_virtual_clock(cpu) && !cpu->in_tick;
  if (!enabled && signal) host_mask(true);
  cpu->interrupts = enabled;
  if (enabled && signal) host_mask(false);
}

// A poll that follows the previous one with no platform operation in between, and no
// look at the time, can only be waiting for the tick: like a processor halted until its
// next interrupt, it skips the polls that would see nothing, to the first one on the same
// grid that takes the tick. Output and traces are those of polling all the way.
void cpu_poll(Cpu* cpu) {
  if (cpu->now == cpu->relax_end && !cpu->time_observed && cpu->interrupts &&
      cpu->now < cpu->next_tick) {
    const std::int64_t idle = (cpu->next_tick - cpu->now + sim_poll_ns - 1) / sim_poll_ns;
    cpu->now += idle * sim_poll_ns;
  }
  cpu_begin_virtual_op(cpu, sim_poll_ns);
  cpu->relax_end = cpu->now;
  cpu->time_observed = false;
}

bool cpu_tick_hooked(const Cpu* cpu) {
  return cpu->vectors[tick_vector].load(std::memory_order_relaxed) != bios_iret;
}

std::int64_t cpu_real_op(Cpu* cpu) {
  const std::int64_t t = host_now(cpu->host);
  if (cpu->in_tick) return t;  // the tick's own accesses are not the main line's
  cpu->relaxed_last = false;
  const std::int64_t held = host_watch_main_line(cpu->host, t);
  if (held && cpu->trace->active) trace_stall(cpu->trace, t, held);
  return t;
}

// A poll that follows another with nothing in between, no look at the time and
// interrupts enabled waits for the tick and nothing else: it sleeps until shortly before
// the tick is due, as a processor halts until its next interrupt. Not when a tick came
// since the previous poll returned: the caller may not have seen it yet, and would
// sleep through to the tick after.
void cpu_relax_real(Cpu* cpu) {
  const bool idle = cpu->relaxed_last && !cpu->time_observed && cpu->interrupts && !cpu->in_tick;
  const std::int64_t t = cpu_real_op(cpu);
  if (!idle || !host_sleep_before_tick(cpu->host, t, cpu->relax_ticks)) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  cpu->relaxed_last = true;
  cpu->time_observed = false;
  cpu->relax_ticks = cpu->host->expirations.load(std::memory_order_relaxed);
}
