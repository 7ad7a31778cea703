// The pages in a real browser: txbresults on a loopback port, Debian's Chromium headless
// loading the floor and a run's page after their own script ran, under the pages'
// security policy. Checks what they show (the verdicts, the histograms drawn, hostile
// text as text, the floor's script at work and no policy violation) and keeps a
// screenshot of each in the build folder (server/tests/screenshots/).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>

#include "support.h"

namespace {

const std::string token = "browser-test-token-0123456789";

std::string chromium() {
  const char* given = std::getenv("CHROMIUM");
  if (given && *given) return given;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// Chromium on `url`: `mode` is "--dump-dom" (the DOM on standard output, after the
// page's script ran for up to 5 s of the browser's virtual time) or "--screenshot=FILE".
std::string browse(const std::string& browser, const std::string& dir, const std::string& mode, const std::string& url,
                   std::string& log) {
  static int runs = 0;
  const std::string profile = dir + "/profile-" + std::to_string(++runs);
  const std::string out = dir + "/out-" + std::to_string(runs), err = dir + "/err-" + std::to_string(runs);
  std::string command = "HOME='" + dir + "' timeout 180 '" + browser + "'";
  if (geteuid() == 0) command += " --no-sandbox";  // as root Chromium needs it; never otherwise
  command += " --headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update"
             " --disable-sync --user-data-dir='" + profile + "' --window-size=1200,1400 --virtual-time-budget=5000"
             " --enable-logging=stderr --v=0 " + mode + " '" + url + "' >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  log = read_text(err);
  EXPECT_EQ(status, 0) << command << "\n" << log;
  return read_text(out);
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
  return n;
}

TEST(Browser, TheFloorAndARunAsChromiumShowsThem) {
  const std::string browser = chromium();
  if (browser.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "no chromium (CI needs it)";
    GTEST_SKIP() << "no chromium installed (apt-get install chromium)";
  }
  const std::string dir = fresh_folder("browser");
  write_text(dir + "/token", token + "\n");
  Running service = start_service(dir + "/results.db", dir + "/token", dir + "/service.log");
  ASSERT_GT(service.port, 0) << read_text(dir + "/service.log");
  httplib::Client client("127.0.0.1", service.port);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  auto send = [&](const char* path, const Json& body) {
    auto r = client.Post(path, auth, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status < 300) << path << ": " << (r ? r->body : "no answer");
  };
  const std::string hostile = "<script>alert(1)</script>";
  Json failed = Json::parse(txbtest_report("--card txb2,period=236"));
  failed["card"]["model"] = "TXB-2 <b>bold</b>";
  send("/api/v1/reports", Json{{"pc", pc_json("52:54:00:00:00:01", "PASSING-PC" + hostile)},
                               {"report", Json::parse(txbtest_report(""))}});
  send("/api/v1/reports", Json{{"pc", pc_json("52:54:00:00:00:02", "FAILING-PC")}, {"report", failed}});
  send("/api/v1/reports", Json{{"pc", pc_json("52:54:00:00:00:03", "EMPTY-PC")},
                               {"report", Json::parse(txbtest_report("--card none"))}});
  send("/api/v1/status", Json{{"pc", pc_json("52:54:00:00:00:04", "BUSY-PC")},
                              {"status", {{"state", "testing"}, {"run", 2}, {"runs", 5}}}});
  const std::string base = "http://127.0.0.1:" + std::to_string(service.port);
  std::string log;

  const std::string floor = browse(browser, dir, "--dump-dom", base + "/", log);
  // The script ran (under the policy) and put its rows in place.
  EXPECT_NE(floor.find("updating every 2 s."), std::string::npos) << floor;
  EXPECT_NE(floor.find("data-updated=\""), std::string::npos);
  EXPECT_EQ(count(floor, "<tr data-pc=\""), 4u) << "the rows are the script's, from /api/v1/floor";
  EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  for (const char* shown : {">PASS<", ">2 tests failed<", ">no card<", ">not tested<", ">testing run 2 of 5<"})
    EXPECT_EQ(count(floor, shown), 1u) << shown << "\n" << floor;
  EXPECT_NE(floor.find("PASSING-PC&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << floor;
  EXPECT_EQ(floor.find("<script>alert"), std::string::npos);

  const std::string run = browse(browser, dir, "--dump-dom", base + "/run/2", log);
  EXPECT_NE(run.find("<h1>Run 2: 2 tests failed</h1>"), std::string::npos) << run;
  const std::size_t why = run.find("What the measurement says"), tests = run.find("1 Bin filling");
  ASSERT_NE(why, std::string::npos) << run;
  EXPECT_LT(why, tests) << "the explanation comes first";
  EXPECT_NE(run.find("TXB-2 &lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(run.find("<b>bold"), std::string::npos);
  // Three histograms (the search's check at the card, the two windows), each 256 bins as
  // bars and marks: pictures, not lists of numbers.
  EXPECT_EQ(count(run, "<svg class=\"bins\""), 3u);
  EXPECT_EQ(count(run, "class=\"filled\"") + count(run, "class=\"empty\""), 3u * 256u);
  EXPECT_GT(count(run, "class=\"empty\""), 0u);
  EXPECT_EQ(log.find("Content Security Policy"), std::string::npos) << log;

  const std::string shots = std::string(SCREENSHOT_DIR);
  std::system(("mkdir -p '" + shots + "'").c_str());
  for (const auto& [page, file] : {std::pair{"/", "floor.png"}, std::pair{"/run/2", "run.png"}}) {
    const std::string png = shots + "/" + file;
    std::remove(png.c_str());
    browse(browser, dir, "--screenshot=" + png, base + page, log);
    const std::string image = read_text(png);
    ASSERT_GT(image.size(), 10000u) << png << "\n" << log;
    EXPECT_EQ(image.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << png;
  }
  stop_service(service);
}

}  // namespace
