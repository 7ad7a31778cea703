// Nothing acknowledged is lost: uploads go on while txbresults is killed with SIGKILL at
// moments drawn at random, and started again on the same database. Every report whose
// upload was answered is there after each restart, each once; a report not answered is
// sent again (as a bench PC does) until it is; and the database passes SQLite's
// integrity check. On the host's clock, so it asserts only what a busy host cannot change.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "store.h"
#include "support.h"

namespace {

const std::string token = "kill-test-token-0123456789";

// A distinct time for each of a sender's reports.
std::string started_at(int n) {
  char t[24];
  std::snprintf(t, sizeof t, "2026-12-%02dT%02d:%02d:%02dZ", 1 + n / 86400 % 28, n / 3600 % 24, n / 60 % 60, n % 60);
  return t;
}

TEST(Kill, EveryAcknowledgedReportSurvivesSigkillAtAnyMoment) {
  const std::string dir = fresh_folder("kill");
  const std::string db = dir + "/results.db";
  write_text(dir + "/token", token + "\n");
  const Json report = Json::parse(txbtest_report("--card txb2,period=236"));
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::map<std::pair<std::string, std::string>, long long> acknowledged;  // (mac, started): run
  std::atomic<long> answered{0}, unanswered{0};
  constexpr int senders = 4, most_each = 5000;
  std::atomic<int> sent{0};

  auto sender = [&](int k) {
    const std::string mac = "02:00:00:00:00:0" + std::to_string(k);
    // New reports until the kills are over; a report begun is sent until it is answered.
    for (int n = 0; n < most_each && !stop; ++n) {
      ++sent;
      Json body;
      body["pc"] = pc_json(mac, "KILL-" + std::to_string(k));
      body["report"] = report;
      body["report"]["started"] = started_at(n);
      const std::string text = body.dump();
      // Until it is answered: a lost answer is a report sent again.
      for (;;) {
        const int p = port;
        if (p == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        httplib::Client c("127.0.0.1", p);
        c.set_connection_timeout(2);
        c.set_read_timeout(10);
        auto r = c.Post("/api/v1/reports", {{"Authorization", "Bearer " + token}}, text, "application/json");
        if (r && (r->status == 201 || r->status == 200)) {
          std::lock_guard<std::mutex> g(lock);
          const long long run = Json::parse(r->body)["run"].get<long long>();
          auto [at, fresh] = acknowledged.emplace(std::pair{mac, started_at(n)}, run);
          EXPECT_TRUE(fresh || at->second == run) << "a report sent again got another run";
          ++answered;
          break;
        }
        ++unanswered;
      }
    }
  };

  Running service = start_service(db, dir + "/token", dir + "/service.log");
  ASSERT_GT(service.port, 0);
  port = service.port;
  std::vector<std::thread> threads;
  for (int k = 0; k < senders; ++k) threads.emplace_back(sender, k);
  std::mt19937 random(1988);
  constexpr int kills = 10;
  for (int i = 0; i < kills; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 250)(random)));
    port = 0;
    stop_service(service, SIGKILL);
    // What was acknowledged before the kill is there once the service is back.
    std::map<std::pair<std::string, std::string>, long long> before;
    {
      std::lock_guard<std::mutex> g(lock);
      before = acknowledged;
    }
    service = start_service(db, dir + "/token", dir + "/service.log");
    ASSERT_GT(service.port, 0) << read_text(dir + "/service.log");
    Store store;
    std::string error;
    ASSERT_TRUE(store_open(store, db, error)) << error;
    for (const auto& [key, run] : before) {
      RunRow row;
      std::string text;
      ASSERT_TRUE(store_run(store, run, row, text)) << "run " << run << " acknowledged, then lost";
      EXPECT_EQ(row.identity.mac, key.first);
      EXPECT_EQ(row.summary.started, key.second);
    }
    store_close(store);
    port = service.port;
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  stop_service(service, SIGKILL);

  Store store;
  std::string error;
  ASSERT_TRUE(store_open(store, db, error)) << error;
  EXPECT_EQ(store_integrity(store), "ok");
  // Every report sent, stored once: as many runs as reports, each acknowledged.
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(sent.load()));
  EXPECT_EQ(store_run_count(store), sent.load());
  std::set<std::pair<std::string, std::string>> seen;
  RunFilter all;
  all.limit = -1;
  for (const RunRow& r : store_runs(store, all))
    EXPECT_TRUE(seen.emplace(r.identity.mac, r.summary.started).second) << r.identity.mac << " " << r.summary.started;
  store_close(store);
  std::printf("%ld answered, %ld sent again after no answer, %d kills\n", answered.load(), unanswered.load(), kills);
}

}  // namespace
