// The simulated PC's speaker (channel 2 of the interval timer and the system control
// port) and the --speaker file it writes.
#include "platform/speaker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/pc.h"
#include "platform/sim.h"
#include "tests/support.h"

namespace {

// ---- the simulated speaker ---------------------------------------------------------

// Programs channel 2 as speaker_tone does.
void program_channel2(std::uint16_t divisor) {
  // 0xB6 is the control word that the next test's table uses for low byte then high byte. The two
  // data writes must come in that order, because the second write to 0x42 completes the count.
  port_out(0x43, 0xB6);
  port_out(0x42, static_cast<std::uint8_t>(divisor));
  port_out(0x42, static_cast<std::uint8_t>(divisor >> 8));
}

// A tone needs both low bits of 0x61. 0x03, 0xFF and 0x4F (0100 1111) have bits 0 and 1 set and
// sound; 0x01 and 0x02 have only one of them, and 0xFC and 0x00 have neither.
TEST(Speaker, RecordsAToneWhileGateAndSpeakerBitsAreBothSet) {
  struct Case {
    std::uint8_t value;  // written to 0x61
    bool sounds;
  } cases[] = {{0x03, true}, {0xFF, true}, {0x4F, true}, {0x01, false}, {0x02, false},
               {0xFC, false}, {0x00, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "0x61 = " << int{c.value});
    // A fresh boot for each case empties the tone list, which the count check below relies on.
    boot(config_with({}));
    program_channel2(1193);
    const std::int64_t on = sim_now_ns();
    port_out(0x61, c.value);
    EXPECT_EQ(port_in(0x61), c.value) << "reads give what was written";
    EXPECT_EQ(sim_speaker_sounding(), c.sounds);
    // Five milliseconds of virtual time pass. The recorded length is then the gap up to the 0x00
    // write, checked against off - on.
    run_until(on + 5000000);
    const std::int64_t off = sim_now_ns();
    port_out(0x61, 0x00);
    EXPECT_FALSE(sim_speaker_sounding());
    // A tone is recorded only once 0x00 ends it, so the count is read after that write. Silent
    // cases record no tone and stop here.
    ASSERT_EQ(sim_tone_count(), c.sounds ? 1u : 0u);
    if (!c.sounds) continue;
    const SimTone t = sim_tone(0);
    EXPECT_EQ(t.start_ns, on);
    EXPECT_EQ(t.length_ns, off - on);
    EXPECT_EQ(t.divisor, 1193u);
    // The frequency is 1193182 over the divisor, so 1193 gives about 1000.15 Hz.
    EXPECT_DOUBLE_EQ(t.frequency_hz, 1193182.0 / 1193);
  }
}

// Each case loads channel 2 through 0x43 and 0x42, then sounds one tone to read back the divisor
// the simulation took. In BCD the bytes 0x00, 0x10 read as 10 in the high byte, which is 1000.
TEST(Speaker, TakesTheCountAsTheControlWordSays) {
  struct Case {
    const char* what;
    std::uint8_t control;
    std::vector<std::uint8_t> bytes;  // written to 0x42
    std::uint32_t divisor;
  } cases[] = {
      {"low then high", 0xB6, {0x34, 0x12}, 0x1234},
      {"a count of 0 is 65536", 0xB6, {0x00, 0x00}, 65536},
      {"a count of 1", 0xB6, {0x01, 0x00}, 1},
      {"low byte only", 0x96, {0x80}, 0x80},
      {"high byte only", 0xA6, {0x02}, 0x200},
      {"BCD", 0xB7, {0x00, 0x10}, 1000},
      {"BCD 0 is 10000", 0xB7, {0x00, 0x00}, 10000},
      {"the last of several counts", 0xB6, {0x10, 0x00, 0x20, 0x00}, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot(config_with({}));
    port_out(0x43, c.control);
    for (std::uint8_t b : c.bytes) port_out(0x42, b);
    port_out(0x43, 0x80);  // a latch command for channel 2 changes nothing
    port_out(0x43, 0x36);  // nor does a control word for channel 0
    // Turning both bits on and then off again records exactly one tone, carrying whatever count
    // was loaded.
    port_out(0x61, 0x03);
    port_out(0x61, 0x00);
    ASSERT_EQ(sim_tone_count(), 1u);
    EXPECT_EQ(sim_tone(0).divisor, c.divisor);
    // A count of 0 becomes 65536, which gives about 18.2 Hz.
    EXPECT_DOUBLE_EQ(sim_tone(0).frequency_hz, 1193182.0 / c.divisor);
  }
}

TEST(Speaker, AToneEndsWhenTheChannelIsReprogrammed) {
  boot(config_with({}));
  // After boot, port 0x61 reads zero, so the speaker starts off.
  EXPECT_EQ(port_in(0x61), 0x00);
  port_out(0x61, 0x03);
  EXPECT_FALSE(sim_speaker_sounding()) << "no count loaded yet";
  program_channel2(1000);  // the speaker sounds once the count is in
  EXPECT_TRUE(sim_speaker_sounding());
  program_channel2(1000);  // the control word stops it; the same count starts it again
  port_out(0x42, 0x00);    // low byte of a new count: the old one plays on
  port_out(0x42, 0x08);    // high byte: a new tone at 0x0800
  port_out(0x61, 0x00);
  // There are three tones. The repeated control word cuts the first 1000, the same count restarts
  // it as the second, and the high byte of 0x0800 completes the count that starts the third.
  ASSERT_EQ(sim_tone_count(), 3u);
  EXPECT_EQ(sim_tone(0).divisor, 1000u);
  EXPECT_EQ(sim_tone(1).divisor, 1000u);
  EXPECT_EQ(sim_tone(2).divisor, 0x800u);
  // Each tone starts no earlier than the previous one ended, so recorded tones never overlap.
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_GE(sim_tone(i).start_ns, sim_tone(i - 1).start_ns + sim_tone(i - 1).length_ns);
  EXPECT_EQ(sim_tone(3).divisor, 0u) << "beyond the count: all zero";
}

// Three more on-off pairs than sim_max_tones are played. The list keeps sim_max_tones of them and
// counts the other 3 as dropped.
TEST(Speaker, KeepsAFixedNumberOfTonesAndCountsTheRest) {
  boot(config_with({}));
  program_channel2(0x041E);
  for (std::size_t i = 0; i < sim_max_tones + 3; ++i) {
    port_out(0x61, 0x03);
    port_out(0x61, 0x00);
  }
  EXPECT_EQ(sim_tone_count(), sim_max_tones);
  EXPECT_EQ(sim_tones_dropped(), 3u);
  boot(config_with({}));
  EXPECT_EQ(sim_tone_count(), 0u) << "a new start forgets them";
  EXPECT_EQ(sim_tones_dropped(), 0u);
}

// ---- the --speaker file ------------------------------------------------------------

std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Reads little-endian: bytes 0x34 then 0x12 give 0x1234. The bytes are promoted to int before the
// shift.
std::uint32_t le16(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8;
}
// Joins two little-endian halves, low half first.
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}
// Samples are 16 bits wide and start after the 44-byte header, so sample i sits at byte 44 + 2i.
// The cast makes 0xFFFF read as -1.
std::int16_t sample(const std::vector<unsigned char>& b, std::size_t i) {
  return static_cast<std::int16_t>(le16(b, 44 + 2 * i));
}
// Gives the index of the sample that holds time ns, rounded down; 10 ms gives
// sim_speaker_sample_rate / 100.
std::size_t sample_at(std::int64_t ns) {
  return static_cast<std::size_t>(ns * sim_speaker_sample_rate / 1000000000);
}

// Each test here boots with one TXB-2 and with the speaker file set to speaker.wav in a fresh
// directory of its own, which is removed when the test ends.
class SpeakerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path("speaker.wav");
    SimConfig config = config_with({card(SimModel::txb2)});
    config.speaker_path = path_.c_str();
    boot(config);
  }
  TempDir dir_;
  std::string path_;
};

