// The simulated PC as one machine: the processor (its clock, interrupt flag and vector
// table, and the timer tick) and its parts, each a struct of its own with its own file:
// the bus (bus.h), the console (console.h), the process's break state (process.h), the
// speaker (speaker.h), the trace (trace.h), the host's clock (hostclock.h), the output
// files (outputs.h) and the run's report (report.h).
//
// On the virtual clock every platform operation first lets a due tick in (an interrupt
// is taken between instructions), then does its work at the current time and costs its
// fixed amount of virtual time. On the real clock the tick is a signal and port
// accesses are paced to the same costs on the host's monotonic clock.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "platform/internal/bus.h"
#include "platform/internal/console.h"
#include "platform/internal/hostclock.h"
#include "platform/internal/outputs.h"
#include "platform/internal/process.h"
#include "platform/internal/report.h"
#include "platform/internal/speaker.h"
#include "platform/internal/trace.h"
#include "platform/sim.h"

inline constexpr std::uint8_t tick_vector = 0x1C;

// The processor and the BIOS's side of the tick (cpu.cpp).
struct Cpu {
  SimClock clock;
  std::int64_t now;        // virtual time, ns
  std::int64_t next_tick;  // virtual time the next tick is due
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
  // The interrupt flag (IF). On the real clock it mirrors the signal mask.
  volatile std::sig_atomic_t interrupts;
  volatile std::sig_atomic_t in_tick;
  std::atomic<std::uint32_t> bios_ticks;
  std::atomic<InterruptHandler> vectors[256];
};

struct Machine {
  SimBus bus_kind;  // the simulated bus, or the host's own ports (real clock only)
  Cpu cpu;
  Bus bus;
  Console console;
  Process process;
  Speaker speaker;
  Trace trace;
  HostClock host;
  bool realtime;  // real-time scheduling and locked memory are in force (platform_start)
  Outputs outputs;
  Report report;
  bool started;
};

extern Machine machine;

// The BIOS's own handler of interrupt 1Ch, which only returns.
void bios_iret();

void cpu_reset(Cpu* cpu, SimClock clock);
// Takes a tick: the BIOS's count, then interrupt 1Ch with interrupts masked.
void cpu_take_tick();
// Sets the interrupt flag; on the real clock the tick's signal follows it.
void cpu_set_interrupts(bool enabled);
// cpu_relax on the virtual clock.
void cpu_poll();

inline bool on_virtual_clock() { return machine.cpu.clock == SimClock::virtual_clock; }
inline std::int64_t machine_now() { return on_virtual_clock() ? machine.cpu.now : host_now(&machine.host); }

// The port operations on the real clock (realbus.cpp): the simulated bus paced to the
// host's clock, or the host's own ports; and the stall watch of the main line.
std::uint8_t real_port_in(std::uint16_t port);
void real_port_out(std::uint16_t port, std::uint8_t value);
void real_io_pause();
// cpu_relax on the real clock: the pause hint, or a sleep until shortly before the tick.
void real_relax();
// The main line at a platform operation on the real clock: a stall since the one before
// is counted and traced. Returns the time.
std::int64_t real_op();
// Whether interrupt 1Ch is hooked by the program.
bool tick_hooked();

// The interrupt check between instructions: a due tick is taken while IF is set.
inline void take_due_tick() {
  if (machine.cpu.now >= machine.cpu.next_tick && machine.cpu.interrupts) cpu_take_tick();
}

// Starts an operation of `cost` virtual ns on the virtual clock: lets a due tick in,
// returns its time.
inline std::int64_t begin_virtual_op(std::int64_t cost) {
  take_due_tick();
  const std::int64_t t = machine.cpu.now;
  machine.cpu.now = t + cost;
  return t;
}

// The same on either clock: on the real clock, the time and the stall watch.
inline std::int64_t begin_op(std::int64_t cost) {
  if (!on_virtual_clock()) return real_op();
  return begin_virtual_op(cost);
}

// Ends an operation begun at `t`: on the real clock it lasts its bus cost.
inline void pace(std::int64_t t, std::int64_t cost) {
  if (!on_virtual_clock()) host_wait_until(&machine.host, t + cost);
}

inline void emit(SimEventKind kind, std::uint16_t port, std::uint8_t value, std::int64_t t) {
  if (machine.trace.active)
    trace_event(&machine.trace, kind, port, value, t,
                !on_virtual_clock() && !machine.cpu.in_tick);
}
