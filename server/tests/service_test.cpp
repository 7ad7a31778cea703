// The results service's checks and storage: uploads refused for every reason there is
// (a table of bad uploads, the report's schema broken field by field), duplicates, the
// database's settings and what survives reopening it, the filters, the CSV, and hostile
// text on every page. In-process, on a fresh database each, with reports txbtest wrote.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sqlite3.h>

#include <thread>

#include "pages.h"
#include "service.h"
#include "support.h"

namespace {

// The one token every test's Service expects; SetUp copies it into service.token, and each wrong
// token in the bad-upload table is a small change to it (last character changed, cut in half, one
// character added, other scheme, no scheme).
const std::string token = "floor-token-0123456789abcdef";
const std::string bearer = "Bearer " + token;

// Given to the Service as its clock and passed to store_report and store_status directly, so every
// stored time is the same on every run and the pages built from it can be compared as text.
std::string fixed_now() { return "2026-12-18T08:00:00Z"; }

// Each test gets a folder named after itself with a fresh database in it, and a Service that
// points at that store with the token, quiet output and the fixed clock. Most tests call
// upload_report and upload_status on this Service directly, with no HTTP in between; the last one
// puts the same Service behind a real server.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so no two tests share a database; the counts of zero and the
    // exact run counts asserted below rely on that.
    dir = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string error;
    ASSERT_TRUE(store_open(store, dir + "/results.db", error)) << error;
    // The Service holds only a pointer to the fixture's store, so the store must stay open for as
    // long as the Service is used; TearDown closes it after each test.
    service.store = &store;
    service.token = token;
    service.quiet = true;
    // A function, not a value: the Service asks it for the time whenever it needs one.
    service.now = fixed_now;
  }
  void TearDown() override { store_close(store); }

  // Wraps the PC and report in an upload envelope and sends it with the right token, so a refusal
  // from this helper comes from the body and never from the authorization.
  Reply upload(const Json& pc, const Json& report) { return upload_report(service, bearer, envelope(pc, report)); }

  std::string dir;
  Store store;
  Service service;
};

// txbtest_report returns the report as JSON text; the "a report that is a string" case sends that
// text unparsed to get a string in place of an object.
Json report_of(const std::string& args) { return Json::parse(txbtest_report(args)); }
Json passing() { return report_of(""); }
// A TXB-2 at period 236 over two passes. The schema table needs its passes, asserted at 371, and
// the run page test needs it to fail with two tests.
Json failing() { return report_of("--card txb2,period=236 --passes 2"); }
// The "no card" outcome; these reports carry checks, which the schema test's second table breaks
// field by field.
Json no_card() { return report_of("--card none"); }

