// txbresults_load: bench PCs simulated over HTTP, for the load test and the benchmark.
//
//   txbresults_load --url http://127.0.0.1:PORT --report FILE [--token-file FILE]
//                   [--pcs 250] [--seconds 10] [--floor-every-ms 100]
//     Each PC (a thread of its own) sends "booted", then its status every second for
//     --seconds ("testing run 1 of 1"), its report once half-way (at a moment of its own),
//     and "finished"; a report not acknowledged is sent again until it is (or until the
//     run's time is over twice). Beside them a browser asks for the floor page every
//     --floor-every-ms. Prints one JSON object: what was sent and acknowledged, and the
//     floor page's latency (median, 99th percentile, most).
//   txbresults_load --url ... --report FILE --stored-a-second N [--clients 4]
//     Sends N distinct reports (their `started` moved a second each) from --clients at
//     once, as fast as they are taken, and prints the reports stored a second.
//
// Bounded in count and time: --pcs at most 2000, --seconds at most 600.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string report;
  std::string token;
  int pcs = 250;
  int seconds = 10;
  int floor_every_ms = 100;
  long stored_a_second = 0;
  int clients = 4;
};

std::string mac_of(int i) {
  char m[18];
  std::snprintf(m, sizeof m, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return m;
}

std::string serial_of(int i) { return "LOAD-" + std::to_string(i); }

Json pc_of(int i) {
  Json pc;
  pc["serial"] = serial_of(i);
  pc["mac"] = mac_of(i);
  return pc;
}

httplib::Headers headers(const Options& o) {
  if (o.token.empty()) return {};
  return {{"Authorization", "Bearer " + o.token}};
}

// "2026-12-17T09:30:00Z" moved on by `seconds`.
std::string later(const std::string& started, long seconds) {
  std::tm t{};
  if (!strptime(started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t)) return started;
  std::time_t s = timegm(&t) + seconds;
  gmtime_r(&s, &t);
  char text[24];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

struct Tally {
  std::atomic<long> reports_acknowledged{0}, reports_duplicate{0}, report_attempts{0}, report_failures{0};
  std::atomic<long> statuses_sent{0}, statuses_ok{0};
  std::atomic<long> floor_requests{0}, floor_failures{0};
  std::mutex lock;
  std::vector<double> floor_ms;
};

bool send_status(httplib::Client& c, const Options& o, int i, const char* state, int run, int runs, Tally& t) {
  Json body;
  body["pc"] = pc_of(i);
  body["status"]["state"] = state;
  if (run) body["status"]["run"] = run;
  if (runs) body["status"]["runs"] = runs;
  ++t.statuses_sent;
  auto r = c.Post("/api/v1/status", headers(o), body.dump(), "application/json");
  const bool ok = r && r->status == 200;
  if (ok) ++t.statuses_ok;
  else if (std::getenv("TXBRESULTS_LOAD_DEBUG"))
    std::fprintf(stderr, "status: %s\n", r ? std::to_string(r->status).c_str() : httplib::to_string(r.error()).c_str());
  return ok;
}

void simulated_pc(const Options& o, int i, const Json& report, Clock::time_point start, Tally& t) {
  httplib::Client c(o.host, o.port);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  c.set_keep_alive(false);  // a connection a request, as the service answers
  Json body;
  body["pc"] = pc_of(i);
  body["report"] = report;
  const std::string upload = body.dump();
  // The moment of this PC's report, spread over the middle of the run.
  const auto report_at = start + std::chrono::milliseconds(o.seconds * 1000 / 4 +
                                                           (i * 7919L) % std::max(1, o.seconds * 500));
  const auto end = start + std::chrono::seconds(o.seconds);
  const auto give_up = start + std::chrono::seconds(2 * o.seconds + 30);
  send_status(c, o, i, "booted", 0, 0, t);
  auto next_status = start + std::chrono::milliseconds(1000 + (i * 37) % 1000);
  bool reported = false;
  while (Clock::now() < end || !reported) {
    const auto now = Clock::now();
    if (now >= give_up) break;
    if (!reported && now >= report_at) {
      ++t.report_attempts;
      auto r = c.Post("/api/v1/reports", headers(o), upload, "application/json");
      if (r && (r->status == 201 || r->status == 200)) {
        reported = true;
        ++(r->status == 201 ? t.reports_acknowledged : t.reports_duplicate);
      } else {
        ++t.report_failures;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      continue;
    }
    if (now >= next_status && now < end) {
      send_status(c, o, i, "testing", 1, 1, t);
      next_status += std::chrono::seconds(1);
      continue;
    }
    auto wake = std::min(next_status, reported ? end : report_at);
    if (wake <= now) wake = now + std::chrono::milliseconds(10);
    std::this_thread::sleep_until(wake);
  }
  // The last word, sent until it is taken.
  while (!send_status(c, o, i, "finished", 1, 1, t) && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void floor_reader(const Options& o, Clock::time_point end, Tally& t) {
  httplib::Client c(o.host, o.port);
  c.set_connection_timeout(5);
  c.set_read_timeout(30);
  while (Clock::now() < end) {
    const auto before = Clock::now();
    auto r = c.Get("/");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    ++t.floor_requests;
    if (!r || r->status != 200) ++t.floor_failures;
    {
      std::lock_guard<std::mutex> g(t.lock);
      t.floor_ms.push_back(ms);
    }
    std::this_thread::sleep_until(before + std::chrono::milliseconds(o.floor_every_ms));
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

int floor_load(const Options& o, const Json& report) {
  Tally t;
  const auto start = Clock::now();
  std::vector<std::thread> pcs;
  for (int i = 0; i < o.pcs; ++i) pcs.emplace_back(simulated_pc, std::cref(o), i, std::cref(report), start, std::ref(t));
  std::thread reader(floor_reader, std::cref(o), start + std::chrono::seconds(o.seconds), std::ref(t));
  for (std::thread& p : pcs) p.join();
  reader.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Json out;
  out["pcs"] = o.pcs;
  out["seconds"] = o.seconds;
  out["elapsed_s"] = elapsed;
  out["reports_acknowledged"] = t.reports_acknowledged.load();
  out["reports_duplicate"] = t.reports_duplicate.load();
  out["report_attempts"] = t.report_attempts.load();
  out["report_failures"] = t.report_failures.load();
  out["statuses_sent"] = t.statuses_sent.load();
  out["statuses_ok"] = t.statuses_ok.load();
  out["floor_requests"] = t.floor_requests.load();
  out["floor_failures"] = t.floor_failures.load();
  out["floor_ms_p50"] = percentile(t.floor_ms, 0.5);
  out["floor_ms_p99"] = percentile(t.floor_ms, 0.99);
  out["floor_ms_max"] = percentile(t.floor_ms, 1.0);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int stored_a_second(const Options& o, const Json& report) {
  std::atomic<long> next{0}, stored{0}, failed{0};
  const std::string started = report.value("started", std::string("2026-12-17T09:30:00Z"));
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int k = 0; k < o.clients; ++k)
    clients.emplace_back([&, k] {
      httplib::Client c(o.host, o.port);
      c.set_keep_alive(false);  // a connection a request, as the service answers
      c.set_read_timeout(30);
      Json body;
      body["pc"] = pc_of(100000 + k);
      body["report"] = report;
      for (long n; (n = next++) < o.stored_a_second;) {
        body["report"]["started"] = later(started, n);
        auto r = c.Post("/api/v1/reports", headers(o), body.dump(), "application/json");
        if (r && r->status == 201) ++stored;
        else ++failed;
      }
    });
  for (std::thread& c : clients) c.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Json out;
  out["reports"] = o.stored_a_second;
  out["stored"] = stored.load();
  out["failed"] = failed.load();
  out["clients"] = o.clients;
  out["elapsed_s"] = elapsed;
  out["stored_a_second"] = static_cast<double>(stored.load()) / elapsed;
  std::printf("%s\n", out.dump().c_str());
  return failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string url, token_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--url") url = v;
    else if (a == "--report") o.report = v;
    else if (a == "--token-file") token_file = v;
    else if (a == "--pcs") o.pcs = std::stoi(v);
    else if (a == "--seconds") o.seconds = std::stoi(v);
    else if (a == "--floor-every-ms") o.floor_every_ms = std::stoi(v);
    else if (a == "--stored-a-second") o.stored_a_second = std::stol(v);
    else if (a == "--clients") o.clients = std::stoi(v);
    else {
      std::fprintf(stderr, "txbresults_load: unknown option %s\n", a.c_str());
      return 64;
    }
  }
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0 || o.report.empty()) {
    std::fprintf(stderr, "usage: txbresults_load --url http://HOST:PORT --report FILE [options]\n");
    return 64;
  }
  const std::string hostport = url.substr(prefix.size(), url.find('/', prefix.size()) - prefix.size());
  o.host = hostport.substr(0, hostport.rfind(':'));
  o.port = std::stoi(hostport.substr(hostport.rfind(':') + 1));
  o.pcs = std::clamp(o.pcs, 1, 2000);
  o.seconds = std::clamp(o.seconds, 1, 600);
  o.clients = std::clamp(o.clients, 1, 64);
  o.stored_a_second = std::clamp(o.stored_a_second, 0L, 1000000L);
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    std::getline(in, o.token);
  }
  std::ifstream in(o.report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json report = Json::parse(text, nullptr, false);
  if (report.is_discarded()) {
    std::fprintf(stderr, "txbresults_load: %s is not a JSON report\n", o.report.c_str());
    return 66;
  }
  return o.stored_a_second > 0 ? stored_a_second(o, report) : floor_load(o, report);
}
