// The processor of the simulated PC, the bottom of the machine: its clock, its interrupt
// flag and vector table, and the timer tick it takes (cpu.cpp); and what every platform
// operation begins and ends with, and the event it shows the trace.
//
// On the virtual clock every platform operation first lets a due tick in (an interrupt
// is taken between instructions), then does its work at the current time and costs its
// fixed amount of virtual time. On the real clock the tick is a signal and port
// accesses are paced to the same costs on the host's monotonic clock.
//
// The processor takes what it uses as links set at start: the run's trace, and the
// host's clock.
#pragma once

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>

#include "platform/internal/hostclock.h"
#include "platform/internal/trace.h"
#include "platform/sim.h"

inline constexpr std::uint8_t tick_vector = 0x1C;

struct Cpu {
  SimClock clock;
  std::int64_t now;        // virtual time, ns
  std::int64_t next_tick;  // virtual time the next tick is due
  // Until this time a port read or a pause needs nothing but the bus and the clock: on
  // the virtual clock with neither trace nor recorder on, the next tick's due time; else
  // LLONG_MIN (cpu_refresh).
  std::int64_t fast_until;
  // The end of the latest cpu_relax, and whether anything looked at the time since: a
  // poll that follows another with nothing in between may skip to the tick.
  std::int64_t relax_end;
  bool time_observed;
  // The real clock: the main line's latest platform operation was a cpu_relax, and the
  // ticks the host's timer had produced when it returned.
  bool relaxed_last;
  std::int64_t relax_ticks;
  // Disturbances a test made up (sim_disturb), counted by host_disturbances on either clock.
  std::uint32_t injected_disturbances;
  // The BIOS tick count at which a tick is taken twice (sim_tick_twice); 0: none.
  std::atomic<std::uint32_t> tick_twice_at;
  // The interrupt flag (IF). On the real clock it mirrors the signal mask.
  volatile std::sig_atomic_t interrupts;
  volatile std::sig_atomic_t in_tick;
  std::atomic<std::uint32_t> bios_ticks;
  std::atomic<InterruptHandler> vectors[256];
  // Links, set once by the machine: where the events go, and the host's clock (the real
  // clock's time).
  Trace* trace;
  HostClock* host;
};

// The BIOS's own handler of interrupt 1Ch, which only returns.
void bios_iret();

// Time 0, interrupts enabled, every vector at the BIOS's handler; the links stay.
void cpu_reset(Cpu* cpu, SimClock clock);
// Takes a tick: the BIOS's count, then interrupt 1Ch with interrupts masked.
void cpu_take_tick(Cpu* cpu);
// Sets the interrupt flag; on the real clock the tick's signal follows it.
void cpu_set_interrupts(Cpu* cpu, bool enabled);
// cpu_relax on the virtual clock.
void cpu_poll(Cpu* cpu);
// cpu_relax on the real clock: the pause hint, or a sleep until shortly before the tick.
void cpu_relax_real(Cpu* cpu);
// The main line at a platform operation on the real clock: a stall since the one before
// is counted and traced. Returns the time.
std::int64_t cpu_real_op(Cpu* cpu);
// Whether interrupt 1Ch is hooked by the program.
bool cpu_tick_hooked(const Cpu* cpu);

inline bool cpu_on_virtual_clock(const Cpu* cpu) { return cpu->clock == SimClock::virtual_clock; }
inline std::int64_t cpu_now(const Cpu* cpu) {
  return cpu_on_virtual_clock(cpu) ? cpu->now : host_now(cpu->host);
}

// Sets fast_until again: after the clock, the next tick or the trace's wish for every
// event changed (the machine calls it after it starts or stops the trace or the
// recorder).
inline void cpu_refresh(Cpu* cpu) {
  cpu->fast_until =
      cpu_on_virtual_clock(cpu) && !cpu->trace->active ? cpu->next_tick : LLONG_MIN;
}

// The interrupt check between instructions: a due tick is taken while IF is set.
inline void cpu_take_due_tick(Cpu* cpu) {
  if (cpu->now >= cpu->next_tick && cpu->interrupts) cpu_take_tick(cpu);
}

// Starts an operation of `cost` virtual ns on the virtual clock: lets a due tick in,
// returns its time.
inline std::int64_t cpu_begin_virtual_op(Cpu* cpu, std::int64_t cost) {
  cpu_take_due_tick(cpu);
  const std::int64_t t = cpu->now;
  cpu->now = t + cost;
  return t;
}

// The same on either clock: on the real clock, the time and the stall watch.
inline std::int64_t cpu_begin_op(Cpu* cpu, std::int64_t cost) {
  if (!cpu_on_virtual_clock(cpu)) return cpu_real_op(cpu);
  return cpu_begin_virtual_op(cpu, cost);
}

// Ends an operation begun at `t`: on the real clock it lasts its bus cost.
inline void cpu_pace(const Cpu* cpu, std::int64_t t, std::int64_t cost) {
  if (!cpu_on_virtual_clock(cpu)) host_wait_until(cpu->host, t + cost);
}

// An event at `t`, to the trace and the recorder when either is on.
inline void cpu_emit(Cpu* cpu, SimEventKind kind, std::uint16_t port, std::uint8_t value,
                     std::int64_t t) {
  if (cpu->trace->active)
    trace_event(cpu->trace, kind, port, value, t, !cpu_on_virtual_clock(cpu) && !cpu->in_tick);
}
