// The simulator's command line: what each option sets, and that every bad word is
// refused with a message that names it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim.h"

namespace {

struct Parsed {
  std::vector<std::string> words;  // the file names in config point into these
  SimArgs result;
  SimConfig config;
  std::string message;
};

Parsed parse(std::vector<std::string> words) {
  Parsed p;
  p.words = std::move(words);
  p.words.insert(p.words.begin(), "txbtest");
  std::vector<char*> argv;
  for (std::string& w : p.words) argv.push_back(w.data());
  char message[512] = "";
  p.result = sim_parse_args(static_cast<int>(argv.size()), argv.data(), &p.config, message,
                            sizeof message);
  p.message = message;
  return p;
}

TEST(Options, NoOptionsGiveOneHealthyTxb2At0x238OnTheVirtualClock) {
  const Parsed p = parse({});
  ASSERT_EQ(p.result, sim_args_run);
  ASSERT_EQ(p.config.card_count, 1);
  EXPECT_EQ(p.config.cards[0].model, SimModel::txb2);
  EXPECT_EQ(p.config.cards[0].base, 0x238);
  EXPECT_EQ(p.config.cards[0].period_ns, sim_txb23_period_ns);
  EXPECT_FALSE(p.config.cards[0].stuck || p.config.cards[0].busy);
  EXPECT_EQ(p.config.clock, SimClock::virtual_clock);
  EXPECT_EQ(p.config.seed, sim_default_seed);
  EXPECT_EQ(p.config.trace_path, nullptr);
}

TEST(Options, EveryKeyOfACardSpec) {
  const Parsed p = parse({"--card", "txb1@0x2b8,period=250.5,fault=busy,fault=bit2=1,"
                                    "fault=bit5=0,fault=stuck,glitch=0,ppi=ready",
                          "--card=txb3@2D8", "--clock=real", "--seed", "42", "--trace", "t.txt",
                          "--speaker=s.wav"});
  ASSERT_EQ(p.result, sim_args_run) << p.message;
  ASSERT_EQ(p.config.card_count, 2);
  const SimCardConfig& a = p.config.cards[0];
  EXPECT_EQ(a.model, SimModel::txb1);
  EXPECT_EQ(a.base, 0x2B8);
  EXPECT_EQ(a.period_ns, 250500);
  EXPECT_TRUE(a.busy && a.stuck && a.ppi_ready);
  EXPECT_EQ(a.bits_high, 0x04);
  EXPECT_EQ(a.bits_low, 0x20);
  EXPECT_EQ(a.glitch_ns, 0);
  const SimCardConfig& b = p.config.cards[1];
  EXPECT_EQ(b.model, SimModel::txb3);
  EXPECT_EQ(b.base, 0x2D8);
  EXPECT_EQ(b.period_ns, sim_txb23_period_ns);
  EXPECT_EQ(b.glitch_ns, sim_default_glitch_ns);
  EXPECT_EQ(p.config.clock, SimClock::real_clock);
  EXPECT_EQ(p.config.seed, 42u);
  EXPECT_STREQ(p.config.trace_path, "t.txt");
  EXPECT_STREQ(p.config.speaker_path, "s.wav");
}

TEST(Options, Txb1IsColdByDefaultAndNoneIsAnEmptyBus) {
  Parsed p = parse({"--card", "txb1"});
  ASSERT_EQ(p.result, sim_args_run);
  EXPECT_EQ(p.config.cards[0].period_ns, sim_txb1_period_ns);
  EXPECT_FALSE(p.config.cards[0].ppi_ready);
  p = parse({"--card", "none"});
  ASSERT_EQ(p.result, sim_args_run);
  EXPECT_EQ(p.config.card_count, 0);
}

TEST(Options, HelpAndVersion) {
  EXPECT_EQ(parse({"--help"}).result, sim_args_help);
  EXPECT_EQ(parse({"--version"}).result, sim_args_version);
  EXPECT_EQ(parse({"--version", "--bogus"}).result, sim_args_bad);
}

TEST(Options, EveryBadWordIsRefusedByName) {
  struct Case {
    std::vector<std::string> words;
    const char* named;  // what the message must show
  };
  const Case cases[] = {
      {{"--cards", "txb2"}, "--cards"},
      {{"txb2"}, "txb2"},
      {{"-h"}, "-h"},
      {{"--help=me"}, "--help=me"},
      {{"--card"}, "--card"},
      {{"--clock", "fast"}, "fast"},
      {{"--clock", "real", "--clock", "virtual"}, "--clock"},
      {{"--seed", "-1"}, "-1"},
      {{"--seed", "12x"}, "12x"},
      {{"--seed", "18446744073709551616"}, "18446744073709551616"},
      {{"--seed", ""}, "--seed"},
      {{"--trace", ""}, "--trace"},
      {{"--card", "txb4"}, "txb4"},
      {{"--card", "TXB2"}, "TXB2"},
      {{"--card", "txb2@xyz"}, "xyz"},
      {{"--card", "txb2@12345"}, "12345"},
      {{"--card", "txb2@"}, "txb2@"},
      {{"--card", "txb2,period=0"}, "period=0"},
      {{"--card", "txb2,period=-5"}, "period=-5"},
      {{"--card", "txb2,period=1.2345"}, "period=1.2345"},
      {{"--card", "txb2,period=abc"}, "period=abc"},
      {{"--card", "txb2,period=200,period=300"}, "period"},
      {{"--card", "txb2,fault=bit8=0"}, "bit8=0"},
      {{"--card", "txb2,fault=bit1=2"}, "bit1=2"},
      {{"--card", "txb2,fault=melt"}, "melt"},
      {{"--card", "txb2,fault=bit1=0,fault=bit1=1"}, "bit1=1"},
      {{"--card", "txb2,glitch=1.5"}, "glitch=1.5"},
      {{"--card", "txb2,ppi=ready"}, "ppi"},
      {{"--card", "txb1,ppi=warm"}, "ppi=warm"},
      {{"--card", "txb2,colour=red"}, "colour=red"},
      {{"--card", "txb2,period"}, "period"},
      {{"--card", "txb2,"}, "txb2,"},
      {{"--card", "txb2", "--card", "txb1@23c"}, "txb1@23c"},
      {{"--card", "none", "--card", "txb1"}, "txb1"},
      {{"--card", "txb1", "--card", "none"}, "none"},
      {{"--card", "none,fault=stuck"}, "none,fault=stuck"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.words);
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(p.result, sim_args_bad);
    EXPECT_NE(p.message.find(c.named), std::string::npos) << p.message;
    EXPECT_EQ(p.message.find('\n'), std::string::npos);
  }
}

TEST(Options, AtMostEightCards) {
  std::vector<std::string> words;
  for (int i = 0; i < 9; ++i) {
    words.push_back("--card");
    words.push_back("txb2@" + std::to_string(100 + 10 * i));
  }
  const Parsed p = parse(words);
  EXPECT_EQ(p.result, sim_args_bad);
  EXPECT_NE(p.message.find("txb2@180"), std::string::npos) << p.message;
}

}  // namespace
