// The speaker side of the simulated PC: channel 2 of the 8253/8254 interval timer
// (ports 0x42 and 0x43) and the system control port 0x61 (see platform/speaker.h).
//
// The port path only updates a few plain variables and, when a tone ends, one entry
// of a fixed array: no allocation, no lock, no system call, so it is as fast as a card
// access and safe wherever a port operation may run. The sound file is opened at start
// (so that a bad path fails before the run) and written at the end, from the tones.
#include "platform/speaker.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "platform/machine.h"

namespace {

constexpr std::uint16_t port_count2 = 0x42;   // channel 2's count
constexpr std::uint16_t port_control = 0x43;  // the timer's control word
constexpr std::uint16_t port_system = 0x61;   // system control
constexpr std::uint8_t speaker_bits = 0x03;   // bit 0: channel 2's gate; bit 1: speaker

// How channel 2 takes its count (bits 5-4 of the control word).
enum Access : std::uint8_t { latch = 0, low_only = 1, high_only = 2, low_then_high = 3 };

struct Channel2 {
  Access access = low_then_high;
  bool bcd = false;
  bool high_next = false;  // low_then_high: the low byte is in, the high byte is due
  std::uint8_t low = 0;    // that low byte
  bool loaded = false;     // a count has been loaded since the latest control word
  std::uint32_t divisor = 0;
};

Channel2 channel;
std::uint8_t system_port = 0;

// The tone sounding now, if any.
bool sounding = false;
std::int64_t sound_start = 0;
std::uint32_t sound_divisor = 0;

SimTone tones[sim_max_tones];
std::atomic<std::size_t> tone_count{0};
std::atomic<std::size_t> tones_dropped{0};

int wav_fd = -1;

// A count as the timer divides by it: 0 stands for the largest count.
std::uint32_t divisor_of(std::uint16_t count, bool bcd) {
  if (!bcd) return count == 0 ? 0x10000u : count;
  const std::uint32_t value = (count >> 12 & 0xFu) * 1000u + (count >> 8 & 0xFu) * 100u +
                              (count >> 4 & 0xFu) * 10u + (count & 0xFu);
  return value == 0 ? 10000u : value;
}

void end_tone(std::int64_t now) {
  sounding = false;
  const std::size_t n = tone_count.load(std::memory_order_relaxed);
  if (n == sim_max_tones) {
    tones_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  tones[n] = SimTone{sound_start, now - sound_start, sound_divisor,
                     static_cast<double>(sim_pit_clock_hz) / sound_divisor};
  tone_count.store(n + 1, std::memory_order_release);
}

// Starts or ends a tone after any change of the gate, the speaker bit or the count.
void update(std::int64_t now) {
  const bool sound = (system_port & speaker_bits) == speaker_bits && channel.loaded;
  if (sounding && (!sound || channel.divisor != sound_divisor)) end_tone(now);
  if (sound && !sounding) {
    sounding = true;
    sound_start = now;
    sound_divisor = channel.divisor;
  }
}

void load_count(std::uint16_t count) {
  channel.divisor = divisor_of(count, channel.bcd);
  channel.loaded = true;
}

void control_word(std::uint8_t value) {
  if ((value >> 6) != 2) return;  // channels 0 and 1, read-back: not modelled
  const auto access = static_cast<Access>(value >> 4 & 0x3);
  if (access == latch) return;  // latches the count for reading; reads are not modelled
  channel.access = access;
  channel.bcd = (value & 0x01) != 0;
  channel.high_next = false;
  channel.loaded = false;  // the channel stops until its new count is in
}

void count_byte(std::uint8_t value) {
  switch (channel.access) {
    case low_only:
      load_count(value);
      break;
    case high_only:
      load_count(static_cast<std::uint16_t>(value << 8));
      break;
    default:
      if (!channel.high_next) {
        channel.low = value;
        channel.high_next = true;
      } else {
        channel.high_next = false;
        load_count(static_cast<std::uint16_t>(value << 8 | channel.low));
      }
      break;
  }
}

// ---- the sound file ----------------------------------------------------------------

constexpr std::uint64_t ns_per_second = 1000000000;
constexpr std::uint32_t header_bytes = 44;
constexpr std::uint32_t bytes_per_sample = 2;
// RIFF sizes are 32-bit: the data chunk stops short of 4 GiB.
constexpr std::uint64_t max_samples = (0xFFFFFFFFull - header_bytes) / bytes_per_sample;

unsigned char out_buffer[8192];
std::size_t out_used = 0;
bool out_failed = false;

void out_flush() {
  // The disk is full or gone: the rest is lost.
  if (!out_failed && !fd_write_all(wav_fd, out_buffer, out_used)) out_failed = true;
  out_used = 0;
}

void out_bytes(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    if (out_used == sizeof out_buffer) out_flush();
    out_buffer[out_used++] = p[i];
  }
}

// Little-endian, as RIFF wants.
void out_u16(std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  out_bytes(b, 2);
}

void out_u32(std::uint32_t v) {
  out_u16(static_cast<std::uint16_t>(v));
  out_u16(static_cast<std::uint16_t>(v >> 16));
}

// Samples that cover time 0 to `ns`: ceil(ns x rate / 1 s).
std::uint64_t samples_until(std::int64_t ns) {
  if (ns <= 0) return 0;
  const auto t = static_cast<std::uint64_t>(ns);
  const std::uint64_t whole = t / ns_per_second * sim_speaker_sample_rate;
  const std::uint64_t part =
      (t % ns_per_second * sim_speaker_sample_rate + ns_per_second - 1) / ns_per_second;
  const std::uint64_t n = whole + part;
  return n < max_samples ? n : max_samples;
}

// The speaker's output at `t`: the first half of each period high, the second low.
std::int16_t sample_of(const SimTone& tone, std::int64_t t) {
  const double clocks = static_cast<double>(t - tone.start_ns) * 1e-9 * sim_pit_clock_hz;
  const double position = std::fmod(clocks, static_cast<double>(tone.divisor));
  return position < tone.divisor / 2.0 ? sim_speaker_amplitude
                                       : static_cast<std::int16_t>(-sim_speaker_amplitude);
}

void write_wav() {
  const std::size_t n = tone_count.load(std::memory_order_acquire);
  const std::int64_t end = n ? tones[n - 1].start_ns + tones[n - 1].length_ns : 0;
  const std::uint64_t samples = samples_until(end);
  const auto data_bytes = static_cast<std::uint32_t>(samples * bytes_per_sample);
  out_used = 0;
  out_failed = false;
  out_bytes("RIFF", 4);
  out_u32(header_bytes - 8 + data_bytes);
  out_bytes("WAVE", 4);
  out_bytes("fmt ", 4);
  out_u32(16);  // the format chunk's size
  out_u16(1);   // PCM
  out_u16(1);   // mono
  out_u32(sim_speaker_sample_rate);
  out_u32(sim_speaker_sample_rate * bytes_per_sample);  // bytes per second
  out_u16(bytes_per_sample);                            // bytes per frame
  out_u16(16);                                          // bits per sample
  out_bytes("data", 4);
  out_u32(data_bytes);
  std::size_t i = 0;
  for (std::uint64_t s = 0; s < samples && !out_failed; ++s) {
    const auto t = static_cast<std::int64_t>(s * ns_per_second / sim_speaker_sample_rate);
    while (i < n && tones[i].start_ns + tones[i].length_ns <= t) ++i;
    const std::int16_t v = i < n && tones[i].start_ns <= t ? sample_of(tones[i], t) : 0;
    out_u16(static_cast<std::uint16_t>(v));
  }
  out_flush();
}

}  // namespace

