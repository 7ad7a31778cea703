// wav_tones: finds the tones in a recording of the PC speaker and prints one line per
// tone: where it starts and how long it lasts (seconds) and its frequency (Hz).
//
//   wav_tones FILE.wav
//
// FILE is a 16-bit PCM WAV, mono or with more channels (the first is read): the
// simulator's --speaker file (22,050 Hz mono) or QEMU's recording of its PC speaker
// (44,100 Hz, 2 channels). A tone is a stretch of square wave. Tones are told apart
// by silence between them or, where the recording has none (QEMU writes only while the
// speaker sounds), by a change of frequency. The frequency comes from the zero
// crossings inside the tone, each placed between two samples by interpolation, so it
// is good to a small fraction of a sample over the tone's length.
//
// Output: a comment line about the file, then "START LENGTH FREQUENCY" per tone.
// Exit status 0; 1 for a file that cannot be read or is not a 16-bit PCM WAV; 64 for
// a bad command line.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Wav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<double> samples;  // the first channel
};

struct Pulse {
  std::size_t begin;  // first sample beyond the threshold
  std::size_t end;    // one past the last
  int sign;           // +1 high, -1 low
};

// A tone: pulses [first, last] of one stretch of sound.
struct Tone {
  double start;   // seconds
  double length;  // seconds
  double frequency;
};

std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}

bool fail(const char* path, const char* why) {
  std::fprintf(stderr, "wav_tones: %s: %s\n", path, why);
  return false;
}

bool read_wav(const char* path, Wav* wav) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return fail(path, std::strerror(errno));
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  const bool error = std::ferror(f) != 0;
  std::fclose(f);
  if (error) return fail(path, "read error");
  if (bytes.size() < 12 || std::memcmp(&bytes[0], "RIFF", 4) != 0 ||
      std::memcmp(&bytes[8], "WAVE", 4) != 0)
    return fail(path, "not a RIFF WAVE file");

  bool have_format = false;
  std::uint16_t bits = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = &bytes[pos];
    const std::uint32_t size = u32(chunk + 4);
    const std::size_t body = pos + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || body + 16 > bytes.size()) return fail(path, "short format chunk");
      std::uint16_t format = u16(&bytes[body]);
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first bytes of its GUID.
      if (format == 0xFFFE && size >= 40 && body + 26 <= bytes.size())
        format = u16(&bytes[body + 24]);
      wav->channels = u16(&bytes[body + 2]);
      wav->rate = u32(&bytes[body + 4]);
      bits = u16(&bytes[body + 14]);
      if (format != 1) return fail(path, "not PCM");
      if (bits != 16) return fail(path, "not 16-bit samples");
      if (wav->channels == 0 || wav->rate == 0) return fail(path, "no channels or no rate");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return fail(path, "data before the format chunk");
      // A recorder stopped before it finished its header leaves the size 0 (or too
      // large): the samples then run to the end of the file.
      std::size_t length = size;
      if (length == 0 || length > bytes.size() - body) length = bytes.size() - body;
      const std::size_t frame = 2u * wav->channels;
      wav->samples.reserve(length / frame);
      for (std::size_t at = body; at + frame <= body + length; at += frame)
        wav->samples.push_back(static_cast<std::int16_t>(u16(&bytes[at])));
      return true;
    }
    pos = body + size + (size & 1);
  }
  return fail(path, have_format ? "no data chunk" : "no format chunk");
}

// Where the signal crosses zero between pulse a and the pulse b after it, in samples
// (between the last sample of a and the first of b, interpolated).
double crossing(const std::vector<double>& s, const Pulse& a, const Pulse& b) {
  for (std::size_t k = a.end - 1; k + 1 <= b.begin; ++k) {
    const bool here = a.sign > 0 ? s[k] > 0 : s[k] < 0;
    const bool next = a.sign > 0 ? s[k + 1] > 0 : s[k + 1] < 0;
    if (here && !next) return static_cast<double>(k) + s[k] / (s[k] - s[k + 1]);
  }
  return static_cast<double>(b.begin);
}

