// Recorded runs: for a set of configurations, the exit status, the screen text, the
// trace and the speaker file of txbtest (and of the timing demo, which sounds tones)
// must stay byte-identical. The figures are digests of runs recorded before the
// platform was split into its parts; any change to what a program sees or what the
// trace shows changes them.
//
// A digest only says that something changed. So a run that matches its recording keeps
// a copy of its screen and trace in the build tree (GOLDEN_KEEP_DIR, each file named by
// its digest), and a later run that does not match shows the first line where it
// differs from that copy.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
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

std::string kept_path(std::uint64_t digest, const std::string& what) {
  char name[64];
  std::snprintf(name, sizeof name, "/%016llx.%s", static_cast<unsigned long long>(digest),
                what.c_str());
  return GOLDEN_KEEP_DIR + std::string(name);
}

// Keeps `text`, whose digest matched the recording, unless a copy is kept already
// (written whole under another name first, as two tests may keep the same).
void keep(const std::string& text, std::uint64_t digest, const std::string& what) {
  const std::string path = kept_path(digest, what);
  if (::access(path.c_str(), F_OK) == 0) return;
  const std::string partial = path + "." + std::to_string(::getpid());
  std::ofstream(partial, std::ios::binary) << text;
  std::rename(partial.c_str(), path.c_str());
}

std::string line_at(std::istringstream& in, bool* ended) {
  std::string line;
  *ended = !std::getline(in, line);
  return *ended ? "(the end)" : line;
}

// Where `now` first differs from `recorded`, line by line.
std::string first_difference(const std::string& recorded, const std::string& now) {
  std::istringstream a(recorded), b(now);
  for (std::size_t n = 1;; ++n) {
    bool a_ended, b_ended;
    const std::string was = line_at(a, &a_ended), is = line_at(b, &b_ended);
    if (a_ended && b_ended) return "the same lines (a difference in the last newline)";
    if (was != is)
      return "first differs at line " + std::to_string(n) + ":\n  recorded: " + was +
             "\n  now:      " + is;
  }
}

// What a mismatch of `what` says: where it first differs from the recorded one, when a
// passing run kept a copy of that.
std::string explain(const std::string& now, std::uint64_t recorded, const std::string& what) {
  const std::string path = kept_path(recorded, what);
  const std::string kept = read_file(path);
  if (kept.empty() || fnv1a64(kept) != recorded)
    return "the " + what + " differs from the recorded one; no copy of that is kept as " + path +
           " (a run of this test that matches its recording keeps one)";
  return "the " + what + " " + first_difference(kept, now);
}

void expect_recorded(const std::string& program, const Recorded& run) {
  TempDir dir;
  std::vector<std::string> args = run.args;
  const std::string trace = dir.path("trace"), speaker = dir.path("speaker.wav");
  args.insert(args.end(), {"--trace", trace, "--speaker", speaker});
  const RunResult r = run_program(program, args);
  EXPECT_EQ(r.status, run.status);
  EXPECT_EQ(r.err, "");
  const std::uint64_t screen = fnv1a64(r.out);
  if (screen == run.screen) keep(r.out, screen, "screen");
  EXPECT_EQ(screen, run.screen) << explain(r.out, run.screen, "screen") << "\nThe screen now:\n"
                                << r.out;
  const std::string t = read_file(trace);
  const std::uint64_t t_digest = fnv1a64(t);
  if (t_digest == run.trace) keep(t, t_digest, "trace");
  EXPECT_EQ(lines_of(t), run.trace_lines);
  EXPECT_EQ(t_digest, run.trace) << explain(t, run.trace, "trace");
  EXPECT_EQ(fnv1a64(read_file(speaker)), run.speaker);
}

TEST(Recorded, AMismatchNamesTheFirstLineThatDiffers) {
  EXPECT_EQ(first_difference("1 tick\n2 in 0x023D 0x5A\n3 pause\n",
                             "1 tick\n2 in 0x023D 0x5B\n3 pause\n"),
            "first differs at line 2:\n  recorded: 2 in 0x023D 0x5A\n  now:      2 in 0x023D 0x5B");
  EXPECT_EQ(first_difference("1 tick\n2 pause\n", "1 tick\n"),
            "first differs at line 2:\n  recorded: 2 pause\n  now:      (the end)");
  // With no copy of the recording kept, it says where one would be.
  EXPECT_NE(explain("x\n", 0x1234, "trace").find(kept_path(0x1234, "trace")), std::string::npos);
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
