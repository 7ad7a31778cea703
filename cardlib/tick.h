// The timer-tick service: hooks interrupt 1Ch and, at every tick, latches a fresh
// counter reading and advances the tick counters.
//
// The handler runs asynchronously to the main line (a signal on the real clock), so
// the tick variables are lock-free atomics and everything the handler reaches is
// async-signal-safe. The main line reads tick_sample and the low word of tick_count
// with one indivisible access each and never masks to read a single variable.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pc.h"

// Low byte: the counter reading latched at the latest tick (written only by the
// handler). High byte: a wrap count that only the measurement advances, by 256.
extern std::atomic<std::uint16_t> tick_sample;
// Ticks handled, 32-bit; main-line readers use its low 16 bits.
extern std::atomic<std::uint32_t> tick_count;
// Three stopwatches in ticks, each cleared by its owner and wrapping at 65536.
extern std::atomic<std::uint16_t> stopwatch_ticks[3];
// Ticks since tick_install cleared its low 16 bits or timing_start cleared it whole.
extern std::atomic<std::uint32_t> elapsed_ticks;
// The handler that interrupt 1Ch held before tick_install; the handler chains to it.
extern std::atomic<InterruptHandler> saved_tick_vector;

static_assert(std::atomic<std::uint16_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<InterruptHandler>::is_always_lock_free);

// Hooks interrupt 1Ch unless it already points at tick_handler (so a second install
// changes nothing and keeps saved_tick_vector), clears the low 16 bits of
// elapsed_ticks and waits until a tick has been handled.
void tick_install();

// Gives interrupt 1Ch back to saved_tick_vector, only if it still points at
// tick_handler: a handler hooked after ours, or no install at all, is left alone.
void tick_remove();

// The interrupt 1Ch handler, entered by the platform at every tick: one settled counter
// reading into the low byte of tick_sample, tick_count, the stopwatches and
// elapsed_ticks + 1, tick_user_hook, then the previous handler as an interrupt.
void tick_handler();

// Called by the handler after its own updates; does nothing in this library.
void tick_user_hook();

// The indivisible main-line reads, and the measurement's wrap count.
inline std::uint16_t tick_count_low() {
  return static_cast<std::uint16_t>(tick_count.load(std::memory_order_relaxed));
}
inline std::uint16_t tick_sample_read() { return tick_sample.load(std::memory_order_relaxed); }
// Adds 256 to tick_sample in one indivisible change of its high byte alone.
inline void tick_sample_add_wrap() { tick_sample.fetch_add(0x100, std::memory_order_relaxed); }
