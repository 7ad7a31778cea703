/*
 * Builds a fresh simulated PC for each test and gives tests ways to watch it and to run the built
 * programs. boot starts the simulation from a configuration that config_with and card assemble,
 * then calls library_reset. BusLog lends the simulation a buffer for its events and turns them
 * into trace lines. Scripted and counter devices answer bus reads through function pointers that
 * carry a context. run_program and run_child start a process on three pipes and poll its standard
 * output and error until both close, giving input or a signal once set text appears, then reap it
 * for its status.
 */
#include "tests/support.h"

#include <algorithm>

#include "tests/library_reset.h"

#include <gtest/gtest.h>

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"

// Cards are copied in the order given, with card_count counting them; the clock defaults to the
// virtual one.
SimConfig config_with(std::initializer_list<SimCardConfig> cards, SimClock clock) {
  SimConfig config;
  config.card_count = 0;
  for (const SimCardConfig& c : cards) config.cards[config.card_count++] = c;
  config.clock = clock;
  return config;
}

// Takes the model's defaults and replaces only the base port.
SimCardConfig card(SimModel model, std::uint16_t base) {
  SimCardConfig c = sim_card_default(model);
  c.base = base;
  return c;
}

// ASSERT_TRUE returns from this void function on failure, showing the message that sim_start
// wrote. library_reset therefore runs only after the simulation has started.
void boot(const SimConfig& config) {
  char message[256] = "";
  ASSERT_TRUE(sim_start(config, message, sizeof message)) << message;
  library_reset();
}

void boot() { boot(config_with({card(SimModel::txb2)})); }

// events_ is built before the constructor body runs, so its storage exists when sim_record is
// given it. The destructor passes nullptr and 0 so the simulation stops writing before the vector
// is freed.
BusLog::BusLog(std::size_t capacity) : events_(capacity) { sim_record(events_.data(), capacity); }
BusLog::~BusLog() { sim_record(nullptr, 0); }

// Ports print as four hex digits and values as two, so an out to 0x43 of 0xB6 reads "out 0x0043
// 0xB6". Vector events carry the vector number in port, and exit carries its status in value.
std::string describe(const SimEvent& e) {
  char text[64];
  switch (e.kind) {
    case SimEventKind::in: std::snprintf(text, sizeof text, "in 0x%04X 0x%02X", e.port, e.value); break;
    case SimEventKind::out: std::snprintf(text, sizeof text, "out 0x%04X 0x%02X", e.port, e.value); break;
    case SimEventKind::pause: return "pause";
    case SimEventKind::cli: return "cli";
    case SimEventKind::sti: return "sti";
    case SimEventKind::tick: return "tick";
    case SimEventKind::tick_end: return "tick-end";
    case SimEventKind::vector_hooked: std::snprintf(text, sizeof text, "vector 0x%02X hooked", e.port); break;
    case SimEventKind::vector_bios: std::snprintf(text, sizeof text, "vector 0x%02X bios", e.port); break;
    case SimEventKind::exit: std::snprintf(text, sizeof text, "exit %u", e.value); break;
    case SimEventKind::stall: std::snprintf(text, sizeof text, "stall %lld", static_cast<long long>(e.held_ns)); break;
  }
  return text;
}

// Iterates up to end(), which comes from sim_recorded(), so only the events recorded so far are
// turned into lines.
std::vector<std::string> BusLog::lines() const {
  std::vector<std::string> out;
  for (const SimEvent& e : *this) out.push_back(describe(e));
  return out;
}

// A tick event sets in_tick before the filter, so the tick and everything up to tick_end are left
// out. tick_end clears the flag first and is then filtered by kind. Only kinds at or before sti in
// the enumeration are kept.
std::vector<std::string> BusLog::port_lines() const {
  std::vector<std::string> out;
  bool in_tick = false;
  for (const SimEvent& e : *this) {
    if (e.kind == SimEventKind::tick) in_tick = true;
    if (e.kind == SimEventKind::tick_end) in_tick = false;
    if (!in_tick && e.kind <= SimEventKind::sti) out.push_back(describe(e));
  }
  return out;
}

