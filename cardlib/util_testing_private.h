// Switches of the utilities for their own tests and benchmarks, not part of the library's
// interface and not installed: each makes the code take one of its ways on purpose, so that
// every way can be held against the same reference.
#pragma once

// When set, the matcher goes straight to its table, without the backtracking search or the
// test for missing literals.
extern bool pattern_table_only;

// Makes crc16_block take way `way` (0 the tables, 1 folding 16 bytes per product, 2 folding
// 64 bytes per instruction) and returns true, or returns false and changes nothing when this
// build or processor lacks it; a negative way goes back to the fastest.
bool crc16_block_way(int way);
