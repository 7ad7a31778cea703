// The end of a run on the machine (exit.cpp): a user break taken where the main line
// notices it, and the exit's work in its order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/internal/report.h"
#include "platform/sim.h"

// A pending break is taken here: the registration goes back to the default first, then
// the handler runs (or, with none, the default: the tick given back, status 1).
void take_pending_break();
// Ends the process at time `t`: the exit event, the output written out, the machine
// stopped, the warnings, then the status.
[[noreturn]] void finish_run(int status, std::int64_t t);

// The note at exit on what the host did to a run on the real clock (without the
// program's name), for the figures `f`, the run `r` and its status; empty when the host
// did nothing the note tells.
void host_note_text(const Report& r, const SimHostFigures& f, int status, char* out, std::size_t size);
