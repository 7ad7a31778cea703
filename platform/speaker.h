// The PC speaker of the simulated PC, for tests and tools: the tones it has played
// since sim_start, and the sound file that --speaker writes.
//
// The speaker is driven by channel 2 of the 8253/8254 interval timer (control word at
// port 0x43, count at port 0x42) and the system control port 0x61:
//   - 0x43: a control word for channel 2 (bits 7-6 = 10) selects how the count is
//     written (bits 5-4: 01 low byte only, 10 high byte only, 11 low then high), the
//     mode (bits 3-1) and binary or BCD counting (bit 0). It stops channel 2 until its
//     new count has been written. Control words for channels 0 and 1, latch commands
//     and read-back commands change nothing here.
//   - 0x42: the count, as the control word said. A count of 0 means 65536 (10000 in
//     BCD). Reads give 0xFF: the count is not read back.
//   - 0x61: reads give what was last written (0x00 after sim_start). Bit 0 opens
//     channel 2's gate, bit 1 connects its output to the speaker.
// The speaker sounds while bits 0 and 1 of port 0x61 are both set and channel 2 holds
// a count. A tone is one such stretch at one count: it ends when either bit clears, a
// control word for channel 2 arrives, a different count is loaded, or the simulator
// stops. It plays as a square wave at 1,193,182 Hz / the count, whatever the mode.
#pragma once

#include <cstddef>
#include <cstdint>

// The interval timer's input clock, in Hz.
inline constexpr std::uint32_t sim_pit_clock_hz = 1193182;

// Tones kept per run; later ones are counted in sim_tones_dropped and not kept.
inline constexpr std::size_t sim_max_tones = 4096;

// The --speaker file: a RIFF WAVE file, PCM, mono, 16-bit signed samples at this rate,
// from time 0 to the end of the last kept tone. A square wave of +/- the amplitude
// while a tone sounds, 0 otherwise.
inline constexpr std::uint32_t sim_speaker_sample_rate = 22050;
inline constexpr std::int16_t sim_speaker_amplitude = 8192;

struct SimTone {
  std::int64_t start_ns;   // when the speaker started sounding
  std::int64_t length_ns;  // how long it sounded
  std::uint32_t divisor;   // the count in force: 1 to 65536
  double frequency_hz;     // sim_pit_clock_hz / divisor
};

// Tones that have ended since sim_start (at most sim_max_tones); a tone still sounding
// is counted once it ends (sim_stop ends it).
std::size_t sim_tone_count();
std::size_t sim_tones_dropped();
// The i-th tone in order of time; all zero for an i that is not below sim_tone_count.
SimTone sim_tone(std::size_t i);
// Whether the speaker sounds now.
bool sim_speaker_sounding();
