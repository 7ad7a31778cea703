// One reset of every variable of the card library to its value at program start, for
// tests and benchmarks that run many programs in one process. In a program nothing
// needs it (only card_detect writes card_index, for one), so it is not part of the
// installed library.
#pragma once

// Puts card_ports, card_control_value, counter_last, the tick variables, detect_histogram,
// card_index, the timing variables and lib_status back to their initial values. Only
// with the tick service removed: it aborts when interrupt 1Ch still points at the
// library's handler, since a tick could then change what it resets.
void library_reset();
