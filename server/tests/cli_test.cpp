// txbresults import: the reports of sticks into the database, each said in a line,
// duplicates recognised, bad files refused without stopping the rest; and the service's
// command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "store.h"
#include "support.h"

namespace {

// The exit status and everything the program printed, standard error included.
struct Ran {
  int status = -1;
  std::string out;
};

// Reads to the end of the output before pclose waits for the process; the status is -1 when it did
// not exit normally, for example when killed by a signal.
Ran run(const std::string& args) {
  Ran r;
  FILE* p = popen((std::string(TXBRESULTS_PATH) + " " + args + " 2>&1").c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The first import stores the three good files as runs 1 to 3 in the order given and refuses the
// rest, exiting 1 because some were refused. SENT.JSON carries a PC; its report comes back later
// as COPY.JSON without one and matches run 3 on started and content alone.
TEST(Import, StoresEachReportOnceAndSaysWhatBecameOfEachFile) {
  const std::string dir = fresh_folder("import");
  write_text(dir + "/RUN00001.JSON", txbtest_report("") + "\n");
  write_text(dir + "/RUN00002.JSON", txbtest_report("--card none") + "\n");
  write_text(dir + "/RUN00003.JSON", "{\"schema\": 1}");
  write_text(dir + "/RUN00004.JSON", "not a report");
  write_text(dir + "/SENT.JSON", envelope(pc_json("52:54:00:aa:bb:cc", "SN-9"), Json::parse(txbtest_report("--card txb1"))));
  const std::string db = dir + "/results.db";
  Ran first = run("import --db " + db + " " + dir + "/RUN00001.JSON " + dir + "/RUN00002.JSON " + dir +
                  "/RUN00003.JSON " + dir + "/RUN00004.JSON " + dir + "/SENT.JSON " + dir + "/MISSING.JSON");
  EXPECT_EQ(first.status, 1) << first.out;
  EXPECT_NE(first.out.find("RUN00001.JSON: stored as run 1\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("RUN00002.JSON: stored as run 2\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("RUN00003.JSON: not imported: report.program: missing\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("RUN00004.JSON: not imported: not JSON"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("SENT.JSON: stored as run 3\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("MISSING.JSON: not imported: No such file or directory"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("3 stored, 0 already there, 3 not imported"), std::string::npos) << first.out;
  // The same sticks again: nothing new. The stick's copy of a run a PC sent is that run.
  write_text(dir + "/COPY.JSON", txbtest_report("--card txb1"));
  Ran again = run("import --db " + db + " " + dir + "/RUN00001.JSON " + dir + "/RUN00002.JSON " + dir + "/COPY.JSON");
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("RUN00001.JSON: already stored as run 1\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("COPY.JSON: already stored as run 3\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("0 stored, 3 already there, 0 not imported"), std::string::npos) << again.out;
  // Named for a PC, a stick's report is that PC's.
  Ran named = run("import --db " + db + " --mac 52:54:00:aa:bb:cd --serial SN-10 " + dir + "/RUN00001.JSON");
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_NE(named.out.find("stored as run 4"), std::string::npos) << named.out;
  // Opens the file directly after the runs, so the count and the check reflect what the program
  // committed.
  Store store;
  std::string error;
  ASSERT_TRUE(store_open(store, db, error)) << error;
  EXPECT_EQ(store_run_count(store), 4);
  EXPECT_EQ(store_integrity(store), "ok");
  store_close(store);
}

TEST(CommandLine, BadArgumentsAreRefusedWithTheUsage) {
  const std::string dir = fresh_folder("cli");
  // Each of these must be refused with the usage and status 64: a --listen with no value, with no
  // port or a port above 65535, an unknown option, import alone, and a MAC that does not parse.
  for (const char* args : {"--listen", "--listen 127.0.0.1", "--listen 127.0.0.1:99999", "--frobnicate", "import",
                           "import --mac nonsense x.json"}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 64) << args << ": " << r.out;
    EXPECT_NE(r.out.find("Usage: txbresults"), std::string::npos) << args;
  }
  write_text(dir + "/short", "abc\n");
  // A token file under 16 characters stops the service with status 66, and the message must not
  // echo the token's text.
  Ran r = run("--db " + dir + "/r.db --token-file " + dir + "/short");
  EXPECT_EQ(r.status, 66) << r.out;
  EXPECT_NE(r.out.find("shorter than 16 characters"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("abc"), std::string::npos) << "the token is never shown";
  Ran version = run("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("txbresults ", 0), 0u) << version.out;
}

TEST(CommandLine, WithoutATokenItListensOnLoopbackOnlyAndSaysSo) {
  const std::string dir = fresh_folder("loopback");
  Running r = start_service(dir + "/r.db", "", dir + "/log", "0.0.0.0:0");
  ASSERT_GT(r.port, 0);
  stop_service(r);
  // Both files are read, so the test does not depend on which of the two the messages reach.
  const std::string out = read_text(dir + "/log") + read_text(dir + "/log.out");
  EXPECT_NE(out.find("no upload token configured (--token-file): listening on 127.0.0.1 only, not on 0.0.0.0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("listening on http://127.0.0.1:"), std::string::npos) << out;
}

}  // namespace