// The error an answer gives, "" for none.
std::string error_of(const Reply& r) {
  // nullptr for no callback and false for no exceptions: a body that is not JSON gives a discarded
  // value instead of throwing, so error_of answers "".
  const Json j = Json::parse(r.body, nullptr, false);
  // Only a string "error" counts. Because "".find of a non-empty piece is npos, a success answer
  // makes an EXPECT_NE on the error piece fail, as it should for a case that expected a refusal.
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// MAC, serial and UUID all set; the duplicate test sends these same three values again at 431 and
// expects 200.
const Json a_pc = pc_json("52:54:00:12:34:56", "SN-0001", "4c4c4544-0042-3510-8052-b3c04f4d3732");

// --- the table of bad uploads --------------------------------------------------------

struct BadUpload {
  // Only labels the failure output.
  const char* name;
  // Sent as the Authorization value exactly as written; "" sends none.
  std::string authorization;
  std::string body;
  // The HTTP status the refusal must have.
  int status;
  const char* says;  // a piece of the error
};

// Each case is sent raw, bypassing the upload helper, so a case can change the authorization as
// well as the body. After all of them nothing is stored and no PC appears on the floor, so every
// refusal comes before any write, including the PC's own row.
TEST_F(ServiceTest, EveryBadUploadIsRefusedWithItsReasonAndNothingIsStored) {
  // A valid envelope; most cases are this with one thing changed, so each case tests exactly one
  // reason.
  const std::string good = envelope(a_pc, passing());
  std::string invalid_utf8 = good;
  // Swaps the seven bytes of "SN-0001" inside the good body for other bytes and leaves the rest as
  // it is. The literal is split in two because a hex escape takes every hex digit that follows:
  // written as one literal, "\x28" and "01" would read as a single escape.
  invalid_utf8.replace(invalid_utf8.find("SN-0001"), 7, "SN-\xC3\x28" "01");
  // The statuses go in order of the checks: 401 for the token, 413 for size, 400 for text that
  // does not parse, 422 for JSON of the wrong shape. The "too large" case expects its message to
  // name 1048576, so that text must change along with max_upload_bytes.
  const std::vector<BadUpload> cases = {
      {"no token", "", good, 401, "needs the floor's token"},
      {"wrong token", "Bearer floor-token-0123456789abcdeX", good, 401, "not the floor's"},
      {"the token's first half", "Bearer floor-token-0123", good, 401, "not the floor's"},
      {"the token and more", bearer + "0", good, 401, "not the floor's"},
      {"the token in another scheme", "Basic " + token, good, 401, "needs the floor's token"},
      {"the token without a scheme", token, good, 401, "needs the floor's token"},
      {"too large", bearer, std::string(max_upload_bytes + 1, ' '), 413, "at most 1048576 bytes"},
      {"not JSON", bearer, "RUN00001.JSON", 400, "not JSON"},
      {"cut short", bearer, good.substr(0, good.size() / 2), 400, "not JSON"},
      {"not UTF-8", bearer, invalid_utf8, 400, "not JSON"},
      {"an array", bearer, "[" + good + "]", 422, "upload: an object"},
      {"no pc", bearer, Json{{"report", passing()}}.dump(), 422, "upload.pc: missing"},
      {"no report", bearer, Json{{"pc", a_pc}}.dump(), 422, "upload.report: missing"},
      {"no MAC", bearer, envelope(Json{{"serial", "SN"}}, passing()), 422, "pc.mac: missing"},
      {"a MAC too short", bearer, envelope(pc_json("52:54:00:12:34"), passing()), 422, "pc.mac: a MAC address"},
      {"a MAC of other letters", bearer, envelope(pc_json("52:54:00:12:34:zz"), passing()), 422, "pc.mac"},
      {"a MAC as a number", bearer, envelope(Json{{"mac", 525400123456}}, passing()), 422, "pc.mac: a string"},
      {"a UUID too short", bearer, envelope(pc_json("52:54:00:12:34:56", "", "4c4c4544"), passing()), 422, "pc.uuid"},
      {"a serial too long", bearer, envelope(pc_json("52:54:00:12:34:56", std::string(65, 'S')), passing()), 422,
       "pc.serial: a string of at most 64 bytes"},
      {"a serial with a newline", bearer, envelope(pc_json("52:54:00:12:34:56", "SN\n1"), passing()), 422,
       "pc.serial: a string without control characters"},
      {"a file's name for a key", bearer, envelope(Json{{"mac", "52:54:00:12:34:56"}, {"../../etc/passwd", 1}}, passing()),
       422, "pc: a key of letters"},
      {"a report that is a string", bearer, envelope(a_pc, txbtest_report("")), 422, "report: an object"},
  };
  for (const BadUpload& c : cases) {
    const Reply r = upload_report(service, c.authorization, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The answer's error need only contain the piece, so its wording around the field's name can
    // change.
    EXPECT_NE(error_of(r).find(c.says), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_EQ(store_run_count(store), 0);
  // A PC is made only by an upload that is taken; a refusal must not leave even the PC behind.
  EXPECT_TRUE(store_floor(store).empty()) << "a refused upload made a PC";
}

// With no token, a wrong token and the right one (a success answer), the body never carries the
// configured token's text.
TEST_F(ServiceTest, TheTokenIsNeverInAnAnswer) {
  for (const std::string& auth : {std::string(), std::string("Bearer wrong"), bearer}) {
    const Reply r = upload_report(service, auth, envelope(a_pc, passing()));
    EXPECT_EQ(r.body.find(token), std::string::npos) << r.body;
  }
}

TEST_F(ServiceTest, WithoutATokenConfiguredUploadsNeedNone) {
  // With no token configured, an upload without an Authorization header is stored (201). Contrast
  // same_secret("", "") being false in the Secret test.
  service.token.clear();
  EXPECT_EQ(upload_report(service, "", envelope(a_pc, passing())).status, 201);
}

// --- the report's schema, broken field by field ---------------------------------------

struct Broken {
  // As a JSON pointer, e.g. "/platform/cards/0/base"; the error names the same field as
  // report.platform.cards[0].base.
  const char* pointer;  // the field, as a JSON pointer into the report
  Json value;           // its new value; null with `remove` for none
  // True erases the field from its parent; then value is not used.
  bool remove;
  const char* says;
};

// Reports of every shape: passes with bins (a failed run of two passes), checks (no
// card), a card with faults and a TXB-1's ppi.
TEST_F(ServiceTest, EveryFieldOfTheReportIsChecked) {
  // Each case changes one field of the failing report and expects 422 with the field's path in the
  // error. The last cases give an unknown key with capitals, a key nested five objects deep and a
  // string of 257 bytes, the limits on keys a later report may add.
  const std::vector<Broken> cases = {
      {"/schema", 2, false, "report.schema: 1"},
      {"/schema", nullptr, true, "report.schema: missing"},
      {"/schema", "1", false, "report.schema: 1"},
      {"/program", 5, false, "report.program: a string"},
      {"/program", std::string(64, 'p'), false, "report.program: a string of at most 63 bytes"},
      {"/version", std::string(32, 'v'), false, "report.version: a string of at most 31 bytes"},
      {"/started", "yesterday", false, "report.started: a UTC time"},
      {"/started", "2026-13-17T09:30:00Z", false, "report.started: a UTC time"},
      {"/started", "2026-12-17 09:30:00Z", false, "report.started: a UTC time"},
      {"/platform", "sim", false, "report.platform: an object"},
      {"/platform/bus", "isa", false, "report.platform.bus: one of \"sim\", \"host\""},
      {"/platform/clock", "fast", false, "report.platform.clock"},
      {"/platform/seed", nullptr, true, "report.platform.seed: missing"},
      {"/platform/seed", -1, false, "report.platform.seed: a whole number"},
      {"/platform/realtime", true, false, "report.platform.realtime: only on the real clock"},
      {"/platform/cards/0/model", "txb9", false, "report.platform.cards[0].model"},
      {"/platform/cards/0/base", 70000, false, "report.platform.cards[0].base: a whole number from 0 to 65535"},
      {"/platform/cards/0/period_us", "236", false, "report.platform.cards[0].period_us: a number of microseconds"},
      {"/platform/cards/0/faults", Json::array({"melted"}), false, "report.platform.cards[0].faults[0]: one of"},
      {"/platform/cards/0/faults", Json::array({"bit8=1"}), false, "report.platform.cards[0].faults[0]: one of"},
      {"/platform/cards/0/ppi", "ready", false, "report.platform.cards[0].ppi: only for a txb1"},
      {"/card", "TXB-2", false, "report.card: an object"},
      {"/card/model", 42, false, "report.card.model: a string"},
      {"/card/model", std::string(32, 'm'), false, "report.card.model: a string of at most 31 bytes"},
      {"/card/address", 568.5, false, "report.card.address: a whole number"},
      {"/card/index", 5, false, "report.card.index: a whole number from 0 to 4"},
      {"/card/told_by", "guessed", false, "report.card.told_by: one of"},
      {"/tests", Json::object(), false, "report.tests: an array"},
      {"/tests", Json(std::vector<int>(17, 0)), false, "report.tests: an array of 0 to 16"},
      {"/tests/0/value", -1, false, "report.tests[0].value: a whole number from 0 to 65535"},
      {"/tests/0/value", 1.5, false, "report.tests[0].value: a whole number"},
      {"/tests/1/lower", nullptr, true, "report.tests[1].lower: missing"},
      {"/tests/0/passed", "yes", false, "report.tests[0].passed: true or false"},
      {"/tests/0/name", std::string(48, 'n'), false, "report.tests[0].name: a string of at most 47 bytes"},
      {"/passes/0/number", -1, false, "report.passes[0].number"},
      {"/passes/0/values", Json::array({1, 2, 3}), false, "report.passes[0].values: an array of 4"},
      {"/passes/0/passed/2", 1, false, "report.passes[0].passed[2]: true or false"},
      {"/passes/0/failed", 4, false, "report.passes[0].failed: the count of false in passed"},
      {"/passes/0/windows", Json::array(), false, "report.passes[0].windows: an array of 2"},
      {"/passes/0/windows/0/bins", Json(std::vector<int>(255, 1)), false, "report.passes[0].windows[0].bins: an array of 256"},
      {"/passes/0/windows/0/bins/7", 70000, false, "report.passes[0].windows[0].bins[7]: a whole number from 0 to 65535"},
      {"/passes/0/windows/1/period_us", "fast", false, "report.passes[0].windows[1].period_us: a number of microseconds or null"},
      {"/passes_left_out", nullptr, true, "report.passes_left_out: missing"},
      {"/failed", 17, false, "report.failed: a whole number from 0 to 16"},
      {"/outcome", "great", false, "report.outcome: one of"},
      {"/outcome", "passed", false, "report.failed: 0 for the outcome \"passed\""},
      {"/outcome", "no card", false, "report.card: null for the outcome \"no card\""},
      {"/status", 256, false, "report.status: a whole number from 0 to 255"},
      {"/run_status", -1, false, "report.run_status"},
      {"/host", Json{{"late_ticks", 1}}, false, "report.host.worst_late_ns: missing"},
      {"/Evil-Key", 1, false, "report: a key of letters a-z"},
      {"/later_key", Json{{"a", Json{{"b", Json{{"c", Json{{"d", Json{{"e", 1}}}}}}}}}}, false, "nested too deep"},
      {"/later_key", std::string(257, 'x'), false, "report.later_key: a string of at most 256 bytes"},
  };
  // Each case copies base, so every case breaks exactly one field of an otherwise valid report.
  const Json base = failing();
  // The /passes pointers need passes to exist: assigning through a pointer to a part that does not
  // exist would build new objects there instead of breaking an existing field.
  ASSERT_TRUE(base.contains("passes"));
  for (const Broken& c : cases) {
    Json report = base;
    const Json::json_pointer p(c.pointer);
    // For "/tests/1/lower" the parent is tests[1] and back() is "lower"; at() throws if the parent
    // is missing, so a removal always names a field that exists.
    if (c.remove) report.at(p.parent_pointer()).erase(p.back());
    else report[p] = c.value;
    // Sent with the valid a_pc and the right token, so the 422 can only come from the report.
    const Reply r = upload(a_pc, report);
    EXPECT_EQ(r.status, 422) << c.pointer << ": " << r.body;
    EXPECT_NE(error_of(r).find(c.says), std::string::npos) << c.pointer << ": " << r.body;
  }
  // The checks' own fields, on a report with no card.
  const std::vector<Broken> search = {
      {"/checks/0/finding", "ghost", false, "report.checks[0].finding: one of"},
      {"/checks/0/stuck_at_0", Json::array({8}), false, "report.checks[0].stuck_at_0[0]: a whole number from 0 to 7"},
      {"/checks/0/bins", Json::array({1}), false, "report.checks[0].bins: an array of 256"},
      {"/checks/0/base", nullptr, true, "report.checks[0].base: missing"},
      {"/checks", Json(std::vector<Json>(6, Json::object())), false, "report.checks: an array of 0 to 5"},
      {"/card", Json{{"model", "TXB-1"}, {"address", 512}, {"index", 0}}, false, "report.card: null for the outcome"},
  };
  for (const Broken& c : search) {
    // A fresh no-card report for each case, for the same reason as the copy of base above.
    Json report = no_card();
    const Json::json_pointer p(c.pointer);
    if (c.remove) report.at(p.parent_pointer()).erase(p.back());
    else report[p] = c.value;
    const Reply r = upload(a_pc, report);
    EXPECT_EQ(r.status, 422) << c.pointer << ": " << r.body;
    EXPECT_NE(error_of(r).find(c.says), std::string::npos) << c.pointer << ": " << r.body;
  }
  // Over both tables nothing was stored.
  EXPECT_EQ(store_run_count(store), 0);
}

// Seven different txbtest invocations, each taken with 201; the count of 7 also shows that none of
// them counts as a duplicate of another.
TEST_F(ServiceTest, ReportsOfEveryKindThatTxbtestWritesAreTaken) {
  for (const char* args : {"", "--card txb2,period=236 --passes 2", "--card none", "--card txb1",
                                  "--card txb1,ppi=cold,fault=stuck", "--passes 3 --card txb3,fault=bit3=1",
                                  "--card txb2 --card txb1@0x2B8"}) {
    const Reply r = upload(a_pc, report_of(args));
    EXPECT_EQ(r.status, 201) << args << ": " << r.body;
  }
  EXPECT_EQ(store_run_count(store), 7);
}

// An unknown lower-case key holding an object one level deep is stored. Compare the capitals and
// deep-nesting cases of the schema table.
TEST_F(ServiceTest, AKeyOfALaterReportIsKeptNotRefused) {
  Json report = passing();
  report["sent_over"] = Json{{"network", "dhcp"}};
  EXPECT_EQ(upload(a_pc, report).status, 201);
}

// --- duplicates ------------------------------------------------------------------------

TEST_F(ServiceTest, ARunIsStoredOnceForItsPcItsStartAndItsContent) {
  const Json report = passing();
  const Reply first = upload(a_pc, report);
  ASSERT_EQ(first.status, 201) << first.body;
  // The same PC and report again: 200 instead of 201, marked as a duplicate and pointing at the
  // first upload's run.
  const Reply again = upload(a_pc, report);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(Json::parse(again.body)["duplicate"].get<bool>());
  EXPECT_EQ(Json::parse(again.body)["run"], Json::parse(first.body)["run"]);
  // The same text from another PC (RUN00001.JSON repeats across sticks), another start,
  // other content: each a run of its own.
  EXPECT_EQ(upload(pc_json("52:54:00:12:34:57", "SN-0001"), report).status, 201);
  // The same MAC, serial and UUID as a_pc, so the same PC: a duplicate.
  EXPECT_EQ(upload(pc_json("52:54:00:12:34:56", "SN-0001", "4c4c4544-0042-3510-8052-b3c04f4d3732"), report).status, 200)
      << "the same PC, its fields in another order";
  // A different serial on the same MAC is another PC, so the same report becomes a new run.
  EXPECT_EQ(upload(pc_json("52:54:00:12:34:56", "SN-0002"), report).status, 201) << "another serial";
  Json later = report;
  later["started"] = "2030-01-01T00:00:00Z";
  EXPECT_EQ(upload(a_pc, later).status, 201);
  Json other = report;
  other["tests"][0]["value"] = 200;
  EXPECT_EQ(upload(a_pc, other).status, 201);
  // Five runs: the first, another MAC, another serial, a later start and other content; the
  // duplicate at 431 adds none.
  EXPECT_EQ(store_run_count(store), 5);
  // A MAC in capitals and with dashes is the same PC.
  EXPECT_EQ(upload(pc_json("52-54-00-12-34-57", "SN-0001"), report).status, 200);
}

// Calls check_report and store_report directly. An import with an empty identity is still a
// duplicate of the run an identified PC uploaded, so matching a duplicate does not depend on who
// sent it; another start gives a new run, and importing that twice stores it once.
TEST_F(ServiceTest, AStickReportIsADuplicateOfTheSameRunSentByAnyPc) {
  const Json report = failing();
  Stored sent, imported, again;
  std::string error;
  RunSummary summary;
  // Fills summary from the report and returns "" when it is valid; it is refilled at 457 because
  // store_report takes the summary together with the report's text.
  ASSERT_EQ(check_report(report, summary), "");
  // The identity is given as serial, UUID, MAC, the same order as at 479.
  ASSERT_TRUE(store_report(store, {"SN-1", "", "52:54:00:00:00:01"}, summary, report.dump(), "upload", fixed_now(), sent, error));
  ASSERT_TRUE(store_report(store, {}, summary, report.dump(), "import", fixed_now(), imported, error));
  EXPECT_TRUE(imported.duplicate);
  EXPECT_EQ(imported.run, sent.run);
  Json other = report;
  other["started"] = "2026-01-02T03:04:05Z";
  ASSERT_EQ(check_report(other, summary), "");
  ASSERT_TRUE(store_report(store, {}, summary, other.dump(), "import", fixed_now(), imported, error));
  EXPECT_FALSE(imported.duplicate);
  ASSERT_TRUE(store_report(store, {}, summary, other.dump(), "import", fixed_now(), again, error));
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(store_run_count(store), 2);
}

// --- storage ---------------------------------------------------------------------------

TEST_F(ServiceTest, TheDatabaseIsWalAndSyncsEveryCommit) {
  EXPECT_EQ(store_setting(store, "journal_mode"), "wal");
  EXPECT_EQ(store_setting(store, "synchronous"), "2") << "FULL";
  EXPECT_EQ(store_setting(store, "foreign_keys"), "1");
  // A name with more SQL after it gives "" instead of being run.
  EXPECT_EQ(store_setting(store, "journal_mode; DROP TABLE runs"), "") << "a pragma's name only";
}

// Two runs and a status, then the same file closed and opened again: counts, the floor and the
// status must all come back, and the integrity check must pass.
TEST_F(ServiceTest, EverythingStoredIsThereAfterReopening) {
  ASSERT_EQ(upload(a_pc, passing()).status, 201);
  ASSERT_EQ(upload(a_pc, no_card()).status, 201);
  // State, run number and count of runs, as doing_now shows them: "testing run 3 of 10".
  PcStatus testing{"testing", 3, 10};
  std::string error;
  ASSERT_TRUE(store_status(store, {"SN-0001", "4c4c4544-0042-3510-8052-b3c04f4d3732", "52:54:00:12:34:56"}, testing,
                           fixed_now(), error));
  store_close(store);
  ASSERT_TRUE(store_open(store, dir + "/results.db", error)) << error;
  EXPECT_EQ(store_run_count(store), 2);
  const auto floor = store_floor(store);
  ASSERT_EQ(floor.size(), 1u);
  EXPECT_EQ(floor[0].run_count, 2);
  EXPECT_EQ(floor[0].status.state, "testing");
  EXPECT_EQ(floor[0].status.run, 3);
  EXPECT_EQ(floor[0].status.runs, 10);
  EXPECT_EQ(store_integrity(store), "ok");
}

// The newer run is uploaded first and the older one second; the last verdict follows the start
// time, not the order of upload, so it stays "passed".
TEST_F(ServiceTest, APcsLastVerdictIsItsRunThatStartedLast) {
  Json newer = passing(), older = failing();
  newer["started"] = "2026-12-18T07:00:00Z";
  older["started"] = "2026-12-01T07:00:00Z";
  ASSERT_EQ(upload(a_pc, newer).status, 201);
  ASSERT_EQ(upload(a_pc, older).status, 201);  // a stick's older run, brought in later
  auto floor = store_floor(store);
  ASSERT_EQ(floor.size(), 1u);
  EXPECT_EQ(floor[0].last_outcome, "passed");
  EXPECT_EQ(floor[0].run_count, 2);
  // An outcome of "passed" with its count of failures reads "PASS".
  EXPECT_EQ(verdict_words(floor[0].last_outcome, floor[0].last_failed), "PASS");
}

// The cases run in order against one PC; the accepted ones replace its status and the refused ones
// leave it as it was.
TEST_F(ServiceTest, StatusesAreCheckedAndKept) {
  struct Case {
    Json status;
    int code;
    const char* says;
  };
  const std::vector<Case> cases = {
      {Json{{"state", "booted"}}, 200, ""},
      {Json{{"state", "testing"}, {"run", 2}, {"runs", 5}}, 200, ""},
      {Json{{"state", "finished"}, {"runs", 5}}, 200, ""},
      {Json{{"state", "testing"}}, 422, "status.run: the run's number"},
      {Json{{"state", "testing"}, {"run", 6}, {"runs", 5}}, 422, "status.run: at most runs"},
      {Json{{"state", "crashed"}}, 422, "status.state: one of"},
      {Json{{"state", "testing"}, {"run", 1000}}, 422, "status.run: a whole number from 0 to 999"},
      {Json{{"run", 1}}, 422, "status.state: missing"},
  };
  for (const Case& c : cases) {
    Json body;
    body["pc"] = a_pc;
    body["status"] = c.status;
    const Reply r = upload_status(service, bearer, body.dump());
    EXPECT_EQ(r.status, c.code) << c.status.dump() << ": " << r.body;
    // For a 200 case says is "", and "".find("") is 0, so the check passes; a refused case must
    // carry its piece in the error.
    EXPECT_NE((c.code == 200 ? std::string() : error_of(r)).find(c.says), std::string::npos) << r.body;
  }
  EXPECT_EQ(upload_status(service, "", Json{{"pc", a_pc}, {"status", {{"state", "booted"}}}}.dump()).status, 401);
  // One byte over max_status_bytes is refused before it is parsed.
  EXPECT_EQ(upload_status(service, bearer, std::string(max_status_bytes + 1, ' ')).status, 413);
  // Read after statuses were written: it must still be 2 (FULL) for the reports that follow.
  EXPECT_EQ(store_setting(store, "synchronous"), "2") << "reports are synced again after a status";
  const auto floor = store_floor(store);
  ASSERT_EQ(floor.size(), 1u);
  // The last accepted case was "finished"; no report was uploaded, so the verdict is "not tested".
  EXPECT_EQ(doing_words(floor[0].status), "finished");
  EXPECT_EQ(verdict_words(floor[0].last_outcome, floor[0].last_failed), "not tested");
}

// The status was sent at 07:58:00. At 08:00:00, two minutes later, it is still plain; one second
// later it gets "silent since". A finished PC is never called silent, even a day later.
TEST(Floor, APcThatFellSilentWhileTestingIsSaidSo) {
  PcRow pc;
  pc.status = {"testing", 3, 10};
  pc.status_at = "2026-12-18T07:58:00Z";
  EXPECT_EQ(doing_now(pc, "2026-12-18T08:00:00Z"), "testing run 3 of 10");
  EXPECT_EQ(doing_now(pc, "2026-12-18T08:00:01Z"), "testing run 3 of 10 (silent since 2026-12-18 07:58:00 UTC)");
  pc.status = {"finished", 10, 10};
  EXPECT_EQ(doing_now(pc, "2026-12-19T08:00:00Z"), "finished") << "a PC that finished has nothing more to say";
}

// Four runs on four days. ids keeps characters 8 and 9 of each start, the day, e.g.
// "2026-12-04T12:00:00Z" gives "04"; with no filter the newest run comes first.
TEST_F(ServiceTest, FiltersByVerdictModelAndDay) {
  Json a = passing(), b = failing(), c = no_card(), d = report_of("--card txb1");
  a["started"] = "2026-12-01T10:00:00Z";
  b["started"] = "2026-12-02T23:59:59Z";
  c["started"] = "2026-12-03T00:00:00Z";
  d["started"] = "2026-12-04T12:00:00Z";
  for (const Json* r : {&a, &b, &c, &d}) ASSERT_EQ(upload(a_pc, *r).status, 201);
  auto ids = [&](const RunFilter& f) {
    std::vector<std::string> out;
    for (const RunRow& r : store_runs(store, f)) out.push_back(r.summary.started.substr(8, 2));
    return out;
  };
  RunFilter f;
  EXPECT_EQ(ids(f), (std::vector<std::string>{"04", "03", "02", "01"}));
  f.verdict = "failed";
  EXPECT_EQ(ids(f), (std::vector<std::string>{"02"}));
  // Resets every field of the filter before the next one.
  f = {};
  f.model = "TXB-1";
  EXPECT_EQ(ids(f), (std::vector<std::string>{"04"}));
  f = {};
  // from and to include both days whole: 23:59:59 on the 2nd and 00:00:00 on the 3rd are in, the
  // 1st and the 4th are out.
  f.from = "2026-12-02";
  f.to = "2026-12-03";
  EXPECT_EQ(ids(f), (std::vector<std::string>{"03", "02"})) << "both days whole";
  // A verdict combined with the dates narrows to the one run that matches both.
  f.verdict = "no card";
  EXPECT_EQ(ids(f), (std::vector<std::string>{"03"}));
  // One name for each model among the runs, sorted; the no-card run adds none.
  EXPECT_EQ(store_models(store), (std::vector<std::string>{"TXB-1", "TXB-2 (or TXB-3)"}));
}

// --- what the pages show ---------------------------------------------------------------

TEST_F(ServiceTest, HostileTextShowsAsTextOnEveryPageAndInTheCsv) {
  // Markup and quotes in the card model, a test's name, the program and the serial; each must come
  // back as escaped text on every page and in the CSV.
  const std::string script = "<script>alert(1)</script>";
  Json report = failing();
  report["card"]["model"] = "<img src=x onerror=alert(2)>";
  report["tests"][0]["name"] = "\"&'<b>";
  report["program"] = "txb" + script;
  // A serial that starts with "=" is a formula in a spreadsheet that opens the CSV.
  const Json pc = pc_json("52:54:00:12:34:56", "=HYPERLINK(\"x\")" + script);
  const Reply r = upload(pc, report);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::int64_t run = Json::parse(r.body)["run"];
  const auto floor = store_floor(store);
  ASSERT_EQ(floor.size(), 1u);
  RunRow row;
  std::string text;
  ASSERT_TRUE(store_run(store, run, row, text));
  // All four pages are built from the same stored data with the pages' own functions, no HTTP.
  const std::vector<std::pair<const char*, std::string>> pages = {
      {"floor", page_floor(floor, fixed_now(), false)},
      {"pc", page_pc(floor[0], store_runs(store, {}))},
      {"run", page_run(row, text)},
      {"runs", page_runs({}, store_runs(store, {}), store_models(store))},
  };
  for (const auto& [name, html] : pages) {
    EXPECT_EQ(html.find("<script>alert"), std::string::npos) << name;
    EXPECT_EQ(html.find("<img src=x"), std::string::npos) << name;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << name;
    // Scripts come from the service's file only.
    std::size_t at = 0, scripts = 0;
    // Every "<script" on a page must be exactly the tag that loads the service's own file; ++at
    // steps past each match so the search goes on from the next character.
    while ((at = html.find("<script", at)) != std::string::npos) {
      const std::string ours = "<script src=\"/static/txbresults.js\"></script>";
      EXPECT_EQ(html.compare(at, ours.size(), ours), 0) << name;
      ++at;
      ++scripts;
    }
    // At most one such tag per page.
    EXPECT_LE(scripts, 1u) << name;
  }
  EXPECT_NE(pages[0].second.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(pages[2].second.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  // Quote, ampersand, apostrophe and angle brackets become &quot;, &amp;, &#39;, &lt; and &gt;.
  EXPECT_NE(pages[2].second.find("&quot;&amp;&#39;&lt;b&gt;"), std::string::npos);
  const std::string csv = runs_csv(store_runs(store, {}));
  // The CSV field is quoted, inner quotes are doubled, and an apostrophe goes before the leading
  // "=" so a spreadsheet shows it as text.
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")<script>"), std::string::npos) << csv;
}

TEST_F(ServiceTest, TheRunPageExplainsAFailureFirstAndDrawsEveryHistogramKept) {
  const Reply r = upload(a_pc, failing());
  ASSERT_EQ(r.status, 201);
  RunRow row;
  std::string text;
  ASSERT_TRUE(store_run(store, Json::parse(r.body)["run"].get<std::int64_t>(), row, text));
  const std::string html = page_run(row, text);
  const std::size_t why = html.find("What the measurement says");
  const std::size_t tests = html.find("1 Bin filling");
  ASSERT_NE(why, std::string::npos);
  ASSERT_NE(tests, std::string::npos);
  // On a failed run the explanation comes before the table of tests.
  EXPECT_LT(why, tests) << "the explanation comes first for a failed run";
  EXPECT_NE(html.find("2 tests failed"), std::string::npos);
  // The search's check at the card, and the one-tick and three-tick windows of the first
  // pass (the first failing pass is the first here): three pictures, each of 256 bins.
  std::size_t svgs = 0;
  // Counts the histogram pictures: the check at the card and the two windows of the first pass
  // make three.
  for (std::size_t at = 0; (at = html.find("<svg class=\"bins\"", at)) != std::string::npos; ++at) ++svgs;
  EXPECT_EQ(svgs, 3u);
  EXPECT_EQ(html.find("# filled"), std::string::npos) << "the text maps are left to the pictures";
  const Json report = Json::parse(text);
  std::size_t filled = 0;
  // A bool added to a size_t counts 1 for each non-empty bin of the first pass's first window; the
  // page must carry that count in data-filled.
  for (const Json& b : report["passes"][0]["windows"][0]["bins"]) filled += b.get<unsigned>() > 0;
  EXPECT_NE(html.find("data-filled=\"" + std::to_string(filled) + "\""), std::string::npos);
}

// Bins 0 to 99 get 1 to 7, never 0; the other 156 stay empty. Each bin draws one mark, and the
// title is escaped and gives the count, 100 of 256.
TEST(Histogram, ABarForEachFilledBinAndAMarkForEachEmptyOne) {
  std::vector<unsigned> bins(256, 0);
  for (int i = 0; i < 100; ++i) bins[i] = 1 + i % 7;
  const std::string svg = svg_histogram(bins, "a <test>");
  std::size_t filled = 0, empty = 0;
  for (std::size_t at = 0; (at = svg.find("class=\"filled\"", at)) != std::string::npos; ++at) ++filled;
  for (std::size_t at = 0; (at = svg.find("class=\"empty\"", at)) != std::string::npos; ++at) ++empty;
  EXPECT_EQ(filled, 100u);
  EXPECT_EQ(empty, 156u);
  EXPECT_NE(svg.find("a &lt;test&gt;: 100 of 256 bins filled"), std::string::npos);
}

// Equal only for identical text: a prefix, a longer text, one other character or other case all
// differ, and two empty texts are not a match.
TEST(Secret, SameOnlyForTheSameText) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  for (const char* other : {"", "ab", "abd", "abcd", "xbc", "ABC"}) EXPECT_FALSE(same_secret(other, "abc")) << other;
  EXPECT_FALSE(same_secret("", "")) << "no token is never a token";
}

// --- over HTTP, in-process on a loopback port ---------------------------------------------

TEST_F(ServiceTest, OverHttpThePagesCarryTheirPolicyAndUploadsTheirLimits) {
  // A real httplib server on a free loopback port, with the same Service's routes; it listens on
  // its own thread until stop() at the end makes listen return, so the join can end.
  httplib::Server server;
  service_routes(server, service);
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  const std::string body = envelope(a_pc, passing());
  auto no_token = client.Post("/api/v1/reports", body, "application/json");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto stored = client.Post("/api/v1/reports", {{"Authorization", bearer}}, body, "application/json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 201);
  auto huge = client.Post("/api/v1/reports", {{"Authorization", bearer}}, std::string(max_upload_bytes + 10, ' '),
                          "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  // /pc/1 and /run/1 rely on the one upload stored above. Every page and API answer carries the
  // same security policy and nosniff.
  for (const char* path : {"/", "/pc/1", "/run/1", "/runs?verdict=passed", "/api/v1/floor", "/export.csv"}) {
    auto page = client.Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), content_security_policy) << path;
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  // The policy never allows inline script; the pages load their script from /static instead.
  EXPECT_EQ(std::string(content_security_policy).find("unsafe-inline"), std::string::npos);
  auto script = client.Get("/static/txbresults.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto floor = client.Get("/api/v1/floor");
  ASSERT_TRUE(floor);
  EXPECT_EQ(Json::parse(floor->body)["pcs"][0]["verdict"], "PASS");
  auto csv = client.Get("/export.csv?from=2000-01-01&to=2999-12-31");
  ASSERT_TRUE(csv);
  // Two lines: a header and the one run stored, each ending in a newline.
  EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 2) << csv->body;
  // A malformed date or an unknown verdict in the query is refused with 400 on every kind of
  // route.
  for (const char* bad : {"/runs?from=yesterday", "/api/v1/runs?verdict=maybe", "/export.csv?to=2026-1-1"}) {
    auto r = client.Get(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 400) << bad;
  }
  // Unknown ids, unknown paths and a path that climbs out of /static all give 404.
  for (const char* missing : {"/run/99", "/pc/99", "/api/v1/runs/99", "/nothing", "/static/../results.db"}) {
    auto r = client.Get(missing);
    ASSERT_TRUE(r) << missing;
    EXPECT_EQ(r->status, 404) << missing;
  }
  server.stop();
  serving.join();
}

}  // namespace