// Plays two tones at set virtual times and stops the simulation. It then checks the file's header,
// its length and every sample against the recorded tones.
TEST_F(SpeakerFile, IsAWaveFileOfWhatTheSpeakerPlayed) {
  // 1000 Hz from 10 ms for 20 ms, silence, 500 Hz from 40 ms for 20 ms.
  const struct { std::int64_t at, length; std::uint16_t divisor; double hz; } tones[] = {
      {10000000, 20000000, 1193, 1193182.0 / 1193},
      {40000000, 20000000, 2386, 1193182.0 / 2386}};
  for (const auto& t : tones) {
    run_until(t.at);
    program_channel2(t.divisor);
    port_out(0x61, 0x03);
    run_until(t.at + t.length);
    port_out(0x61, 0x00);
  }
  run_until(80000000);  // silence after the last tone is not written
  sim_stop();
  ASSERT_EQ(sim_tone_count(), 2u);

  const std::vector<unsigned char> wav = read_bytes(path_);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size counts everything after the file's first 8 bytes. The data size at offset 40
  // counts everything after the 44-byte header.
  EXPECT_EQ(le32(wav, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(wav, 16), 16u);                           // format chunk size
  EXPECT_EQ(le16(wav, 20), 1u);                            // PCM
  EXPECT_EQ(le16(wav, 22), 1u);                            // mono
  EXPECT_EQ(le32(wav, 24), sim_speaker_sample_rate);       // samples per second
  EXPECT_EQ(le32(wav, 28), 2 * sim_speaker_sample_rate);   // bytes per second
  EXPECT_EQ(le16(wav, 32), 2u);                            // bytes per frame
  EXPECT_EQ(le16(wav, 34), 16u);                           // bits per sample
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);

  // From time 0 to the end of the last tone, rounded up to a whole sample.
  const SimTone last = sim_tone(1);
  // The last tone ends at 60 ms, so the file should hold ceil(0.06 × rate) samples.
  const double end_s = static_cast<double>(last.start_ns + last.length_ns) * 1e-9;
  const std::size_t samples = (wav.size() - 44) / 2;
  EXPECT_EQ(samples, static_cast<std::size_t>(std::ceil(end_s * sim_speaker_sample_rate)));

  // Silence outside the tones; inside, a square wave of the tone's frequency.
  std::size_t from = 0;
  for (std::size_t k = 0; k < 2; ++k) {
    const SimTone t = sim_tone(k);
    // begin and end leave out the samples that hold the tone's start and its end, which are
    // checked as neither silence nor tone. The silence loop likewise stops short of the start
    // sample.
    const std::size_t begin = sample_at(t.start_ns) + 1, end = sample_at(t.start_ns + t.length_ns);
    for (std::size_t i = from; i + 1 < begin; ++i) ASSERT_EQ(sample(wav, i), 0) << "sample " << i;
    int flips = 0, high = 0;
    for (std::size_t i = begin; i < end; ++i) {
      ASSERT_EQ(std::abs(sample(wav, i)), sim_speaker_amplitude) << "sample " << i;
      if (i > begin && sample(wav, i) != sample(wav, i - 1)) ++flips;
      if (sample(wav, i) > 0) ++high;
    }
    // A square wave changes level twice per period. That gives about 2 × 1000.15 × 0.02 ≈ 40 flips
    // for the first tone and 20 for the second, within 2.
    const double expected = 2 * tones[k].hz * static_cast<double>(t.length_ns) * 1e-9;
    EXPECT_NEAR(flips, expected, 2.0) << "tone " << k;
    // A square wave is high for half of each period, so about half of the samples are positive,
    // within 3%.
    EXPECT_NEAR(static_cast<double>(high) / static_cast<double>(end - begin), 0.5, 0.03)
        << "tone " << k << ": half of each period high";
    // The next silence check starts past the sample that holds this tone's end.
    from = end + 1;
  }
}

