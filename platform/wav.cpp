// The --speaker file: the tones a run played as a RIFF WAVE file, PCM, mono, 16-bit
// signed samples at sim_speaker_sample_rate, from time 0 to the end of the last tone: a
// square wave of +/- the amplitude while a tone sounds, 0 otherwise.
#include "platform/internal/wav.h"

#include <cstdint>


namespace {

constexpr std::uint64_t ns_per_second = 1000000000;
constexpr std::uint32_t header_bytes = 44;
constexpr std::uint32_t bytes_per_sample = 2;
// RIFF sizes are 32-bit: the data chunk stops short of 4 GiB.
constexpr std::uint64_t max_samples = (0xFFFFFFFFull - header_bytes) / bytes_per_sample;

struct Writer {
  OutputFile* file;
  unsigned char buffer[8192];
  std::size_t used;
  bool failed;  // the file took no more: the rest is lost
};

void flush(Writer* w) {
  if (!w->failed && !output_write(w->file, w->buffer, w->used)) w->failed = true;
  w->used = 0;
}

void put_bytes(Writer* w, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    if (w->used == sizeof w->buffer) flush(w);
    w->buffer[w->used++] = p[i];
  }
}

// Little-endian, as RIFF wants.
void put_u16(Writer* w, std::uint16_t v) {
  const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  put_bytes(w, b, 2);
}

void put_u32(Writer* w, std::uint32_t v) {
  put_u16(w, static_cast<std::uint16_t>(v));
  put_u16(w, static_cast<std::uint16_t>(v >> 16));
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

// x modulo d for x >= 0 and a whole d > 0, exactly as fmod gives it: the quotient's
// estimate may be one off, which the two corrections mend, and every step is exact
// (the product is a whole number below 2^53 and the difference lies within a factor
// of two of x). It keeps the maths library out of the program.
double remainder_of(double x, double d) {
  if (x < d) return x;
  const double q = static_cast<double>(static_cast<std::int64_t>(x / d));
  double r = x - q * d;
  if (r < 0) r += d;
  if (r >= d) r -= d;
  return r;
}

// The speaker's output at `t`: the first half of each period high, the second low.
std::int16_t sample_of(const SimTone& tone, std::int64_t t) {
  const double clocks = static_cast<double>(t - tone.start_ns) * 1e-9 * sim_pit_clock_hz;
  const double position = remainder_of(clocks, static_cast<double>(tone.divisor));
  return position < tone.divisor / 2.0 ? sim_speaker_amplitude
                                       : static_cast<std::int16_t>(-sim_speaker_amplitude);
}

void put_header(Writer* w, std::uint32_t data_bytes) {
  put_bytes(w, "RIFF", 4);
  put_u32(w, header_bytes - 8 + data_bytes);
  put_bytes(w, "WAVE", 4);
  put_bytes(w, "fmt ", 4);
  put_u32(w, 16);  // the format chunk's size
  put_u16(w, 1);   // PCM
  put_u16(w, 1);   // mono
  put_u32(w, sim_speaker_sample_rate);
  put_u32(w, sim_speaker_sample_rate * bytes_per_sample);  // bytes per second
  put_u16(w, bytes_per_sample);                            // bytes per frame
  put_u16(w, 16);                                          // bits per sample
  put_bytes(w, "data", 4);
  put_u32(w, data_bytes);
}

}  // namespace

bool wav_write(OutputFile* file, const SimTone* tones, std::size_t n) {
  Writer w;
  w.file = file;
  w.used = 0;
  w.failed = false;
  const std::int64_t end = n ? tones[n - 1].start_ns + tones[n - 1].length_ns : 0;
  const std::uint64_t samples = samples_until(end);
  put_header(&w, static_cast<std::uint32_t>(samples * bytes_per_sample));
  std::size_t i = 0;
  for (std::uint64_t s = 0; s < samples && !w.failed; ++s) {
    const auto t = static_cast<std::int64_t>(s * ns_per_second / sim_speaker_sample_rate);
    while (i < n && tones[i].start_ns + tones[i].length_ns <= t) ++i;
    const std::int16_t v = i < n && tones[i].start_ns <= t ? sample_of(tones[i], t) : 0;
    put_u16(&w, static_cast<std::uint16_t>(v));
  }
  flush(&w);
  return !w.failed;
}
