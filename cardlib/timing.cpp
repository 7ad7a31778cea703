// Counter-based timing services.
#include "cardlib/timing.h"

#include <cmath>

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"

namespace {

// The PC's interval timer and system control port.
constexpr std::uint16_t pit_channel2 = 0x42;    // channel 2's count
constexpr std::uint16_t pit_control = 0x43;     // the timer's control word
constexpr std::uint16_t system_control = 0x61;  // bit 0: channel 2's gate, bit 1: speaker
constexpr std::uint8_t channel2_square_wave = 0xB6;  // channel 2, low then high, mode 3, binary
constexpr std::uint8_t speaker_on = 0x03;

std::uint8_t tick_sample_low() { return static_cast<std::uint8_t>(tick_sample_read()); }

}  // namespace

std::uint8_t counter_mark_reading = 0;
std::uint8_t timing_phase = 0;
std::uint16_t timing_fraction = 0;

void counter_delay(std::uint16_t counts) {
  std::uint8_t previous = counter_read8();
  const std::uint32_t limit = counter_delay_stall_limit(counts);
  std::uint32_t stall = limit;
  std::uint16_t remaining = counts;
  for (;;) {
    const std::uint8_t reading = counter_read8();
    const auto step = static_cast<std::uint8_t>(reading - previous);
    if (step == 0) {
      if (--stall == 0) return;  // the counter has stopped
      continue;
    }
    stall = limit;
    if (remaining < step) return;  // more than `counts` steps have passed
    remaining = static_cast<std::uint16_t>(remaining - step);
    previous = reading;
  }
}

void delay_ms(double ms) {
  if (ms < 0.0 || std::isnan(ms))
    ms = 0.0;
  else if (ms > delay_ms_max)
    ms = delay_ms_max;
  // Truncation toward zero; within the clamped range the product is 0 to 63,025.
  counter_delay(static_cast<std::uint16_t>(ms * counts_per_ms));
}

void stopwatch_clear0() { stopwatch_ticks[0].store(0, std::memory_order_relaxed); }
void stopwatch_clear1() { stopwatch_ticks[1].store(0, std::memory_order_relaxed); }
void stopwatch_clear2() { stopwatch_ticks[2].store(0, std::memory_order_relaxed); }
std::uint16_t stopwatch_read0() { return stopwatch_ticks[0].load(std::memory_order_relaxed); }
std::uint16_t stopwatch_read1() { return stopwatch_ticks[1].load(std::memory_order_relaxed); }
std::uint16_t stopwatch_read2() { return stopwatch_ticks[2].load(std::memory_order_relaxed); }

void counter_mark() { counter_mark_reading = counter_read8(); }

std::uint16_t counter_since_mark() {
  return static_cast<std::uint8_t>(counter_read8() - counter_mark_reading);
}

void timing_start() {
  // Masked, so that the cleared tick count, the reading and the latched tick sample
  // all belong to the same tick.
  interrupts_off();
  elapsed_ticks.store(0, std::memory_order_relaxed);
  const std::uint8_t reading = counter_read8();
  timing_phase = static_cast<std::uint8_t>(reading - tick_sample_low());
  interrupts_on();
}

std::int32_t timing_read() {
  interrupts_off();
  const std::uint8_t reading = counter_read8();
  const auto since_tick = static_cast<std::uint8_t>(reading - tick_sample_low());
  auto fraction = static_cast<std::uint8_t>(since_tick - timing_phase);
  std::uint32_t ticks = elapsed_ticks.load(std::memory_order_relaxed);
  if (since_tick < timing_phase) {
    // The position within the tick lies before the start position: the latest
    // counted tick is incomplete, so count it as counts_per_tick steps instead.
    fraction = static_cast<std::uint8_t>(fraction + counts_per_tick);
    ticks -= 1;
  }
  timing_fraction = fraction;
  interrupts_on();
  return static_cast<std::int32_t>(ticks);
}

double elapsed_seconds() {
  const std::int32_t ticks = timing_read();
  const std::uint16_t fraction = timing_fraction;
  double seconds = fraction * seconds_per_count;
  seconds += ticks * seconds_per_tick;
  return seconds;
}

void speaker_tone(std::uint16_t divisor, std::uint16_t counts) {
  port_out(pit_control, channel2_square_wave);  // channel 2: square wave, 16-bit count
  io_pause();
  port_out(pit_channel2, static_cast<std::uint8_t>(divisor));  // divisor, low byte
  io_pause();
  port_out(pit_channel2, static_cast<std::uint8_t>(divisor >> 8));  // divisor, high byte
  io_pause();
  const std::uint8_t found = port_in(system_control);
  io_pause();
  // Open channel 2's gate (bit 0) and connect its output to the speaker (bit 1).
  port_out(system_control, static_cast<std::uint8_t>(found | speaker_on));
  counter_delay(counts);
  port_out(system_control, found);  // put the port back as it was found
}

void alert_tones() {
  speaker_tone(0x041E, 100);  // about 1132 Hz
  speaker_tone(0x05D3, 100);  // about 800 Hz
}
