// The simulator's command line: what each option sets, and that every bad word is
// refused with a message that names it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/diagnostic.h"
#include "platform/sim.h"

namespace {

// Everything one call of sim_parse_args leaves behind, kept together so a test can check the
// verdict, the filled configuration and the message after parse returns.
struct Parsed {
  std::vector<std::string> words;  // the file names in config point into these
  SimArgs result;
  SimConfig config;
  std::string message;
};

// Builds a real argv from the test's words and passes a 512-byte message buffer that starts empty,
// so an empty message means the parser wrote none.
Parsed parse(std::vector<std::string> words) {
  Parsed p;
  p.words = std::move(words);
  // argv[0] is the program name, so the words under test start at argv[1] as they would on a real
  // command line.
  p.words.insert(p.words.begin(), "txbtest");
  std::vector<char*> argv;
  // data() gives writable pointers into the strings p owns, so argv and any names the config keeps
  // stay valid while p.words is unchanged.
  for (std::string& w : p.words) argv.push_back(w.data());
  char message[512] = "";
  p.result = sim_parse_args(static_cast<int>(argv.size()), argv.data(), &p.config, message,
                            sizeof message);
  p.message = message;
  return p;
}

// With no words at all the parser must still yield a runnable configuration with every default in
// place.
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

// The first spec uses every key at once; the second spec gives a bare base without 0x and still
// expects it read as hex, 2D8 becoming 0x2D8.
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
  // The period is given in microseconds with decimals: 250.5 becomes 250,500 ns.
  EXPECT_EQ(a.period_ns, 250500);
  EXPECT_TRUE(a.busy && a.stuck && a.ppi_ready);
  // fault=bit2=1 sets bit 2 of bits_high (0x04), and fault=bit5=0 sets bit 5 of bits_low (0x20).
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

// A txb1 gets its own default period and starts with the PPI not ready unless ppi=ready is given;
// "none" leaves zero cards.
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
  // Words after --version are still checked: one bad word makes the whole line bad instead of
  // printing the version.
  EXPECT_EQ(parse({"--version", "--bogus"}).result, sim_args_bad);
  EXPECT_EQ(parse({"-h"}).result, sim_args_help);
  EXPECT_EQ(parse({"-V"}).result, sim_args_version);
  EXPECT_EQ(parse({"--card", "txb1", "-h"}).result, sim_args_help);
}

// "--" may close the options, but nothing may follow it, since this command line takes no
// operands.
TEST(Options, TwoDashesEndTheOptionsAndNoOperandFollows) {
  Parsed p = parse({"--card", "txb1", "--"});
  ASSERT_EQ(p.result, sim_args_run) << p.message;
  EXPECT_EQ(p.config.cards[0].model, SimModel::txb1);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--", "stray"}, {"--", "--help"}, {"--", "--"}}) {
    SCOPED_TRACE(words.back());
    p = parse(words);
    EXPECT_EQ(p.result, sim_args_bad);  // after "--" even an option's name is a stray word
    EXPECT_NE(p.message.find("'" + words.back() + "' after '--'"), std::string::npos) << p.message;
  }
}

// "-" is accepted as a report path alongside a file name; an empty path or a second --report is
// refused.
TEST(Options, TheReportTakesAFileOrStandardOutput) {
  Parsed p = parse({"--report", "run.json"});
  ASSERT_EQ(p.result, sim_args_run) << p.message;
  EXPECT_STREQ(p.config.report_path, "run.json");
  p = parse({"--report=-"});
  ASSERT_EQ(p.result, sim_args_run) << p.message;
  EXPECT_STREQ(p.config.report_path, "-");
  EXPECT_EQ(parse({"--report", ""}).result, sim_args_bad);
  EXPECT_EQ(parse({"--report", "a", "--report", "b"}).result, sim_args_bad);
}

