// The speaker side of the simulated PC: channel 2 of the interval timer (ports 0x42,
// 0x43), the system control port 0x61, and the tones they played (speaker.cpp). What
// tests see of it is in platform/speaker.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/internal/bus.h"
#include "platform/internal/outputs.h"
#include "platform/speaker.h"

// How channel 2 takes its count (bits 5-4 of the control word).
enum class PitAccess : std::uint8_t { latch = 0, low_only = 1, high_only = 2, low_then_high = 3 };

struct Speaker {
  // Channel 2 of the interval timer.
  PitAccess access;
  bool bcd;
  bool high_next;  // low_then_high: the low byte is in, the high byte is due
  std::uint8_t low;
  bool loaded;     // a count has been loaded since the latest control word
  std::uint32_t divisor;
  std::uint8_t system_port;  // what was last written to port 0x61

  // The tone sounding now, if any, and those that have ended.
  bool sounding;
  std::int64_t sound_start;
  std::uint32_t sound_divisor;
  SimTone tones[sim_max_tones];
  std::atomic<std::size_t> tone_count;
  std::atomic<std::size_t> tones_dropped;

  OutputFile* file;  // the --speaker file (opened by outputs_open), or null
};

void speaker_reset(Speaker* s);
// Registers the speaker's ports on the bus: the system board's channel 2 and control
// word of the interval timer (0x42, 0x43) and its system control port (0x61).
bool speaker_plug(Speaker* s, Bus* bus);
// The file, open, that speaker_finish writes what the speaker played into (a WAV file);
// null: none.
void speaker_open(Speaker* s, OutputFile* file);
// Ends a tone still sounding at `now`, writes the speaker file, if there is one, and
// closes it; a failure stays on the file.
void speaker_finish(Speaker* s, std::int64_t now);
