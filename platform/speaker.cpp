// The speaker side of the simulated PC: channel 2 of the 8253/8254 interval timer
// (ports 0x42 and 0x43) and the system control port 0x61 (see platform/speaker.h).
//
// The port path only updates a few plain fields and, when a tone ends, one entry of a
// fixed array: no allocation, no lock, no system call, so it is as fast as a card access
// and safe wherever a port operation may run. The sound file is opened at start (so that
// a bad path fails before the run, outputs.cpp) and written at the end, from the tones
// (wav.cpp).
#include "platform/internal/speaker.h"

#include <climits>

#include "platform/internal/wav.h"

namespace {

constexpr std::uint16_t port_count2 = 0x42;   // channel 2's count
constexpr std::uint16_t port_control = 0x43;  // the timer's control word
constexpr std::uint16_t port_system = 0x61;   // system control
constexpr std::uint8_t speaker_bits = 0x03;   // bit 0: channel 2's gate; bit 1: speaker

// A count as the timer divides by it: 0 stands for the largest count.
std::uint32_t divisor_of(std::uint16_t count, bool bcd) {
  if (!bcd) return count == 0 ? 0x10000u : count;
  const std::uint32_t value = (count >> 12 & 0xFu) * 1000u + (count >> 8 & 0xFu) * 100u +
                              (count >> 4 & 0xFu) * 10u + (count & 0xFu);
  return value == 0 ? 10000u : value;
}

void end_tone(Speaker* s, std::int64_t now) {
  s->sounding = false;
  const std::size_t n = s->tone_count.load(std::memory_order_relaxed);
  if (n == sim_max_tones) {
    s->tones_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  s->tones[n] = SimTone{s->sound_start, now - s->sound_start, s->sound_divisor,
                        static_cast<double>(sim_pit_clock_hz) / s->sound_divisor};
  s->tone_count.store(n + 1, std::memory_order_release);
}

// Starts or ends a tone after any change of the gate, the speaker bit or the count.
void update(Speaker* s, std::int64_t now) {
  const bool sound = (s->system_port & speaker_bits) == speaker_bits && s->loaded;
  if (s->sounding && (!sound || s->divisor != s->sound_divisor)) end_tone(s, now);
  if (sound && !s->sounding) {
    s->sounding = true;
    s->sound_start = now;
    s->sound_divisor = s->divisor;
  }
}

void load_count(Speaker* s, std::uint16_t count) {
  s->divisor = divisor_of(count, s->bcd);
  s->loaded = true;
}

void control_word(Speaker* s, std::uint8_t value) {
  if ((value >> 6) != 2) return;  // channels 0 and 1, read-back: not modelled
  const auto access = static_cast<PitAccess>(value >> 4 & 0x3);
  if (access == PitAccess::latch) return;  // latches the count for reading; not modelled
  s->access = access;
  s->bcd = (value & 0x01) != 0;
  s->high_next = false;
  s->loaded = false;  // the channel stops until its new count is in
}

void count_byte(Speaker* s, std::uint8_t value) {
  switch (s->access) {
    case PitAccess::low_only:
      load_count(s, value);
      break;
    case PitAccess::high_only:
      load_count(s, static_cast<std::uint16_t>(value << 8));
      break;
    default:
      if (!s->high_next) {
        s->low = value;
        s->high_next = true;
      } else {
        s->high_next = false;
        load_count(s, static_cast<std::uint16_t>(value << 8 | s->low));
      }
      break;
  }
}

// Port 0x61 reads what was last written, until the next write; the rest read 0xFF.
std::uint8_t read_port(void* device, std::uint16_t port, std::int64_t,
                       std::int64_t* steady_until) {
  *steady_until = LLONG_MAX;
  return port == port_system ? static_cast<Speaker*>(device)->system_port : 0xFF;
}

void write_port(void* device, std::uint16_t port, std::uint8_t value, std::int64_t now) {
  auto* s = static_cast<Speaker*>(device);
  if (port == port_control)
    control_word(s, value);
  else if (port == port_count2)
    count_byte(s, value);
  else if (port == port_system)
    s->system_port = value;
  else
    return;
  update(s, now);
}

}  // namespace

void speaker_reset(Speaker* s) {
  s->access = PitAccess::low_then_high;
  s->bcd = s->high_next = s->loaded = false;
  s->low = 0;
  s->divisor = 0;
  s->system_port = 0;
  s->sounding = false;
  s->sound_start = 0;
  s->sound_divisor = 0;
  s->tone_count.store(0, std::memory_order_relaxed);
  s->tones_dropped.store(0, std::memory_order_relaxed);
  s->file = nullptr;
}

bool speaker_plug(Speaker* s, Bus* bus) {
  return bus_register(bus, port_count2, port_control, BusRank::board, read_port, write_port, s) &&
         bus_register(bus, port_system, port_system, BusRank::board, read_port, write_port, s);
}

void speaker_open(Speaker* s, OutputFile* file) { s->file = file; }

void speaker_finish(Speaker* s, std::int64_t now) {
  if (s->sounding) end_tone(s, now);
  if (!s->file) return;
  wav_write(s->file, s->tones, s->tone_count.load(std::memory_order_acquire));
  output_close(s->file);
  s->file = nullptr;
}
