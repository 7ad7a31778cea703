// The timer-tick service.
#include "cardlib/tick.h"

#include "cardlib/ports.h"

namespace {
constexpr std::uint8_t tick_vector = 0x1C;
}

std::atomic<std::uint16_t> tick_sample{0};
std::atomic<std::uint32_t> tick_count{0};
std::atomic<std::uint16_t> stopwatch_ticks[3] = {0, 0, 0};
std::atomic<std::uint32_t> elapsed_ticks{0};
std::atomic<InterruptHandler> saved_tick_vector{nullptr};

void tick_user_hook() {}

void tick_handler() {
  // The platform enters this as an interrupt: the interrupted code's state is saved
  // around it, and interrupts are masked.
  const auto reading = static_cast<std::uint8_t>(counter_read());
  // Only the low byte changes; the high byte stays whatever the main line made it.
  std::uint16_t sample = tick_sample.load(std::memory_order_relaxed);
  while (!tick_sample.compare_exchange_weak(
      sample, static_cast<std::uint16_t>((sample & 0xFF00) | reading), std::memory_order_relaxed)) {
  }
  tick_count.fetch_add(1, std::memory_order_relaxed);
  for (auto& stopwatch : stopwatch_ticks) stopwatch.fetch_add(1, std::memory_order_relaxed);
  elapsed_ticks.fetch_add(1, std::memory_order_relaxed);
  tick_user_hook();
  if (const InterruptHandler previous = saved_tick_vector.load(std::memory_order_relaxed))
    interrupt_chain(previous);
}

void tick_install() {
  const InterruptHandler current = vector_get(tick_vector);
  if (current != tick_handler) {
    saved_tick_vector.store(current, std::memory_order_relaxed);
    vector_set(tick_vector, tick_handler);
  }
  elapsed_ticks.fetch_and(0xFFFF0000u, std::memory_order_relaxed);
  while ((elapsed_ticks.load(std::memory_order_relaxed) & 0xFFFF) == 0) cpu_relax();
}

void tick_remove() {
  if (vector_get(tick_vector) == tick_handler)
    vector_set(tick_vector, saved_tick_vector.load(std::memory_order_relaxed));
}
