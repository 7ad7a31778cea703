#include "tests/support.h"

#include "tests/library_reset.h"

#include <gtest/gtest.h>

#include "cardlib/ports.h"
#include "cardlib/tick.h"
#include "platform/pc.h"

SimConfig config_with(std::initializer_list<SimCardConfig> cards, SimClock clock) {
  SimConfig config;
  config.card_count = 0;
  for (const SimCardConfig& c : cards) config.cards[config.card_count++] = c;
  config.clock = clock;
  return config;
}

SimCardConfig card(SimModel model, std::uint16_t base) {
  SimCardConfig c = sim_card_default(model);
  c.base = base;
  return c;
}

void boot(const SimConfig& config) {
  char message[256] = "";
  ASSERT_TRUE(sim_start(config, message, sizeof message)) << message;
  library_reset();
}

void boot() { boot(config_with({card(SimModel::txb2)})); }

BusLog::BusLog(std::size_t capacity) : events_(capacity) { sim_record(events_.data(), capacity); }
BusLog::~BusLog() { sim_record(nullptr, 0); }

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

std::vector<std::string> BusLog::lines() const {
  std::vector<std::string> out;
  for (const SimEvent& e : *this) out.push_back(describe(e));
  return out;
}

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

std::size_t BusLog::count(SimEventKind kind, int port) const {
  std::size_t n = 0;
  for (const SimEvent& e : *this)
    if (e.kind == kind && (port < 0 || e.port == port)) ++n;
  return n;
}

namespace {
std::uint8_t script_read(void* context, std::uint16_t) {
  auto* s = static_cast<ScriptedPort*>(context);
  const std::size_t i = s->reads++;
  if (s->values.empty()) return 0xFF;
  return s->values[i < s->values.size() ? i : s->values.size() - 1];
}
void script_write(void* context, std::uint16_t, std::uint8_t) {
  ++static_cast<ScriptedPort*>(context)->writes;
}
}  // namespace

void attach(ScriptedPort& script) {
  SimDevice d;
  d.first = d.last = script.port;
  d.read = script_read;
  d.write = script_write;
  d.context = &script;
  ASSERT_TRUE(sim_attach(d));
}

void attach_counter(std::uint8_t (*read)(void*, std::uint16_t), std::uint16_t port) {
  SimDevice d;
  d.first = d.last = port;
  d.read = read;
  ASSERT_TRUE(sim_attach(d));
}

void throw_process_exited(int status) { throw ProcessExited{status}; }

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
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // A run to be interrupted keeps its input open, so that it may wait at the prompt.
  if (!interrupt_after) close(in[1]);
  bool interrupted = interrupt_after == nullptr;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
    }
    if (!interrupted && result.out.find(interrupt_after) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
      close(in[1]);
    }
  }
  if (!interrupted) close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/txbtest-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
  else ADD_FAILURE() << "cannot make a temporary directory under " << pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t fnv1a64(const std::string& data) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