// A value longer than 256 bytes is refused before it is parsed, and a message shows a
// long value cut with "..." but always gives its reason whole.
TEST(Options, OverLongValuesAreRefusedWholeAndMessagesKeepTheirReason) {
  // With "txb2,period=" (12 bytes) and "238GARBAGE" (10), this spec is 139 bytes, under the limit,
  // so it reaches the number parser.
  const std::string zeros117(117, '0');
  // The lengths are built on the limit: "txb2,period=" plus "238" is 15 bytes, so 256 - 15 zeros
  // give exactly 256; "txb2,fault=" is 11, so 300 - 11 x's give 300.
  const struct {
    std::string spec;
    bool runs;
    const char* reason;  // the end of the message
  } cases[] = {
      // Under the limit: parsed whole, so the garbage after the period is seen.
      {"txb2,period=" + zeros117 + "238GARBAGE", false, "(a positive number of microseconds)"},
      {"txb2,period=" + std::string(256 - 15, '0') + "238", true, ""},  // exactly 256 bytes
      {"txb2,period=" + std::string(257 - 15, '0') + "238", false, "(257 bytes; at most 256)"},
      {"txb2,fault=" + std::string(300 - 11, 'x'), false, "(300 bytes; at most 256)"},
      {std::string(200, 'q'), false, "(txb1, txb2, txb3 or none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.size());
    const Parsed p = parse({"--card", c.spec});
    if (c.runs) {
      ASSERT_EQ(p.result, sim_args_run) << p.message;
      // Leading zeros do not change the number, so the 256-byte spec is expected to give exactly
      // the default period.
      EXPECT_EQ(p.config.cards[0].period_ns, sim_txb23_period_ns);
      continue;
    }
    EXPECT_EQ(p.result, sim_args_bad);
    const std::string reason = c.reason;
    // Without this check a short message would hand substr a start position past its end, which
    // throws out_of_range instead of failing the test.
    ASSERT_GE(p.message.size(), reason.size()) << p.message;
    EXPECT_EQ(p.message.substr(p.message.size() - reason.size()), reason) << p.message;
    // Each refused value here is long enough that the message must show it cut, and the whole line
    // must stay under 240 bytes.
    EXPECT_NE(p.message.find("..."), std::string::npos) << p.message;
    EXPECT_LT(p.message.size(), 240u) << p.message;
  }
  // A control character shows as four bytes: values of them are shown shorter where the
  // message would not fit, and the reason still ends it.
  const struct {
    std::string spec;
    std::string reason;
  } controls[] = {{"txs" + std::string(64, '\x05'), "(txb1, txb2, txb3 or none)"},
                  {"txb2,fault=" + std::string(240, '\x1b'), "(stuck, busy, ready, bitN=0, bitN=1)"}};
  // A control byte shows as four bytes, so 64 of them already exceed what fits; the shown value
  // must shrink further while the message still opens with the option and spec and ends with the
  // reason.
  for (const auto& c : controls) {
    const Parsed p = parse({"--card", c.spec});
    EXPECT_EQ(p.result, sim_args_bad);
    EXPECT_EQ(p.message.rfind("--card '" + c.spec.substr(0, 3), 0), 0u) << p.message;
    ASSERT_GE(p.message.size(), c.reason.size()) << p.message;
    EXPECT_EQ(p.message.substr(p.message.size() - c.reason.size()), c.reason) << p.message;
  }
  // A file name may be as long as the system allows; a longer one is refused.
  EXPECT_EQ(parse({"--trace", std::string(1000, 't')}).result, sim_args_run);
  // 4095 is the limit the message states: 1000 bytes passes, and 5000 is refused with both lengths
  // given.
  const Parsed p = parse({"--trace", std::string(5000, 't')});
  EXPECT_EQ(p.result, sim_args_bad);
  EXPECT_NE(p.message.find("(5000 bytes; at most 4095)"), std::string::npos) << p.message;
}

// Each refusal must give its specific reason, and busy and ready clash whichever comes first.
TEST(Options, APeriodSaysThreeDecimalsIsTheLimitAndABitSaysNIs0To7) {
  const struct {
    const char* spec;
    const char* reason;
  } cases[] = {{"txb2,period=238.0001", "at most three decimals"},
               {"txb2,fault=bit8=1", "N from 0 to 7"},
               {"txb2,fault=bit=1", "N from 0 to 7"},
               {"txb2,fault=busy,fault=ready", "fault=busy and fault=ready contradict each other"},
               {"txb2,fault=ready,fault=busy", "fault=busy and fault=ready contradict each other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    const Parsed p = parse({"--card", c.spec});
    EXPECT_EQ(p.result, sim_args_bad);
    EXPECT_NE(p.message.find(c.reason), std::string::npos) << p.message;
  }
  // Exactly three decimals is still allowed: 238.125 µs.
  EXPECT_EQ(parse({"--card", "txb2,period=238.125"}).result, sim_args_run);
  // Repeating the same fault is harmless, unlike fault=busy with fault=ready.
  const Parsed ready = parse({"--card", "txb3,fault=ready,fault=ready"});
  ASSERT_EQ(ready.result, sim_args_run) << ready.message;
  EXPECT_TRUE(ready.config.cards[0].ready);
  EXPECT_FALSE(ready.config.cards[0].busy);
}

TEST(Options, EveryBadWordIsRefusedByName) {
  struct Case {
    std::vector<std::string> words;
    const char* named;  // what the message must show
  };
  // 12345 is past 0xFFFF when read as hex; 23c lies within eight ports of 0x238; "none" may not be
  // combined with another card or take keys.
  const Case cases[] = {
      {{"--cards", "txb2"}, "--cards"},
      {{"txb2"}, "txb2"},
      {{"-x"}, "-x"},
      {{"-hV"}, "-hV"},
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
    // Traced by the last word, which is usually the one at fault.
    SCOPED_TRACE(c.words.back());
    EXPECT_EQ(p.result, sim_args_bad);
    EXPECT_NE(p.message.find(c.named), std::string::npos) << p.message;
    // However bad the input, a refusal is a single line.
    EXPECT_EQ(p.message.find('\n'), std::string::npos);
  }
}

// An option that takes no value, given "=something" (even an empty value), is refused with
// "'word': name takes no value"; a longer name such as --helpme is not read as --help with a
// value.
TEST(Options, AValueOnAnOptionThatTakesNoneIsSaidSo) {
  for (const char* word : {"--help=me", "--no-realtime=yes", "--ignore-claims=", "--version=2"}) {
    SCOPED_TRACE(word);
    const Parsed p = parse({word});
    EXPECT_EQ(p.result, sim_args_bad);
    // The option's name is the word up to '=', so "--help=me" gives "--help".
    const std::string name(word, std::strchr(word, '='));
    EXPECT_NE(p.message.find("'" + std::string(word) + "': " + name + " takes no value"), std::string::npos)
        << p.message;
  }
  EXPECT_NE(parse({"--helpme=1"}).message.find("unknown option"), std::string::npos);
}

// --bus host drives the PC's own cards, so it implies the real clock and zero simulated cards;
// options that only shape a simulation are refused with it, in either order.
TEST(Options, TheHostBusRunsOnTheRealClockWithThePcsOwnCards) {
  Parsed p = parse({"--bus", "host", "--trace", "t", "--no-realtime", "--ignore-claims"});
  ASSERT_EQ(p.result, sim_args_run) << p.message;
  EXPECT_EQ(p.config.bus, SimBus::host);
  EXPECT_EQ(p.config.clock, SimClock::real_clock);
  EXPECT_EQ(p.config.card_count, 0);  // no simulated card
  EXPECT_FALSE(p.config.realtime);
  EXPECT_TRUE(p.config.ignore_claims);
  // Naming the real clock explicitly agrees with the host bus and is accepted.
  p = parse({"--bus=host", "--clock", "real"});
  EXPECT_EQ(p.result, sim_args_run) << p.message;
  // On the default bus, realtime is on and claims are honoured.
  p = parse({});
  EXPECT_EQ(p.config.bus, SimBus::sim);
  EXPECT_TRUE(p.config.realtime);
  EXPECT_FALSE(p.config.ignore_claims);

  const struct {
    std::vector<std::string> words;
    const char* named;
  } refused[] = {
      {{"--bus", "host", "--card", "txb2"}, "--card"},
      {{"--card", "txb2", "--bus", "host"}, "--card"},
      {{"--bus", "host", "--seed", "3"}, "--seed"},
      {{"--bus", "host", "--speaker", "s.wav"}, "--speaker"},
      {{"--bus", "host", "--clock", "virtual"}, "--clock virtual"},
      {{"--bus", "pci"}, "pci"},
      {{"--bus", "sim", "--bus", "host"}, "--bus given twice"},
      {{"--no-realtime=yes"}, "--no-realtime=yes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.named);
    p = parse(c.words);
    EXPECT_EQ(p.result, sim_args_bad);
    EXPECT_NE(p.message.find(c.named), std::string::npos) << p.message;
  }
}

// A second card may begin eight ports from the first, below it or above it, across
// the top of the port space too; any nearer and their ports overlap.
TEST(Options, ACardOverlappingAnotherFromBelowOrAboveIsRefused) {
  // Eight ports from 0x238 end at 0x23F, so 0x230 (ending at 0x237) and 0x240 are the nearest
  // bases allowed; near 0xFFFF the overlap check counts the ports wrapping round to 0x0000, e.g.
  // 0xFFFC covers 0x0000 to 0x0003.
  const struct {
    const char* first;
    const char* second;
    bool taken;
  } cases[] = {
      {"txb2@238", "txb1@230", true},  {"txb2@238", "txb1@231", false},
      {"txb2@238", "txb1@237", false}, {"txb2@238", "txb1@238", false},
      {"txb2@238", "txb1@239", false}, {"txb2@238", "txb1@23f", false},
      {"txb2@238", "txb1@240", true},
      // Eight ports from 0xFFF8 end at 0xFFFF; from 0xFFF9 they wrap round to 0x0000.
      {"txb2@0", "txb1@fff8", true},   {"txb2@0", "txb1@fff9", false},
      {"txb2@0", "txb1@ffff", false},  {"txb2@fff9", "txb1@0", false},
      {"txb2@fffc", "txb1@4", true},   {"txb2@fffc", "txb1@3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    const Parsed p = parse({"--card", c.first, "--card", c.second});
    // Allowed pairs must run with both cards; refused pairs must fail the whole line.
    EXPECT_EQ(p.result, c.taken ? sim_args_run : sim_args_bad) << p.message;
    if (c.taken) {
      EXPECT_EQ(p.config.card_count, 2);
    } else {
      // The message must name the second card, the one that found its ports taken.
      EXPECT_NE(p.message.find(std::string("--card '") + c.second + "': its ports overlap"),
                std::string::npos)
          << p.message;
    }
  }
}

// The bases 100, 110 … 180 read as hex are 16 ports apart, so none overlaps; only the count can
// refuse the ninth, txb2@180.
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

namespace {

// A program's own options, beside the platform's.
int tones_taken = 0;
// Set by the handlers so the tests can see which options were taken and with what value.
bool verbose_taken = false;
// A handler reports a refusal by writing its own message and returning false; "many" is refused
// here, and any other value is converted with atoi.
bool take_tones(const char* value, char* message, std::size_t size) {
  if (std::strcmp(value, "many") == 0) {
    std::snprintf(message, size, "--tones '%s': expected a number", value);
    return false;
  }
  tones_taken = std::atoi(value);
  return true;
}
// It accepts every call; --verbose=yes is still expected to be refused, since the option has no
// value name.
bool take_verbose(const char*, char*, std::size_t) { return verbose_taken = true; }

// A null value name marks an option that takes no value; the usage shows it as "[--verbose]",
// while "--tones" shows "[--tones N]".
const ProgramOption demo_options[] = {
    {"--tones", "N", "how many tones to sound", false, take_tones},
    {"--verbose", nullptr, "say more", false, take_verbose},
};
// The last field is the number of entries in demo_options and must match that array.
const ProgramIdentity demo = {"demo", "demo 1.0", "Exit status: 0 done.\n", demo_options, 2};

// Like parse but with the program's identity added and a 256-byte buffer; the configuration is
// thrown away, because only the verdict, the message and the handlers' effects are checked.
SimArgs parse_demo(std::vector<std::string> words, std::string* message) {
  words.insert(words.begin(), "demo");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  SimConfig config;
  char text[256] = "";
  const SimArgs r = sim_parse_args(static_cast<int>(argv.size()), argv.data(), &config, text,
                                   sizeof text, &demo);
  *message = text;
  return r;
}

// A program's options mix freely with the platform's and accept the "=value" form too.
TEST(Options, AProgramAddsOptionsOfItsOwn) {
  std::string message;
  // The handlers write globals, so they are reset before each use.
  tones_taken = 0;
  verbose_taken = false;
  EXPECT_EQ(parse_demo({"--tones", "3", "--verbose", "--card", "txb1"}, &message), sim_args_run);
  EXPECT_EQ(tones_taken, 3);
  EXPECT_TRUE(verbose_taken);
  EXPECT_EQ(parse_demo({"--tones=4"}, &message), sim_args_run);
  EXPECT_EQ(tones_taken, 4);

  // A handler's refusal, a repeated option, a value on a valueless option and a missing value are
  // each refused by name.
  const struct {
    std::vector<std::string> words;
    const char* named;
  } bad[] = {{{"--tones", "many"}, "many"},
             {{"--tones", "1", "--tones", "2"}, "--tones given twice"},
             {{"--verbose=yes"}, "--verbose=yes"},
             {{"--tones"}, "--tones"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.named);
    EXPECT_EQ(parse_demo(c.words, &message), sim_args_bad);
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
  }
}

// A program's own refusal is one line too, whatever bytes its value holds: the
// platform escapes the control characters of the message the program wrote.
TEST(Options, AProgramsRefusalOfAWordWithControlCharactersIsOneLine) {
  // This identity's --passes option is expected to refuse each of these values.
  const ProgramIdentity txbtest = timer_test_identity(0, nullptr);
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {{"1\n2", "'1\\n2'"}, {"3\x1b[2J\r", "'3\\x1B[2J\\r'"}, {"\t", "'\\t'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string words[] = {"txbtest", "--passes", c.value};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data()};
    SimConfig config;
    char message[512] = "";
    EXPECT_EQ(sim_parse_args(3, argv, &config, message, sizeof message, &txbtest), sim_args_bad);
    const std::string text = message;
    EXPECT_NE(text.find(std::string("--passes ") + c.shown), std::string::npos) << text;
    // Every byte of the message must be printable: nothing below 0x20 and no DEL.
    for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << text;
  }
}

// The usage begins with the program's own name and the platform's options, then lists the
// program's options, their help text and its exit statuses, with the platform's status 64 for a
// bad command line.
TEST(Options, TheUsageListsTheProgramsOptionsAndStatuses) {
  testing::internal::CaptureStdout();
  sim_print_usage(demo);
  const std::string usage = testing::internal::GetCapturedStdout();
  EXPECT_EQ(usage.rfind("Usage: demo [--bus sim|host] [--card SPEC]...", 0), 0u) << usage;
  for (const char* word : {"[--tones N]", "[--verbose]", "how many tones to sound",
                           "Exit status: 0 done.", "64 bad command line"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  // The statuses come from the identity passed in, not from the Timer Test's.
  EXPECT_EQ(usage.find("failed tests"), std::string::npos);  // not the Timer Test's statuses
}

}  // namespace
