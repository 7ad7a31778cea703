// The simulated PC as one machine: the one place that owns the parts and wires them
// together (machine.cpp). Each part has its own struct and file and takes what it uses
// as arguments or as links the machine sets at start:
//   - the processor (cpu.h): time, the interrupt flag and vectors, the tick; at the
//     bottom, with the host's clock (hostclock.h) and the trace (trace.h) below it;
//   - the bus (bus.h) and the devices that register their ports on it: the system
//     board's (the speaker's, speaker.h), the cards (card.h) and a test's own;
//   - the console (console.h), the process's name and signals (process.h), the output
//     files (outputs.h) and the run's report (report.h).
// Only the machine and the operations above it (pc.cpp, exit.cpp,
// start.cpp) reach the one `machine`; no part reaches it, nor another part's state.
#pragma once

#include "platform/internal/bus.h"
#include "platform/internal/card.h"
#include "platform/internal/console.h"
#include "platform/internal/cpu.h"
#include "platform/internal/hostclock.h"
#include "platform/internal/outputs.h"
#include "platform/internal/process.h"
#include "platform/internal/report.h"
#include "platform/internal/speaker.h"
#include "platform/internal/trace.h"
#include "platform/sim.h"

// A test's devices on the bus at once (sim_attach).
inline constexpr int machine_max_devices = 8;

struct Machine {
  SimBus bus_kind;  // the simulated bus, or the host's own ports (real clock only)
  Cpu cpu;
  Bus bus;
  TxbCard cards[sim_max_cards];
  int card_count;
  SimDevice devices[machine_max_devices];
  int device_count;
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

// A start refused after the outputs were opened: the trace and the speaker let go of
// their files, which are closed unwritten, and the ones this start made removed.
void machine_abandon_outputs();
