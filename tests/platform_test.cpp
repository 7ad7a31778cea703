// The simulated PC's clock, tick delivery, vectors, console, break and exit.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>

#include <csignal>

#include "platform/internal/process.h"
#include "platform/pc.h"
#include "tests/signal_table.h"
#include "tests/support.h"

namespace {

constexpr std::uint8_t tick_vector = 0x1C;

int break_calls = 0;
int break_argument = 0;
void count_break(int argument) {
  ++break_calls;
  break_argument = argument;
}

void hooked_handler() {}

std::vector<std::int64_t> tick_times(const BusLog& log) {
  std::vector<std::int64_t> times;
  for (const SimEvent& e : log)
    if (e.kind == SimEventKind::tick) times.push_back(e.ns);
  return times;
}

TEST(VirtualClock, TicksFallDueEveryPeriodAndAreTakenAtTheNextOperation) {
  boot();
  BusLog log;
  run_until(3 * sim_tick_ns + sim_poll_ns);
  const std::vector<std::int64_t> times = tick_times(log);
  ASSERT_EQ(times.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(times[k], (k + 1) * sim_tick_ns);
    EXPECT_LT(times[k], (k + 1) * sim_tick_ns + sim_poll_ns);
  }
  EXPECT_EQ(sim_bios_ticks(), 3u);
}

TEST(VirtualClock, AMaskedTickWaitsForInterruptsOnAndOnlyOneStaysPending) {
  boot();
  interrupts_off();
  run_until(3 * sim_tick_ns + sim_tick_ns / 2);
  EXPECT_EQ(sim_bios_ticks(), 0u);
  BusLog log;
  interrupts_on();
  EXPECT_EQ(sim_bios_ticks(), 1u);
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sti");
  EXPECT_EQ(lines[1], "tick");
  // The ticks missed while masked are gone: the next one is due on the period's grid.
  run_until(4 * sim_tick_ns + sim_poll_ns);
  const std::vector<std::int64_t> times = tick_times(log);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1], 4 * sim_tick_ns);
}

