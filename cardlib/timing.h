// Counter-based timing services: busy-wait delays on the card's counter, three tick
// stopwatches, a short mark on the counter, elapsed time with sub-tick resolution, and
// tones on the PC speaker timed by the counter.
//
// The card's free-running 8-bit counter (one step about every 238 us) is the fine
// clock; the timer tick of cardlib/tick.h is the coarse one. Every counter reading here
// is a counter_read8 of the selected card. Steps between two readings are their
// difference modulo 256, so readings must lie less than 256 steps (about 61 ms) apart.
//
// Plain functions over global state: nothing is allocated, printed or reported.
// Only timing_start and timing_read mask interrupts, and both end unmasked whatever
// the state on entry: they are for main-line use.
#pragma once

#include <cstdint>

// Length of one counter step in seconds.
inline constexpr double seconds_per_count = 0.000238;
// Length of one timer tick in seconds.
inline constexpr double seconds_per_tick = 0.05492540954;
// Counter steps per millisecond.
inline constexpr double counts_per_ms = 4.201681;
// Longest delay that delay_ms accepts, in milliseconds.
inline constexpr double delay_ms_max = 15000.0;
// Counter steps that timing_read credits for one incomplete tick. The two time
// constants give 230.78; the correction uses 230.
inline constexpr std::uint16_t counts_per_tick = 230;
// Unchanged counter readings that counter_delay tolerates per requested step.
inline constexpr std::uint16_t stall_readings_per_count = 16;

// The counter reading at the latest counter_mark.
extern std::uint8_t counter_mark_reading;
// Counter steps from the latest tick to the latest timing_start:
// (reading - low byte of tick_sample) modulo 256.
extern std::uint8_t timing_phase;
// Counter steps (0 to 255) beyond the whole ticks that the latest timing_read
// returned, after its correction.
extern std::uint16_t timing_fraction;

// The stall limit of counter_delay: how many unchanged readings in a row end a delay
// of `counts` steps. It is stall_readings_per_count x counts for every request from 1
// to 65535 (16 to 1,048,560 readings), held exactly in a 32-bit stall counter, and
// 65,536 for a request of 0. So a long request never gets a shorter allowance than a
// short one (16 x 5000 is 80,000 readings, not 80,000 modulo 65536), and a stopped
// counter still ends a delay after about as many readings as the request has steps
// times 16. Below 4096 steps, and for 0, this is the 16-bit stall counter's limit.
constexpr std::uint32_t counter_delay_stall_limit(std::uint16_t counts) {
  return counts == 0 ? 0x10000u : std::uint32_t{stall_readings_per_count} * counts;
}

// Busy-waits until more than `counts` counter steps have passed since its first
// reading: it returns at the first change of the counter at which the total of steps
// exceeds `counts` (a step that jumps several counts counts in full; a request of 0
// returns at the first change, whatever its size), or after
// counter_delay_stall_limit(counts) unchanged readings in a row. Every change of the
// counter sets the stall allowance back to the full limit. Masks nothing.
void counter_delay(std::uint16_t counts);

// counter_delay for `ms` milliseconds: ms below 0.0 or not a number counts as 0.0,
// ms above delay_ms_max as delay_ms_max; the product with counts_per_ms is truncated
// toward zero (0 to 63,025 steps).
void delay_ms(double ms);

// The three stopwatches, each over its element of stopwatch_ticks. A clear stores 0
// and a read loads the count, each in one indivisible access; the tick handler adds 1
// to every stopwatch at every tick, so a read gives the ticks since the clear modulo
// 65536. They need the tick service installed.
void stopwatch_clear0();
void stopwatch_clear1();
void stopwatch_clear2();
std::uint16_t stopwatch_read0();
std::uint16_t stopwatch_read1();
std::uint16_t stopwatch_read2();

// Stores the current counter reading in counter_mark_reading.
void counter_mark();
// Steps since the latest counter_mark, modulo 256 (0 to 255).
std::uint16_t counter_since_mark();

// Starts an elapsed-time measurement: masked, it clears all of elapsed_ticks and
// stores in timing_phase the counter steps since the latest tick; then unmasks.
void timing_start();

// Reads the measurement without ending it: the whole ticks since timing_start, as a
// signed count, with the counter steps beyond them in timing_fraction. When the
// current position within the tick lies before the start position, one counted tick
// is incomplete: it returns one tick less and credits counts_per_tick steps to the
// fraction (modulo 256); right after timing_start that can give -1. Masked from the
// reading until timing_fraction is stored; then unmasks.
std::int32_t timing_read();

// timing_read in seconds: timing_fraction x seconds_per_count + ticks x
// seconds_per_tick, with the ticks taken as signed.
double elapsed_seconds();

// Sounds the PC speaker at 1,193,182 Hz / `divisor` (channel 2 of the interval timer,
// square wave) for the length of counter_delay(counts), then puts the system control
// port back exactly as it was found.
void speaker_tone(std::uint16_t divisor, std::uint16_t counts);

// Two tones of a little over 100 counter steps (about 24 ms) each: about 1132 Hz, then
// about 800 Hz.
void alert_tones();
