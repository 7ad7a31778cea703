// The end of a run on the machine (exit.cpp): a user break taken where the main line
// notices it, and the exit's work in its order.
#pragma once

#include <cstdint>

// A pending break is taken here: the registration goes back to the default first, then
// the handler runs (or, with none, the default: the tick given back, status 1).
void take_pending_break();
// Ends the process at time `t`: the exit event, the output written out, the machine
// stopped, the warnings, then the status.
[[noreturn]] void finish_run(int status, std::int64_t t);