// A negative port matches every event of the kind.
std::size_t BusLog::count(SimEventKind kind, int port) const {
  std::size_t n = 0;
  for (const SimEvent& e : *this)
    if (e.kind == kind && (port < 0 || e.port == port)) ++n;
  return n;
}

namespace {
// i is the read's index before the count goes up, so every read is counted, even past the script's
// end. Values {1, 2} answer 1, 2, 2, 2, and an empty script answers 0xFF each time.
std::uint8_t script_read(void* context, std::uint16_t) {
  auto* s = static_cast<ScriptedPort*>(context);
  const std::size_t i = s->reads++;
  if (s->values.empty()) return 0xFF;
  return s->values[i < s->values.size() ? i : s->values.size() - 1];
}
// Only counts the write; the port and value are dropped.
void script_write(void* context, std::uint16_t, std::uint8_t) {
  ++static_cast<ScriptedPort*>(context)->writes;
}
}  // namespace

// Makes a one-port device, with first and last both set to script.port and the script itself as
// the context for both handlers.
void attach(ScriptedPort& script) {
  SimDevice d;
  d.first = d.last = script.port;
  d.read = script_read;
  d.write = script_write;
  d.context = &script;
  ASSERT_TRUE(sim_attach(d));
}

// Sets only a read handler.
void attach_counter(std::uint8_t (*read)(void*, std::uint16_t), std::uint16_t port) {
  SimDevice d;
  d.first = d.last = port;
  d.read = read;
  ASSERT_TRUE(sim_attach(d));
}

// Throwing here unwinds out of process_exit back to the catch in exit_status_of.
void throw_process_exited(int status) { throw ProcessExited{status}; }

// Returns at once when sim_now_ns() is already at or past ns.
void run_until(std::int64_t ns) {
  while (sim_now_ns() < ns) cpu_relax();
}

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace {
// One read from a descriptor that poll found ready, into `into`. False when it has just
// closed (and is then set aside); true while it is open, ready or not.
bool read_some(pollfd& fd, std::string& into) {
  // A descriptor already set aside reports itself as open, so open_fds is counted down only once
  // for it.
  if (fd.fd < 0) return true;
  // POLLHUP is included so that a closed writer is still read, which returns 0 and closes our end.
  if (!(fd.revents & (POLLIN | POLLHUP))) return true;
  char buf[4096];
  const ssize_t n = read(fd.fd, buf, sizeof buf);
  // End of file and a read error are treated the same: both close the descriptor.
  if (n <= 0) {
    close(fd.fd);
    fd.fd = -1;
    return false;
  }
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}
}  // namespace

// In the child, the file actions put the pipe ends on 0, 1 and 2 and close all six originals. The
// parent then closes the child's ends, so end of file arrives once the child exits.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input, const char* interrupt_after) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = "cannot start " + program;
    return result;
  }
  // With SIGPIPE ignored, a write to a child that has already exited fails instead of ending the
  // test process, and that failed write is let pass.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // A run to be interrupted keeps its input open, so that it may wait at the prompt.
  if (!interrupt_after) close(in[1]);
  // With no interrupt text there is nothing to wait for. The run counts as already interrupted,
  // and its input was closed just above.
  bool interrupted = interrupt_after == nullptr;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // A poll error ends the loop; waitpid below still reaps the child.
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i)
      if (!read_some(fds[i], i == 0 ? result.out : result.err)) --open_fds;
    // The text is searched for in all the output so far, so it is still found when it arrives
    // split over several reads.
    if (!interrupted && result.out.find(interrupt_after) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
      close(in[1]);
    }
  }
  // The text never came, so the input is closed here instead.
  if (!interrupted) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gets 128 plus the signal's number, so SIGINT gives 130.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace {

// Whether process `pid` has a handler of SIGINT in place (/proc/PID/status, SigCgt).
bool catches_sigint(pid_t pid) {
  // SigCgt is a hex mask in which signal n is bit n - 1, so SIGINT (2) is bit 1. A process whose
  // status file cannot be opened counts as not catching it.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[256];
  unsigned long long caught = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "SigCgt: %llx", &caught) == 1) break;
  std::fclose(f);
  return (caught >> (SIGINT - 1)) & 1;
}