// With no tone, only the 44-byte header is written: a RIFF size of 36 (44 - 8) and a data size of
// 0.
TEST_F(SpeakerFile, WithNoToneHoldsOnlyTheHeader) {
  run_until(10000000);
  sim_stop();
  const std::vector<unsigned char> wav = read_bytes(path_);
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(le32(wav, 4), 36u);
  EXPECT_EQ(le32(wav, 40), 0u);
}

// A tone never switched off is closed by sim_stop at the stop time. The file then runs to that
// time, rounded up to a whole sample.
TEST_F(SpeakerFile, AToneStillSoundingEndsAtTheStop) {
  program_channel2(0x041E);
  port_out(0x61, 0x03);
  run_until(30000000);
  const std::int64_t stop = sim_now_ns();
  sim_stop();
  ASSERT_EQ(sim_tone_count(), 1u);
  EXPECT_EQ(sim_tone(0).start_ns + sim_tone(0).length_ns, stop);
  EXPECT_EQ(read_bytes(path_).size(),
            44 + 2 * static_cast<std::size_t>(std::ceil(stop * 1e-9 * sim_speaker_sample_rate)));
}

// sim_start refuses a path in a directory that does not exist and names the path in its message.
// txbtest given the same --speaker path exits with a status above 5, prints nothing on standard
// output and names the path on standard error.
TEST(SpeakerFileOption, AnUnwritablePathFailsBeforeTheRun) {
  const std::string path = "/nonexistent-directory/alert.wav";
  SimConfig config = config_with({card(SimModel::txb2)});
  config.speaker_path = path.c_str();
  char message[256] = "";
  EXPECT_FALSE(sim_start(config, message, sizeof message));
  EXPECT_NE(std::string(message).find(path), std::string::npos) << message;

  const RunResult run = run_program(txbtest_path(), {"--speaker", path}, "\n");
  EXPECT_GT(run.status, 5);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
}

}  // namespace