// Splits the signal into pulses (runs beyond +threshold or below -threshold). A short
// run inside the threshold between two pulses is the edge between them; a longer one
// is silence, which the returned flags mark before the pulse that follows it.
void find_pulses(const std::vector<double>& s, double threshold, std::size_t edge_max,
                 std::vector<Pulse>* pulses, std::vector<bool>* after_silence) {
  std::size_t i = 0;
  std::size_t quiet_since = 0;  // start of the current run inside the threshold
  bool first = true;
  while (i < s.size()) {
    const int sign = s[i] > threshold ? 1 : s[i] < -threshold ? -1 : 0;
    if (sign == 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    // A pulse goes on through short dips inside the threshold on its own side.
    for (;;) {
      while (end < s.size() && (sign > 0 ? s[end] > threshold : s[end] < -threshold)) ++end;
      std::size_t gap = end;
      while (gap < s.size() && gap - end < edge_max && s[gap] >= -threshold &&
             s[gap] <= threshold)
        ++gap;
      if (gap < s.size() && gap - end < edge_max &&
          (sign > 0 ? s[gap] > threshold : s[gap] < -threshold)) {
        end = gap;
        continue;
      }
      break;
    }
    const bool silence = first || i - quiet_since >= edge_max;
    if (!pulses->empty() && !silence && pulses->back().sign == sign) {
      pulses->back().end = end;  // a dip that did not reach the other side
    } else {
      pulses->push_back(Pulse{i, end, sign});
      after_silence->push_back(silence);
    }
    first = false;
    quiet_since = end;
    i = end;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whether a pulse of `length` samples belongs to a tone of pulses of about `reference`:
// within 10%, and within the one sample that edges on the sampling grid may move.
bool consistent(double length, double reference) {
  const double diff = length > reference ? length - reference : reference - length;
  return diff <= 0.1 * reference + 1.0;
}

// Frequency of pulses [first, last] from the crossings between them, in cycles per
// sample; 0 when they hold fewer than two whole cycles.
double frequency_of(const std::vector<double>& edges, std::size_t first, std::size_t last,
                    const std::vector<Pulse>& pulses) {
  // edges[k] is the crossing between pulse k-1 and pulse k. Same-direction crossings
  // are one cycle apart; both directions are used, each over its own span.
  double cycles = 0, span = 0;
  for (int sign = -1; sign <= 1; sign += 2) {
    double begin = -1, end = -1;
    int count = 0;
    for (std::size_t k = first + 1; k <= last; ++k) {
      if (pulses[k].sign != sign) continue;
      if (count == 0) begin = edges[k];
      end = edges[k];
      ++count;
    }
    if (count >= 2) {
      cycles += count - 1;
      span += end - begin;
    }
  }
  return span > 0 && cycles >= 2 ? cycles / span : 0.0;
}

std::vector<Tone> find_tones(const Wav& wav) {
  std::vector<Tone> tones;
  const std::vector<double>& s = wav.samples;
  double peak = 0;
  for (double v : s) peak = std::max(peak, v < 0 ? -v : v);
  if (peak < 256) return tones;  // nothing but noise at most
  const double threshold = peak / 4;
  const std::size_t edge_max = wav.rate / 4000 + 2;  // about a quarter of a millisecond

  std::vector<Pulse> pulses;
  std::vector<bool> after_silence;
  find_pulses(s, threshold, edge_max, &pulses, &after_silence);
  const std::size_t n = pulses.size();
  std::vector<double> edges(n, 0.0);
  for (std::size_t k = 1; k < n; ++k)
    if (!after_silence[k]) edges[k] = crossing(s, pulses[k - 1], pulses[k]);
  // A pulse's length in samples: crossing to crossing where it has both.
  std::vector<double> lengths(n);
  for (std::size_t k = 0; k < n; ++k) {
    const bool open = after_silence[k];
    const bool close = k + 1 == n || after_silence[k + 1];
    const double begin = open ? static_cast<double>(pulses[k].begin) : edges[k];
    const double end = close ? static_cast<double>(pulses[k].end) : edges[k + 1];
    lengths[k] = end - begin;
  }

  const double rate = wav.rate;
  std::size_t i = 0;
  while (i < n) {
    std::size_t stretch_end = i + 1;  // one past the last pulse before a silence
    while (stretch_end < n && !after_silence[stretch_end]) ++stretch_end;
    // Within a stretch of sound, a tone ends where the pulse lengths change.
    std::size_t first = i;
    while (first < stretch_end) {
      std::vector<double> head(lengths.begin() + static_cast<std::ptrdiff_t>(first),
                               lengths.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(first + 7, stretch_end)));
      double reference = median(head);
      double sum = 0;
      std::size_t taken = 0;
      std::size_t j = first + 1;
      while (j < stretch_end) {
        if (consistent(lengths[j], reference)) {
          sum += lengths[j];
          reference = sum / static_cast<double>(++taken);
          ++j;
          continue;
        }
        // One odd pulse with the tone going on after it belongs to the tone.
        std::size_t after = 0;
        while (after < 3 && j + 1 + after < stretch_end &&
               consistent(lengths[j + 1 + after], reference))
          ++after;
        if (after > 0 && (after == 3 || j + 1 + after == stretch_end)) {
          ++j;
          continue;
        }
        // The tone changes here. A short pulse is the cut end of this tone; a long
        // one the start of the next.
        if (lengths[j] < reference) ++j;
        break;
      }
      const std::size_t last = j - 1;
      const double start =
          after_silence[first] ? static_cast<double>(pulses[first].begin) : edges[first];
      const double end = last + 1 == stretch_end ? static_cast<double>(pulses[last].end)
                                                 : edges[last + 1];
      const double f = frequency_of(edges, first, last, pulses);
      if (f > 0) {
        tones.push_back(Tone{start / rate, (end - start) / rate, f * rate});
      } else {
        std::fprintf(stderr, "wav_tones: ignored %.6f s of sound at %.6f s (under two cycles)\n",
                     (end - start) / rate, start / rate);
      }
      first = j;
    }
    i = stretch_end;
  }
  return tones;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: wav_tones FILE.wav\n");
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: wav_tones FILE.wav\n");
    return 64;
  }
  Wav wav;
  if (!read_wav(argv[1], &wav)) return 1;
  const std::vector<Tone> tones = find_tones(wav);
  std::printf("# %s: %u Hz, %u channel(s), %.6f s; %zu tone(s): start_s length_s frequency_hz\n",
              argv[1], static_cast<unsigned>(wav.rate), static_cast<unsigned>(wav.channels),
              static_cast<double>(wav.samples.size()) / wav.rate, tones.size());
  for (const Tone& t : tones) std::printf("%.6f %.6f %.3f\n", t.start, t.length, t.frequency);
  return 0;
}