// The port reads and pauses of a sampling loop answer without the bus's device while
// nothing is due (no recorder on here, so that they take that way): a tick due is still
// taken by the first of them that starts at or after its time, and an event recorder
// started meanwhile still sees every one.
TEST(VirtualClock, TheSamplingLoopsOperationsStillTakeADueTickAndShowTheRecorderEverything) {
  struct Case {
    const char* what;
    void (*op)();
    std::int64_t cost;
  };
  const Case cases[] = {
      {"a read of the counter", [] { port_in(0x23D); }, sim_port_ns},
      {"a read of a port of no device", [] { port_in(0x300); }, sim_port_ns},
      {"a pause", [] { io_pause(); }, sim_pause_ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot();
    run_until(sim_tick_ns - 20 * c.cost);
    std::int64_t before = 0;
    while (sim_bios_ticks() == 0) {
      before = sim_now_ns();
      c.op();
      ASSERT_LT(before, sim_tick_ns + c.cost);
    }
    EXPECT_GE(before, sim_tick_ns);
    for (int i = 0; i < 100; ++i) c.op();
    BusLog log;
    for (int i = 0; i < 100; ++i) c.op();
    EXPECT_EQ(log.size(), 100u);
  }
}

// On the virtual clock no tick is ever late: one held off by masking is taken at
// interrupts_on, but the host had no part in it.
TEST(VirtualClock, NoTickIsLate) {
  boot();
  interrupts_off();
  run_until(3 * sim_tick_ns);
  interrupts_on();
  EXPECT_EQ(sim_bios_ticks(), 1u);
  EXPECT_EQ(sim_worst_tick_lateness_ns(), 0);
}

TEST(VirtualClock, HandlersRunMaskedAndTheMainLineGetsItsFlagBack) {
  static bool masked_inside = false;
  boot();
  vector_set(tick_vector, [] { masked_inside = !sim_interrupts_enabled(); });
  run_until(sim_tick_ns + sim_poll_ns);
  EXPECT_TRUE(masked_inside);
  EXPECT_TRUE(sim_interrupts_enabled());
}

TEST(VirtualClock, SameOptionsGiveTheSameRunAndAnotherSeedAnotherPhase) {
  auto run = [](std::uint64_t seed) {
    SimConfig config = config_with({card(SimModel::txb2)});
    config.seed = seed;
    boot(config);
    BusLog log;
    for (int i = 0; i < 20000; ++i) port_in(0x23D);
    return log.lines();
  };
  const std::vector<std::string> first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
}

// The recorder keeps the first events up to its capacity and counts the rest; a new
// recording starts both afresh.
TEST(Recorder, KeepsTheFirstEventsUpToItsCapacityAndCountsTheDropped) {
  boot();
  std::vector<SimEvent> events(10);
  sim_record(events.data(), events.size());
  for (int i = 0; i < 25; ++i) port_in(static_cast<std::uint16_t>(0x300 + i));
  EXPECT_EQ(sim_recorded(), 10u);
  EXPECT_EQ(sim_record_dropped(), 15u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(events[i].port, 0x300 + i);  // the first ten
  sim_record(events.data(), events.size());
  EXPECT_EQ(sim_recorded(), 0u);
  EXPECT_EQ(sim_record_dropped(), 0u);
  io_pause();
  EXPECT_EQ(sim_recorded(), 1u);
  EXPECT_EQ(sim_record_dropped(), 0u);
  sim_record(nullptr, 0);
}

TEST(Trace, WritesOneLinePerEventInTheAgreedFormat) {
  TempDir dir;
  const std::string trace = dir.path("trace");
  const char* path = trace.c_str();
  SimConfig config = config_with({});
  config.trace_path = path;
  boot(config);
  vector_set(tick_vector, hooked_handler);  // t = 0
  port_out(0x0238, 0x00);                   // t = 2000
  port_in(0x023D);                          // an empty bus reads 0xFF
  io_pause();
  interrupts_off();
  run_until(sim_tick_ns);  // masked: the tick stays pending
  interrupts_on();
  vector_set(tick_vector, sim_bios_vector());
  EXPECT_EQ(exit_status_of([] { process_exit(3); }), 3);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  const std::int64_t in_at = sim_vector_ns + sim_port_ns;
  const std::int64_t pause_at = in_at + sim_port_ns;
  const std::int64_t cli_at = pause_at + sim_pause_ns;
  // The polls while masked run from cli's end up to the first poll at or past the tick.
  std::int64_t poll = cli_at + sim_mask_ns;
  while (poll < sim_tick_ns) poll += sim_poll_ns;
  const std::int64_t sti_at = poll;
  const std::int64_t tick_at = sti_at + sim_mask_ns;
  const std::int64_t tick_end_at = tick_at + sim_tick_entry_ns;
  const std::int64_t bios_at = tick_end_at;
  const std::int64_t exit_at = bios_at + sim_vector_ns;
  std::ostringstream expected;
  expected << "0 vector 0x1C hooked\n"
           << sim_vector_ns << " out 0x0238 0x00\n"
           << in_at << " in 0x023D 0xFF\n"
           << pause_at << " pause\n"
           << cli_at << " cli\n"
           << sti_at << " sti\n"
           << tick_at << " tick\n"
           << tick_end_at << " tick-end\n"
           << bios_at << " vector 0x1C bios\n"
           << exit_at << " exit 3\n";
  EXPECT_EQ(text.str(), expected.str());
}

// A break is noticed only inside the console, vector and exit operations.
class UserBreak : public ::testing::Test {
 protected:
  void SetUp() override {
    boot();
    break_calls = break_argument = 0;
    break_handler_set(count_break);
  }
};

TEST_F(UserBreak, IsNotNoticedByPortMaskPauseOrPollOperations) {
  sim_raise_break();
  port_in(0x23D);
  port_out(0x300, 0);
  io_pause();
  interrupts_off();
  interrupts_on();
  cpu_relax();
  interrupt_chain(hooked_handler);
  EXPECT_EQ(break_calls, 0);
  run_until(2 * sim_tick_ns);  // nor inside a tick
  EXPECT_EQ(break_calls, 0);
}

TEST_F(UserBreak, IsNoticedByEachOperationThatMayNoticeIt) {
  char out[64];
  const std::vector<std::pair<const char*, void (*)()>> operations = {
      {"console_print", [] { console_print(""); }},
      {"console_read_char", [] { console_read_char(); }},
      {"vector_get", [] { vector_get(tick_vector); }},
      {"vector_set", [] { vector_set(0x60, hooked_handler); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    break_calls = 0;
    break_handler_set(count_break);
    sim_console_capture(out, sizeof out);
    sim_console_input("\n");
    sim_raise_break();
    operation();
    EXPECT_EQ(break_calls, 1);
    EXPECT_EQ(break_argument, 2);
  }
  // process_exit notices it too; the handler returned, so the exit goes on.
  break_calls = 0;
  break_handler_set(count_break);
  sim_raise_break();
  EXPECT_EQ(exit_status_of([] { process_exit(4); }), 4);
  EXPECT_EQ(break_calls, 1);
}

TEST_F(UserBreak, RegistrationGoesBackToTheDefaultWhichGivesTheTickBack) {
  vector_set(tick_vector, hooked_handler);
  sim_raise_break();
  vector_get(tick_vector);
  EXPECT_EQ(break_calls, 1);
  // A second break meets the default action: tick given back, status 1.
  sim_raise_break();
  EXPECT_EQ(exit_status_of([] { console_print("never shown"); }), 1);
  EXPECT_EQ(break_calls, 1);
  EXPECT_EQ(vector_get(tick_vector), sim_bios_vector());
}

// Each signal of the table, sent to the program itself, on the virtual clock: a break
// only marks the break pending, noticed where Ctrl-C is (the next console operation,
// never a port access, a poll or a tick); SIGALRM is nothing, neither a tick nor a break.
class SignalFromOutside : public ::testing::TestWithParam<OutsideSignal> {
 protected:
  void SetUp() override {
    boot();
    break_calls = break_argument = 0;
    break_handler_set(count_break);
    sim_console_capture(out_, sizeof out_);
  }
  bool breaks() const { return GetParam().effect == SignalEffect::user_break; }

 private:
  char out_[64];
};

TEST_P(SignalFromOutside, IsABreakNoticedWhereCtrlCIsOrNothing) {
  const std::uint32_t ticks = sim_bios_ticks();
  ASSERT_EQ(std::raise(GetParam().number), 0);
  EXPECT_EQ(sim_bios_ticks(), ticks);  // no tick came with it
  port_in(0x23D);
  cpu_relax();
  run_until(sim_now_ns() + 2 * sim_tick_ns);
  EXPECT_EQ(break_calls, 0);
  console_print("");
  EXPECT_EQ(break_calls, breaks() ? 1 : 0);
  if (breaks()) {
    EXPECT_EQ(break_argument, 2);
  }
}

// The breaks are the set the platform blocks around a step that must not miss one (its
// start, the check before a wait for input): raised while that set is blocked, a break
// waits, and is noticed once the set is open again. SIGALRM is not in it: it comes at
// once, and is dropped.
TEST_P(SignalFromOutside, WhileTheBreaksAreBlockedABreakWaitsForThem) {
  const sigset_t blocked = break_signal_set();
  sigset_t old, pending;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  ASSERT_EQ(std::raise(GetParam().number), 0);
  sigpending(&pending);
  const bool waits = sigismember(&pending, GetParam().number) == 1;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(waits, breaks());
  console_print("");
  EXPECT_EQ(break_calls, breaks() ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalFromOutside, testing::ValuesIn(outside_signals()),
                         [](const auto& info) { return signal_test_name(info.param); });

// A break signal that already has a handler when the platform takes the signals (a
// profiler's SIGPROF, installed before main) keeps it: each of the profiler's samples
// would otherwise be a break, and the first would end the run.
volatile std::sig_atomic_t samples = 0;
extern "C" void take_sample(int) { samples = samples + 1; }

TEST(BreakSignals, OneThatAlreadyHasAHandlerKeepsIt) {
  struct sigaction profiler {}, old {};
  profiler.sa_handler = take_sample;
  sigemptyset(&profiler.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &profiler, &old), 0);
  samples = 0;
  boot();
  break_calls = 0;
  break_handler_set(count_break);
  char out[16];
  sim_console_capture(out, sizeof out);
  ASSERT_EQ(std::raise(SIGPROF), 0);
  console_print("");
  struct sigaction now {};
  sigaction(SIGPROF, &old, &now);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(break_calls, 0);
  EXPECT_EQ(now.sa_handler, take_sample);
  // The signals it did take are breaks all the same.
  ASSERT_EQ(std::raise(SIGUSR2), 0);
  console_print("");
  EXPECT_EQ(break_calls, 1);
}

TEST(Exit, WarnsWhenTheTickIsStillHooked) {
  boot();
  vector_set(tick_vector, hooked_handler);
  testing::internal::CaptureStderr();
  EXPECT_EQ(exit_status_of([] { process_exit(0); }), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("still hooked"), std::string::npos);

  boot();
  testing::internal::CaptureStderr();
  EXPECT_EQ(exit_status_of([] { process_exit(260); }), 4);  // statuses are 8 bits
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Console, PrintKnowsTheSystemsConversions) {
  boot();
  char out[256];
  sim_console_capture(out, sizeof out);
  console_print("%s|%u|%X|%X|%u|%%", "card", 230u, 0x2D8u, 0u, 70000u);
  EXPECT_STREQ(out, "card|230|2D8|0|4464|%");  // 16-bit values
}

TEST(Console, AFormatBuiltAtRunTimeIsTakenAsItIsAndShowsOtherConversionsAsWritten) {
  boot();
  char out[256];
  sim_console_capture(out, sizeof out);
  char format[32] = "%d|%llu|%u|";  // a buffer: not checked as the program compiles
  const char* pointer = "%x%";
  const char named[] = "|%s";  // a named array, passed as a pointer
  static constexpr char checked[] = "|%u";  // checked as a literal is
  console_print(format, 7u);
  console_print(pointer);
  console_print(+named, "n");
  console_print(checked, 9u);
  EXPECT_STREQ(out, "%d|%llu|7|%x%|n|9");
}

TEST(Console, TheFormatCheckKnowsExactlyTheFourConversions) {
  static_assert(console_format_valid("Test %u - %s at %X hex, 100%%"));
  static_assert(console_format_valid(""));
  static_assert(!console_format_valid("%d"));
  static_assert(!console_format_valid("%llu"));
  static_assert(!console_format_valid("%x"));
  static_assert(!console_format_valid("%5u"));
  static_assert(!console_format_valid("ends in %"));
}

// A capture buffer takes capacity - 1 characters and its NUL: filled exactly, filled
// in pieces, or overfilled, what fits is kept, and not one byte past it is written.
TEST(Console, ACaptureBufferFilledExactlyKeepsItsEndUntouched) {
  const struct {
    const char* what;
    std::size_t capacity;
    std::vector<std::string> prints;
    const char* kept;
  } cases[] = {
      {"one print of exactly its room", 8, {"1234567"}, "1234567"},
      {"one character short of it", 8, {"123456"}, "123456"},
      {"one over", 8, {"12345678"}, "1234567"},
      {"pieces that fill it exactly", 8, {"123", "4567"}, "1234567"},
      {"pieces, the last one over", 8, {"123", "45678"}, "1234567"},
      {"a print once it is full", 8, {"1234567", "8"}, "1234567"},
      {"room for the NUL alone", 1, {"1", "23"}, ""},
      {"a print longer than the formatter's own buffer", 600, {std::string(700, 'x')},
       nullptr},  // 599 of them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boot();
    std::vector<char> buffer(c.capacity + 16, '#');
    sim_console_capture(buffer.data(), c.capacity);
    for (const std::string& text : c.prints) console_print("%s", text.c_str());
    const std::string kept = c.kept ? c.kept : std::string(c.capacity - 1, 'x');
    EXPECT_EQ(std::string(buffer.data()), kept);
    for (std::size_t i = c.capacity; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], '#') << "byte " << i << " past the buffer's end";
  }
}

TEST(Console, ReadCharGivesEachLinesFirstCharacterThenEndOfInput) {
  boot();
  sim_console_input("yes\n\nno");
  EXPECT_EQ(console_read_char(), 'y');
  EXPECT_EQ(console_read_char(), '\n');
  EXPECT_EQ(console_read_char(), 'n');
  EXPECT_EQ(console_read_char(), -1);
}

TEST(Vectors, GetGivesWhatSetStoredAndEveryVectorStartsAtTheBios) {
  boot();
  for (int n = 0; n < 256; ++n) EXPECT_EQ(vector_get(static_cast<std::uint8_t>(n)), sim_bios_vector());
  vector_set(0x1C, hooked_handler);
  EXPECT_EQ(vector_get(0x1C), hooked_handler);
  boot();  // a fresh machine
  EXPECT_EQ(vector_get(0x1C), sim_bios_vector());
}

}  // namespace

namespace {

// A fresh machine opens and closes only its own files: standard input, output and error
// stay as they were, however often it starts (the files of the parts start closed).
TEST(Machine, StartingAndStoppingLeavesTheStandardDescriptorsOpen) {
  for (int run = 0; run < 3; ++run) {
    boot();
    sim_stop();
  }
  for (int fd : {0, 1, 2}) EXPECT_NE(fcntl(fd, F_GETFD), -1) << fd;
}

// Which device answers a port that several hold: a test's device before the system
// board and the cards, and of two test devices the one attached first.
TEST(Bus, ATestsDeviceAnswersBeforeTheBoardAndTheCardsAndTheFirstAttachedFirst) {
  struct Case {
    const char* what;
    std::uint16_t port;
    std::uint8_t written;  // written first: 0x61 reads it back, 0x238 resets the card
  };
  const Case cases[] = {{"a card's counter", 0x23D, 0}, {"the system control port", 0x61, 0x03},
                        {"a card's base", 0x238, 0}, {"a port of no device", 0x300, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boot();
    ScriptedPort first, second;
    first.port = second.port = c.port;
    first.values = {0x11};
    second.values = {0x22};
    attach(first);
    attach(second);
    port_out(c.port, c.written);
    EXPECT_EQ(port_in(c.port), 0x11);
    EXPECT_EQ(first.reads, 1u);
    EXPECT_EQ(first.writes, 1u);
    EXPECT_EQ(second.reads + second.writes, 0u);
    SimCardView view;
    ASSERT_TRUE(sim_card_view(0, &view));
    EXPECT_FALSE(view.not_ready);  // the write never reached the card
  }
  boot();
  port_out(0x61, 0x03);
  EXPECT_EQ(port_in(0x61), 0x03);  // without a device of the test's, the board's port
  for (int i = 0; i < 8; ++i) {
    SimDevice d;
    d.first = d.last = static_cast<std::uint16_t>(0x300 + i);
    EXPECT_TRUE(sim_attach(d));
  }
  SimDevice ninth;
  EXPECT_FALSE(sim_attach(ninth));  // the bus is full
}

}  // namespace