// ---- the platform's side -----------------------------------------------------------

void pit_reset() {
  channel = Channel2{};
  system_port = 0;
  sounding = false;
  tone_count.store(0, std::memory_order_relaxed);
  tones_dropped.store(0, std::memory_order_relaxed);
}

std::uint8_t pit_read(std::uint16_t port, std::int64_t) {
  return port == port_system ? system_port : 0xFF;
}

void pit_write(std::uint16_t port, std::uint8_t value, std::int64_t now) {
  if (port == port_control)
    control_word(value);
  else if (port == port_count2)
    count_byte(value);
  else if (port == port_system)
    system_port = value;
  else
    return;
  update(now);
}

bool pit_open(const char* path, char* message, std::size_t size) {
  if (wav_fd >= 0) ::close(wav_fd);
  wav_fd = -1;
  if (!path) return true;
  wav_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (wav_fd < 0) {
    std::snprintf(message, size, "cannot write the speaker file '%s': %s", path,
                  std::strerror(errno));
    return false;
  }
  return true;
}

void pit_finish(std::int64_t now) {
  if (sounding) end_tone(now);
  if (wav_fd < 0) return;
  write_wav();
  ::close(wav_fd);
  wav_fd = -1;
}

// ---- the tests' view ---------------------------------------------------------------

std::size_t sim_tone_count() { return tone_count.load(std::memory_order_acquire); }
std::size_t sim_tones_dropped() { return tones_dropped.load(std::memory_order_relaxed); }

SimTone sim_tone(std::size_t i) {
  return i < sim_tone_count() ? tones[i] : SimTone{0, 0, 0, 0.0};
}

bool sim_speaker_sounding() { return sounding; }