double monotonic_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs in the forked child before execv, putting every handler back to its default and emptying
// the signal mask. The pipes were made with O_CLOEXEC, so the originals close at exec while the
// copies that dup2 places on 0, 1 and 2 stay open. If execv fails, the child exits with 127.
[[noreturn]] void exec_child(const std::string& program, const std::vector<std::string>& args,
                             const ChildSetup& setup, int in, int out, int err) {
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Sets the soft and hard limits alike.
  if (setup.file_size_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(setup.file_size_limit),
                       static_cast<rlim_t>(setup.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  dup2(setup.stdin_fd >= 0 ? setup.stdin_fd : in, 0);
  if (setup.no_stdout) close(1);
  else dup2(setup.stdout_fd >= 0 ? setup.stdout_fd : out, 1);
  dup2(err, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(setup.argv0.empty() ? program.c_str() : setup.argv0.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

RunResult run_child(const std::string& program, const std::vector<std::string>& args,
                    const ChildSetup& setup) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  signal(SIGPIPE, SIG_IGN);
  // A pipe nobody reads has no reader from the start: its reading end goes before the
  // child exists, so that no write of the child's can come while we still hold it.
  if (setup.stdout_unread) {
    close(out[0]);
    out[0] = -1;
  }
  const pid_t pid = fork();
  if (pid == 0) exec_child(program, args, setup, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Output is captured only when standard output is our own pipe. Otherwise our read end is closed
  // and only standard error is polled.
  const bool captured = !setup.no_stdout && setup.stdout_fd < 0 && !setup.stdout_unread;
  if (!captured && out[0] >= 0) close(out[0]);
  if (setup.on_start) setup.on_start(pid);
  // Waits up to ten seconds for the program to install its SIGINT handler, then sends SIGINT
  // whether or not it did.
  if (setup.break_at_start) {
    const double give_up = monotonic_seconds() + 10;
    while (!catches_sigint(pid) && monotonic_seconds() < give_up) sched_yield();
    kill(pid, SIGINT);
  }
  bool given = false;
  // Gives the input at most once: it writes the input, then closes our end so the program sees end
  // of input.
  auto give_input = [&] {
    if (given) return;
    given = true;
    if (!setup.input.empty() && write(in[1], setup.input.data(), setup.input.size()) < 0) {
    }
    close(in[1]);
  };
  // Input goes at once unless it is held back for some text.
  if (!setup.close_stdout_after && !setup.input_after) give_input();
  // poll ignores a descriptor of -1, so without capture only standard error is watched.
  pollfd fds[2] = {{captured ? out[0] : -1, POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = captured ? 2 : 1;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (read_some(fds[i], i == 0 ? result.out : result.err)) continue;
      --open_fds;
      if (i == 0) give_input();  // the text never came
    }
    // before_input runs while the program is still waiting for its input.
    if (setup.input_after && !given && result.out.find(setup.input_after) != std::string::npos) {
      if (setup.before_input) setup.before_input();
      give_input();
    }
    // Closing our read end makes later writes to the program's standard output fail, and only
    // after that is the input given.
    if (setup.close_stdout_after && fds[0].fd >= 0 &&
        result.out.find(setup.close_stdout_after) != std::string::npos) {
      close(fds[0].fd);
      fds[0].fd = -1;
      --open_fds;
      give_input();
    }
  }
  // If the loop ended before the trigger text came, the input is still given and closed, so the
  // program is not left waiting before waitpid.
  give_input();
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Uses TMPDIR when it is set and not empty, and /tmp otherwise; mkdtemp replaces the X's in place.
// On failure path_ stays empty and the test is marked failed but goes on.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/txbtest-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
  else ADD_FAILURE() << "cannot make a temporary directory under " << pattern;
}

// The error_code overload does not throw from the destructor. An empty path, left by a failed
// mkdtemp, removes nothing.
TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// Reads in binary mode, so the bytes come back unchanged.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses the 64-bit FNV-1a offset basis and prime. Each byte is XORed in and the result multiplied,
// wrapping modulo 2^64, so empty data gives the offset basis itself.
std::uint64_t fnv1a64(const std::string& data) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The error_code form makes a missing directory give an empty list. Only the file names are kept,
// sorted so the order does not depend on the directory's own order.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(dir, ignored))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
