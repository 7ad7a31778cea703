// 250 simulated bench PCs over loopback (txbresults_load), each sending its status every
// second for 5 s and one report, while a browser asks for the floor: every report is
// stored once and none is lost, and the floor shows every PC finished with its verdict.
// On the host's clock: it asserts only what a busy host cannot change; its timings are
// bench/results_load.sh's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>

#include "store.h"
#include "support.h"

namespace {

TEST(Load, TwoHundredFiftyPcsEachReportStoredOnce) {
  const std::string dir = fresh_folder("load");
  const std::string db = dir + "/results.db";
  write_text(dir + "/token", "load-test-token-0123456789\n");
  write_text(dir + "/report.json", txbtest_report(""));
  Running service = start_service(db, dir + "/token", dir + "/service.log");
  ASSERT_GT(service.port, 0);
  const std::string command = std::string(TXBRESULTS_LOAD_PATH) + " --url http://127.0.0.1:" +
                              std::to_string(service.port) + " --report " + dir + "/report.json --token-file " + dir +
                              "/token --pcs 250 --seconds 5 > " + dir + "/load.json";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Json load = Json::parse(read_text(dir + "/load.json"));
  std::printf("%s\n", load.dump().c_str());
  EXPECT_EQ(load["reports_acknowledged"].get<long>() + load["reports_duplicate"].get<long>(), 250);
  EXPECT_EQ(load["floor_failures"], 0);
  EXPECT_GT(load["floor_requests"].get<long>(), 0);

  httplib::Client client("127.0.0.1", service.port);
  auto floor = client.Get("/api/v1/floor");
  ASSERT_TRUE(floor);
  const Json pcs = Json::parse(floor->body)["pcs"];
  EXPECT_EQ(pcs.size(), 250u);
  for (const Json& pc : pcs) {
    EXPECT_EQ(pc["run_count"], 1) << pc.dump();
    EXPECT_EQ(pc["verdict"], "PASS") << pc.dump();
    EXPECT_EQ(pc["state"], "finished") << pc.dump();
  }
  stop_service(service);
  Store store;
  std::string error;
  ASSERT_TRUE(store_open(store, db, error)) << error;
  EXPECT_EQ(store_run_count(store), 250);
  EXPECT_EQ(store_integrity(store), "ok");
  store_close(store);
}

}  // namespace
