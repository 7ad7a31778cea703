// Recorded runs: for a set of configurations, the exit status, the screen text, the
// trace and the speaker file of txbtest (and of the timing demo, which sounds tones)
// must stay byte-identical. The figures are digests of runs recorded before the
// platform was split into its parts; any change to what a program sees or what the
// trace shows changes them.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

struct Recorded {
  std::vector<std::string> args;
  int status;
  std::uint64_t screen, trace;
  std::size_t trace_lines;
  std::uint64_t speaker;
};

constexpr std::uint64_t silent_wav = 0x131add002cce897a;  // txbtest never sounds the speaker

const Recorded txbtest_runs[] = {
    {{}, 0, 0xc804ff39718ef316, 0xd5b0cfbabefc095a, 73635, silent_wav},
    {{"--card", "txb1"}, 0, 0x34e12dc1568f0acf, 0x7280b780edc0a495, 132782, silent_wav},
    {{"--card", "txb1,ppi=ready"}, 0, 0x34e12dc1568f0acf, 0x7fe26de41c58ce68, 73633, silent_wav},
    {{"--card", "txb3@2d8"}, 0, 0xa621269949e0ec2f, 0x2dcf1bcaf4a8b7ff, 117995, silent_wav},
    {{"--card", "txb2@298"}, 0, 0xa452c2c43724a5db, 0x5a6d4a3ea834301f, 88418, silent_wav},
    {{"--card", "txb2@2b8"}, 0, 0x28c8569c266a715a, 0xe2bead315acf55a6, 103206, silent_wav},
    {{"--card", "txb2,fault=stuck"}, 5, 0x64e78394d980986d, 0x27ee55188eafc7c, 73950, silent_wav},
    {{"--card", "txb2,fault=busy"}, 3, 0x47520d0875e506bb, 0x8f8820382948bc20, 73636, silent_wav},
    {{"--card", "txb2,fault=bit7=0"}, 5, 0x64e78394d980986d, 0xdb30ddd6471cdcd9, 73831, silent_wav},
    {{"--card", "txb2,fault=bit0=1"}, 5, 0x64e78394d980986d, 0xa2b95212297c8e20, 73884, silent_wav},
    {{"--card", "txb2,period=236"}, 2, 0xa48fa6d97335270a, 0xd2b0638dbdc7e9c0, 73792, silent_wav},
    {{"--card", "none"}, 5, 0x64e78394d980986d, 0xdc469bf85785bfac, 73950, silent_wav},
    {{"--card", "txb2@298", "--card", "txb1"}, 0, 0xa452c2c43724a5db, 0x1260a605d386508f, 88419,
     silent_wav},
    {{"--card", "txb2,period=250", "--seed", "7"}, 3, 0x7c93c50dd7472fd5, 0x585aca7ecfccdb36, 73590,
     silent_wav},
    {{"--card", "txb2,glitch=0"}, 0, 0xc804ff39718ef316, 0xc0cd9b3e5c26e04d, 73637, silent_wav},
    {{"--card", "txb1@2b8"}, 5, 0x64e78394d980986d, 0xe1cc0264622a7883, 73951, silent_wav},
    {{"--card", "txb2@300"}, 5, 0x64e78394d980986d, 0xdc469bf85785bfac, 73950, silent_wav},
};

const Recorded demo_runs[] = {
    {{}, 0, 0x27c97eb0edf3d60b, 0x864d5eb56adeacb5, 687123, 0x45116306e8c47a3e},
    {{"--card", "txb1@238"}, 0, 0xb7186202c2c129d5, 0xc98716e9adfdffec, 757542, 0x56189ef97a5795b6},
};

void PrintTo(const Recorded& run, std::ostream* out) {
  for (const std::string& arg : run.args) *out << arg << ' ';
}

std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void expect_recorded(const std::string& program, const Recorded& run) {
  TempDir dir;
  std::vector<std::string> args = run.args;
  const std::string trace = dir.path("trace"), speaker = dir.path("speaker.wav");
  args.insert(args.end(), {"--trace", trace, "--speaker", speaker});
  const RunResult r = run_program(program, args);
  EXPECT_EQ(r.status, run.status);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fnv1a64(r.out), run.screen) << r.out;
  const std::string t = read_file(trace);
  EXPECT_EQ(lines_of(t), run.trace_lines);
  EXPECT_EQ(fnv1a64(t), run.trace);
  EXPECT_EQ(fnv1a64(read_file(speaker)), run.speaker);
}

// A test's name from its options: "default", or the options with every other character
// as '_' ("card_txb2_fault_stuck").
std::string name_of(const testing::TestParamInfo<Recorded>& info) {
  std::string name;
  for (const std::string& arg : info.param.args) {
    if (!name.empty()) name += '_';
    for (char c : arg.substr(arg.rfind("--", 0) == 0 ? 2 : 0))
      name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name.empty() ? "default" : name + "_" + std::to_string(info.index);
}

class TxbtestRecorded : public testing::TestWithParam<Recorded> {};
TEST_P(TxbtestRecorded, OutputTraceAndSpeakerFileAreUnchanged) {
  expect_recorded(txbtest_path(), GetParam());
}
INSTANTIATE_TEST_SUITE_P(Runs, TxbtestRecorded, testing::ValuesIn(txbtest_runs), name_of);

class DemoRecorded : public testing::TestWithParam<Recorded> {};
TEST_P(DemoRecorded, OutputTraceAndTonesAreUnchanged) {
  expect_recorded(timing_demo_path(), GetParam());
}
INSTANTIATE_TEST_SUITE_P(Runs, DemoRecorded, testing::ValuesIn(demo_runs), name_of);

TEST(TxbtestRecordedBreak, ABreakAtThePromptIsUnchanged) {
  TempDir dir;
  const std::string trace = dir.path("trace");
  const RunResult r = run_program(txbtest_path(), {"--trace", trace}, "", "Press <ENTER>");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fnv1a64(r.out), 0x810cb328921cddcbu);
  const std::string t = read_file(trace);
  // The break may be noticed on entry to the wait for ENTER or inside it, half a
  // millisecond of virtual time apart, so only the events are compared, not their times.
  EXPECT_EQ(lines_of(t), 73635u);
  EXPECT_NE(t.find(" vector 0x1C bios\n"), std::string::npos);
  EXPECT_EQ(t.substr(t.rfind(' ', t.size() - 3)), " 1\n");
  EXPECT_EQ(fnv1a64(t.substr(0, t.rfind('\n', t.rfind(" vector 0x1C bios")) + 1)),
            0x3df24d6c968c03beu);
}

}  // namespace
