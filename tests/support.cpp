#include "tests/support.h"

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
  card_select_base(0x238);
  counter_last.store(0);
  tick_sample.store(0);
  tick_count.store(0);
  for (auto& s : stopwatch_ticks) s.store(0);
  elapsed_ticks.store(0);
  saved_tick_vector.store(nullptr);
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
  for (const SimEvent& e : *this)
    if (e.kind <= SimEventKind::sti) out.push_back(describe(e));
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

void run_until(std::int64_t ns) {
  while (sim_now_ns() < ns) cpu_relax();
}
