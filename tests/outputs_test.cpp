// Outputs that never lose data silently, and starts and signals that cannot wreck a run:
// each way an output can fail (a full disk, a size limit, a closed pipe, a FIFO with no
// reader, standard output closed, an existing file beside a refused start, one file
// named twice) and a break in the first milliseconds, tried on the built txbtest; and
// a write that a signal interrupts, on an output file itself.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/internal/outputs.h"
#include "platform/pc.h"
#include "tests/support.h"

namespace {

using nlohmann::json;

const char prompt[] = "\n\nPress <ENTER> to continue...";

std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// What the default run shows and traces, as a reference for the failing ones.
struct Reference {
  std::string screen, trace;
};
const Reference& reference() {
  static const Reference ref = [] {
    TempDir dir;
    const RunResult r = run_program(txbtest_path(), {"--trace", dir.path("t")}, "\n");
    return Reference{r.out, read_file(dir.path("t"))};
  }();
  return ref;
}

json report_in(const std::string& path) {
  try {
    return json::parse(read_file(path));
  } catch (const json::exception& e) {
    ADD_FAILURE() << e.what() << ": " << read_file(path);
    return json();
  }
}

// A run that lost an output: status 74, one line on standard error naming what was lost
// and why and the run's own status, and a report that says both statuses.
void expect_lost(const RunResult& r, const std::string& lost, const char* reason,
                 const std::string& report_path) {
  EXPECT_EQ(r.status, 74) << r.err;
  EXPECT_EQ(lines_of(r.err), 1u) << r.err;
  EXPECT_NE(r.err.find(lost), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the run's own exit status was 0, exiting with 74"), std::string::npos)
      << r.err;
  if (report_path.empty()) return;
  const json report = report_in(report_path);
  EXPECT_EQ(report["status"], 74);
  EXPECT_EQ(report["run_status"], 0);
  EXPECT_EQ(report["outcome"], "passed");
}

TEST(OutputLost, AFullDiskIsStatus74NamingTheFile) {
  const struct {
    const char* option;
    const char* lost;
  } cases[] = {{"--trace", "the trace file '/dev/full'"},
               {"--speaker", "the speaker file '/dev/full'"},
               {"--report", "the report file '/dev/full'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir dir;
    std::vector<std::string> args = {c.option, "/dev/full"};
    if (std::string(c.option) != "--report") args.insert(args.end(), {"--report", dir.path("r")});
    const RunResult r = run_program(txbtest_path(), args, "\n");
    EXPECT_EQ(r.out, reference().screen);  // the run itself is the same
    expect_lost(r, c.lost, "No space left on device",
                std::string(c.option) == "--report" ? "" : dir.path("r"));
  }
}

TEST(OutputLost, EveryLostOutputIsNamedInOneLine) {
  ChildSetup setup;
  setup.input = "\n";
  setup.stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(setup.stdout_fd, 0);
  const RunResult r = run_child(
      txbtest_path(), {"--trace", "/dev/full", "--speaker", "/dev/full", "--report", "/dev/full"}, setup);
  close(setup.stdout_fd);
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(lines_of(r.err), 1u) << r.err;
  for (const char* lost : {"the trace file", "the speaker file", "the report file", "standard output"})
    EXPECT_NE(r.err.find(lost), std::string::npos) << lost;
  const std::string end = "the run's own exit status was 0, exiting with 74\n";
  ASSERT_GE(r.err.size(), end.size());
  EXPECT_EQ(r.err.substr(r.err.size() - end.size()), end);
}

TEST(OutputLost, AProgramInTheSameProcessSees74AtItsExit) {
  SimConfig config = config_with({card(SimModel::txb2)});
  config.trace_path = "/dev/full";
  boot(config);
  port_in(0x23D);
  testing::internal::CaptureStderr();
  EXPECT_EQ(exit_status_of([] { process_exit(3); }), 74);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the run's own exit status was 3, exiting with 74"), std::string::npos) << err;
  boot();  // a fresh machine has nothing lost
  EXPECT_EQ(exit_status_of([] { process_exit(3); }), 3);
}

TEST(OutputLost, StandardOutputOnAFullDevice) {
  TempDir dir;
  ChildSetup setup;
  setup.input = "\n";
  setup.stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(setup.stdout_fd, 0);
  const RunResult r = run_child(txbtest_path(), {"--report", dir.path("r")}, setup);
  close(setup.stdout_fd);
  expect_lost(r, "could not write standard output", "No space left on device", dir.path("r"));
}

TEST(OutputLost, AFileSizeLimitIsAWriteFailureNotADeathBySignal) {
  TempDir dir;
  ChildSetup setup;
  setup.input = "\n";
  setup.file_size_limit = 100000;  // the trace is some 1.6 MB
  const RunResult r = run_child(txbtest_path(), {"--trace", dir.path("t"), "--report", dir.path("r")}, setup);
  EXPECT_EQ(r.out, reference().screen);
  expect_lost(r, "the trace file '" + dir.path("t") + "'", "File too large", dir.path("r"));
  const std::string trace = read_file(dir.path("t"));
  EXPECT_EQ(trace.size(), 100000u);
  EXPECT_EQ(trace, reference().trace.substr(0, trace.size()));  // what fitted, as it was
}

TEST(OutputLost, APipeClosedBeforeTheRunIsAWriteFailureNotADeathBySignal) {
  TempDir dir;
  ChildSetup setup;
  setup.input = "\n";
  setup.stdout_unread = true;
  const RunResult r = run_child(txbtest_path(), {"--trace", dir.path("t"), "--report", dir.path("r")}, setup);
  expect_lost(r, "could not write standard output", "Broken pipe", dir.path("r"));
  // The run went on to its end: the trace is whole and the tick was given back.
  EXPECT_EQ(read_file(dir.path("t")), reference().trace);
}

TEST(OutputLost, APipeClosedDuringTheRunLosesTheReport) {
  // As `txbtest --report - | head -c 10`: the reader is gone before the report comes.
  TempDir dir;
  ChildSetup setup;
  setup.input = "\n";
  setup.close_stdout_after = prompt;
  const RunResult r = run_child(txbtest_path(), {"--trace", dir.path("t"), "--report", "-"}, setup);
  expect_lost(r, "could not write the report to standard output", "Broken pipe", "");
  EXPECT_EQ(read_file(dir.path("t")), reference().trace);
}

TEST(OutputStart, AFifoWithNoReaderIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const RunResult r = run_program(txbtest_path(), {"--trace", fifo}, "\n");
  EXPECT_EQ(r.status, 73);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("a FIFO with no reader"), std::string::npos) << r.err;
}

// Whether process `pid` waits in a write(2) to a descriptor other than standard output
// and standard error; false once it has ended.
bool waits_writing_a_file(pid_t pid, bool* gone) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
  *gone = text.empty();
  long number = -1;
  unsigned long fd = 0;
  return std::sscanf(text.c_str(), "%ld 0x%lx", &number, &fd) == 2 && number == SYS_write && fd > 2;
}

// A FIFO whose reader reads nothing until the writer waits for it, then everything.
struct SlowFifo {
  std::string path;
  int reader = -1;
  std::atomic<pid_t> writer{0};
  std::atomic<bool> waited{false};  // the writer was seen waiting for the reader
  std::string got;
  std::thread drain;

  explicit SlowFifo(const std::string& p, std::function<void(pid_t)> when_waiting = nullptr) : path(p) {
    if (mkfifo(path.c_str(), 0600) != 0) return;
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    drain = std::thread([this, when_waiting] {
      while (writer.load() == 0) sched_yield();
      bool gone = false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!gone && std::chrono::steady_clock::now() < give_up) {
        if (waits_writing_a_file(writer.load(), &gone)) {
          waited = true;
          break;
        }
        sched_yield();
      }
      if (waited && when_waiting) {
        when_waiting(writer.load());
        // A reader that never comes back: nothing is read until the writer has ended.
        gone = false;
        while (!gone && std::chrono::steady_clock::now() < give_up) {
          waits_writing_a_file(writer.load(), &gone);
          sched_yield();
        }
      }
      fcntl(reader, F_SETFL, 0);
      char buf[65536];
      for (ssize_t n; (n = read(reader, buf, sizeof buf)) != 0;)
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    });
  }
  void join() {
    if (drain.joinable()) drain.join();
    if (reader >= 0) close(reader);
    reader = -1;
  }
  ~SlowFifo() { join(); }
};

// A default run with its trace into the FIFO, ENTER given; the reader is done after it.
RunResult trace_into(SlowFifo& fifo) {
  ChildSetup setup;
  setup.input = "\n";
  setup.on_start = [&](pid_t pid) { fifo.writer = pid; };
  const RunResult r = run_child(txbtest_path(), {"--trace", fifo.path}, setup);
  fifo.join();
  return r;
}

TEST(OutputStart, AFifoWithASlowReaderGetsTheWholeTrace) {
  // Set back to blocking after its open, the trace waits for a reader that is slow to
  // read; left without blocking, it would meet EAGAIN and lose the rest.
  TempDir dir;
  SlowFifo fifo(dir.path("fifo"));
  ASSERT_GE(fifo.reader, 0);
  const RunResult r = trace_into(fifo);
  EXPECT_TRUE(fifo.waited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fifo.got, reference().trace);
}

TEST(Break, WhileTheTraceWaitsForItsReaderEndsTheRun) {
  // A reader that never comes back must not make the run deaf to Ctrl-C.
  TempDir dir;
  SlowFifo fifo(dir.path("fifo"), [](pid_t pid) { kill(pid, SIGINT); });
  ASSERT_GE(fifo.reader, 0);
  const RunResult r = trace_into(fifo);
  ASSERT_TRUE(fifo.waited);
  EXPECT_EQ(r.status, 74);
  const std::string end = "\n\nTest terminated by user.\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
  EXPECT_NE(r.err.find("a user break came while it waited for its reader"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the run's own exit status was 1"), std::string::npos) << r.err;
}

TEST(OutputStart, StandardOutputClosedIsNotTakenByTheTrace) {
  TempDir dir;
  ChildSetup setup;
  setup.input = "\n";
  setup.no_stdout = true;
  const RunResult r = run_child(txbtest_path(), {"--trace", dir.path("t"), "--report", dir.path("r")}, setup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.path("t")), reference().trace);  // no screen text in it
  EXPECT_EQ(report_in(dir.path("r"))["outcome"], "passed");
}

// A start refused for one output touches no existing file and leaves none of its own.
TEST(OutputStart, ARefusedStartLeavesEveryFileAsItWas) {
  const struct {
    std::vector<std::string> args;  // "@" stands for the temporary directory
    int status;
  } cases[] = {
      {{"--trace", "@/keep", "--speaker", "/nonexistent-dir/x.wav"}, 73},
      {{"--speaker", "@/keep", "--trace", "/nonexistent-dir/t"}, 73},
      {{"--trace", "@/keep", "--report", "/nonexistent-dir/r"}, 73},
      {{"--report", "@/keep", "--trace", "@/new", "--speaker", "/nonexistent-dir/x"}, 73},
      {{"--trace", "@/new", "--speaker", "@/new2", "--report", "@/dir"}, 73},
      {{"--trace", "@/keep", "--speaker", "@/keep"}, 64},
      {{"--trace", "@/new", "--speaker", "@/keep", "--card", "txb9"}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    TempDir dir;
    ASSERT_EQ(std::system(("printf precious > " + dir.path("keep") + " && mkdir " + dir.path("dir")).c_str()), 0);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir.path() + a.substr(1) : a);
    const RunResult r = run_program(txbtest_path(), args, "\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines_of(r.err), 1u) << r.err;
    EXPECT_EQ(read_file(dir.path("keep")), "precious");
    struct stat st;
    EXPECT_NE(stat(dir.path("new").c_str(), &st), 0);
    EXPECT_NE(stat(dir.path("new2").c_str(), &st), 0);
  }
}

TEST(OutputStart, OneFileNamedTwiceIsABadCommandLine) {
  TempDir dir;
  ASSERT_EQ(std::system(("touch " + dir.path("there") + " && ln " + dir.path("there") + " " + dir.path("hard") +
                         " && ln -s there " + dir.path("soft")).c_str()), 0);
  const std::string d = dir.path();
  const std::vector<std::vector<std::string>> cases = {
      {"--trace", d + "/f", "--speaker", d + "/f"},             // not there yet
      {"--trace", d + "/f", "--report", d + "/./f"},            // the same path resolved
      {"--speaker", d + "/f", "--report", d + "/../" + d.substr(d.rfind('/') + 1) + "/f"},
      {"--trace", d + "/there", "--speaker", d + "/hard"},      // one inode, two names
      {"--trace", d + "/soft", "--report", d + "/there"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[3]);
    const RunResult r = run_program(txbtest_path(), args, "\n");
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("are the same file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(args[2]), std::string::npos) << r.err;
    struct stat st;
    EXPECT_NE(stat((d + "/f").c_str(), &st), 0);
  }
  // An output on the file standard output goes to.
  ChildSetup setup;
  setup.stdout_fd = open(dir.path("there").c_str(), O_WRONLY | O_CLOEXEC);
  RunResult r = run_child(txbtest_path(), {"--trace", dir.path("hard")}, setup);
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("--trace '" + dir.path("hard") + "' and standard output"), std::string::npos) << r.err;
  r = run_child(txbtest_path(), {"--report", dir.path("soft")}, setup);
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("--report - writes the report there"), std::string::npos) << r.err;
  close(setup.stdout_fd);
  // Devices take several writers: /dev/null for everything is a run.
  r = run_program(txbtest_path(), {"--trace", "/dev/null", "--speaker", "/dev/null", "--report", "/dev/null"}, "\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Cases that once misled: each a setup in a fresh directory ("@" stands for it), a
// command line, the status, and what must hold afterwards.
struct Misleading {
  const char* what;
  const char* setup;  // a shell command run in the directory first
  std::vector<std::string> args;
  std::string argv0;  // the program's name as started ("": its path)
  int status;
  std::function<void(const TempDir&, const RunResult&)> check;
};

const std::string long_name(255, 'r');  // the longest name a Linux file system takes

const Misleading misleading[] = {
    {"a dangling link and the file it names are one file", "ln -s A B",
     {"--trace", "@/A", "--speaker", "@/B"}, "", 64,
     [](const TempDir& d, const RunResult& r) {
       EXPECT_NE(r.err.find("are the same file"), std::string::npos) << r.err;
       struct stat st;
       EXPECT_NE(stat(d.path("A").c_str(), &st), 0);  // nothing made
     }},
    {"an output through a dangling link creates the file it names", "ln -s A B",
     {"--trace", "@/B"}, "", 0,
     [](const TempDir& d, const RunResult&) {
       struct stat st;
       ASSERT_EQ(lstat(d.path("B").c_str(), &st), 0);
       EXPECT_TRUE(S_ISLNK(st.st_mode));
       EXPECT_TRUE(read_file(d.path("A")) == reference().trace);  // (too long to show)
     }},
    {"a report name of 255 bytes", "", {"--report", "@/" + long_name}, "", 0,
     [](const TempDir& d, const RunResult&) {
       EXPECT_EQ(report_in(d.path(long_name))["outcome"], "passed");
       EXPECT_EQ(entries_of(d.path()), std::vector<std::string>{long_name});
     }},
    {"a newline in a word is shown escaped, on one line", "", {"--card", "txb2\nfoo"}, "", 64,
     [](const TempDir&, const RunResult& r) {
       EXPECT_EQ(lines_of(r.err), 1u) << r.err;
       EXPECT_NE(r.err.find("'txb2\\nfoo'"), std::string::npos) << r.err;
     }},
    {"a program name that is not UTF-8 gives valid JSON", "", {"--report", "@/r"},
     "\xFF\xFE-txb\n", 0,
     [](const TempDir& d, const RunResult& r) {
       EXPECT_EQ(lines_of(r.err), 0u) << r.err;
       EXPECT_EQ(report_in(d.path("r"))["program"], "\uFFFD\uFFFD-txb\n");
     }},
    {"a report's set-ID and sticky bits are not copied", "touch r s && chmod 6755 r && chmod 1640 s",
     {"--report", "@/r"}, "", 0,
     [](const TempDir& d, const RunResult&) {
       struct stat st;
       ASSERT_EQ(stat(d.path("r").c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0755u);
       EXPECT_EQ(run_program(txbtest_path(), {"--report", d.path("s")}, "\n").status, 0);
       ASSERT_EQ(stat(d.path("s").c_str(), &st), 0);
       EXPECT_EQ(st.st_mode & 07777, 0640u);
     }},
    {"the version comes from the program, not from a name with a newline", "",
     {"--report", "@/r"}, "txb\nfoo", 0,
     [](const TempDir& d, const RunResult&) {
       const json report = report_in(d.path("r"));
       EXPECT_EQ(report["version"], "2.10");
       EXPECT_EQ(report["program"], "txb\nfoo");
     }},
    {"a long name is cut before a two-byte character, never inside one", "",
     {"--report", "@/r"}, [] {
       std::string name;
       for (int i = 0; i < 40; ++i) name += "\u00e9";  // 80 bytes
       return name;
     }(), 0,
     [](const TempDir& d, const RunResult&) {
       std::string kept;
       for (int i = 0; i < 31; ++i) kept += "\u00e9";  // 62 bytes: the 32nd would need 64
       EXPECT_EQ(report_in(d.path("r"))["program"], kept);
     }},
    {"a long name is cut before a four-byte character, never inside one", "",
     {"--report", "@/r"}, std::string(2, 'x') + [] {
       std::string name;
       for (int i = 0; i < 20; ++i) name += "\U0001F600";
       return name;
     }(), 0,
     [](const TempDir& d, const RunResult&) {
       std::string kept = "xx";
       for (int i = 0; i < 15; ++i) kept += "\U0001F600";  // 62 bytes
       EXPECT_EQ(report_in(d.path("r"))["program"], kept);
     }},
    // Standard output here is a pipe of the test's.
    {"--report /dev/stdout to a pipe is standard output, as - is", "",
     {"--report", "/dev/stdout"}, "", 0,
     [](const TempDir& d, const RunResult& r) {
       ASSERT_GT(r.out.size(), reference().screen.size());
       EXPECT_EQ(r.out.substr(0, reference().screen.size()), reference().screen);
       EXPECT_EQ(json::parse(r.out.substr(r.out.find("\n{") + 1))["outcome"], "passed");
       EXPECT_EQ(entries_of(d.path()), std::vector<std::string>{});
     }},
    {"--report /proc/self/fd/1 is standard output too", "", {"--report", "/proc/self/fd/1"}, "", 0,
     [](const TempDir&, const RunResult& r) {
       EXPECT_EQ(json::parse(r.out.substr(r.out.find("\n{") + 1))["outcome"], "passed");
     }},
    {"--trace /dev/stdout to a pipe would be mixed into the run's text", "",
     {"--trace", "/dev/stdout"}, "", 64,
     [](const TempDir&, const RunResult& r) {
       EXPECT_EQ(r.out, "");
       EXPECT_NE(r.err.find("--trace '/dev/stdout' and standard output are the same file (it "
                            "carries the run's text)"), std::string::npos) << r.err;
     }},
    {"--report /dev/stderr is written directly to standard error", "",
     {"--report", "/dev/stderr"}, "", 0,
     [](const TempDir& d, const RunResult& r) {
       EXPECT_EQ(r.out, reference().screen);
       EXPECT_EQ(json::parse(r.err)["outcome"], "passed");
       EXPECT_EQ(entries_of(d.path()), std::vector<std::string>{});
     }},
    {"--trace /dev/stderr is written directly to standard error", "", {"--trace", "/dev/stderr"},
     "", 0,
     [](const TempDir&, const RunResult& r) { EXPECT_TRUE(r.err == reference().trace); }},
    {"a descriptor open for reading only is refused at start", "", {"--report", "/dev/stdin"},
     "", 73,
     [](const TempDir&, const RunResult& r) {
       EXPECT_EQ(r.out, "");
       EXPECT_NE(r.err.find("descriptor 0 is not open for writing"), std::string::npos) << r.err;
     }},
    {"a descriptor that is not open is refused at start", "", {"--trace", "/proc/self/fd/9"},
     "", 73,
     [](const TempDir&, const RunResult& r) {
       EXPECT_EQ(r.out, "");
       EXPECT_NE(r.err.find("descriptor 9 is not open"), std::string::npos) << r.err;
     }},
};

// A descriptor named through the thread's own folder (/proc/self/task/TID/fd/N,
// /proc/thread-self/fd/N) is the descriptor, as /proc/self/fd/N is: standard output
// takes the report after the run's text, another descriptor is written directly.
TEST(OutputStart, AThreadsDescriptorFolderNamesTheSameDescriptors) {
  for (const char* folder : {"/proc/self/task/$$/fd", "/proc/thread-self/fd"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    const std::string shell = std::string("exec \"$0\" --report ") + folder + "/1 --trace " + folder + "/6 6>\"$1\"";
    const RunResult r = run_program("/bin/sh", {"-c", shell, txbtest_path(), dir.path("t")}, "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.out.size(), reference().screen.size());
    EXPECT_EQ(r.out.substr(0, reference().screen.size()), reference().screen);
    EXPECT_EQ(json::parse(r.out.substr(r.out.find("\n{") + 1))["outcome"], "passed");
    EXPECT_TRUE(read_file(dir.path("t")) == reference().trace);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"t"});
  }
}

// Descriptors the shell opened for the run (5>>r 6>t): each output written straight to
// its descriptor, at its offset (5 appends after what r held), by any of its names (a
// link to one included); no temporary file and no rename beside them.
TEST(OutputStart, AnotherOpenDescriptorIsWrittenDirectly) {
  for (const char* trace : {"/dev/fd/6", "/proc/self/fd/6", "link"}) {
    SCOPED_TRACE(trace);
    TempDir dir;
    ASSERT_EQ(symlink("/proc/self/fd/6", dir.path("link").c_str()), 0);
    const RunResult r = run_program(
        "/bin/sh",
        {"-c", "cd \"$1\" && printf 'kept\\n' > r && exec \"$0\" --report /proc/self/fd/5 "
               "--trace \"$2\" 5>>r 6>t",
         txbtest_path(), dir.path(), trace},
        "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string report = read_file(dir.path("r"));
    ASSERT_EQ(report.rfind("kept\n", 0), 0u) << report;
    EXPECT_EQ(json::parse(report.substr(5))["outcome"], "passed");
    EXPECT_TRUE(read_file(dir.path("t")) == reference().trace);
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"link", "r", "t"}));
  }
}

// A report onto another user's file in a sticky directory (as in /tmp): the rename at
// exit could not replace it, so the start refuses it (73), leaving it as it was; the
// user's own file there, or a new name, is a run. Needs root, to give the file away.
TEST(OutputStart, AnotherUsersFileInAStickyDirectoryIsRefusedAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const std::string sticky = dir.path("sticky");
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(std::system(("mkdir -m 1777 " + sticky + " && printf theirs > " + sticky +
                         "/theirs && chmod 666 " + sticky + "/theirs && chown 1234:1234 " +
                         sticky + "/theirs && touch " + sticky + "/own && chown 65534 " +
                         sticky + "/own").c_str()), 0);
  const struct {
    const char* name;
    int status;
  } cases[] = {{"theirs", 73}, {"own", 0}, {"new", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run_program("/usr/bin/setpriv",
                                    {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     txbtest_path(), "--report", sticky + "/" + c.name},
                                    "\n");
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the user cannot run " << txbtest_path();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 73) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(lines_of(r.err), 1u) << r.err;
      EXPECT_NE(r.err.find("another user's file in a sticky directory"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(report_in(sticky + "/" + c.name)["outcome"], "passed");
    }
  }
  EXPECT_EQ(read_file(sticky + "/theirs"), "theirs");
  EXPECT_EQ(entries_of(sticky), (std::vector<std::string>{"new", "own", "theirs"}));

  // A sticky folder the user owns: another user's file in it is the user's to replace.
  const std::string mine = dir.path("mine");
  ASSERT_EQ(std::system(("mkdir -m 1777 " + mine + " && chown 65534:65534 " + mine + " && printf theirs > " + mine +
                         "/theirs && chown 1234:1234 " + mine + "/theirs").c_str()), 0);
  const RunResult r = run_program("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", txbtest_path(),
                                   "--report", mine + "/theirs"},
                                  "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(report_in(mine + "/theirs")["outcome"], "passed");
  EXPECT_EQ(entries_of(mine), std::vector<std::string>{"theirs"});
}

TEST(OutputStart, CasesThatOnceMisled) {
  for (const Misleading& c : misleading) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (*c.setup) {
      ASSERT_EQ(std::system(("cd " + dir.path() + " && " + c.setup).c_str()), 0);
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? dir.path() + a.substr(1) : a);
    ChildSetup setup;
    setup.input = "\n";
    setup.argv0 = c.argv0;
    const RunResult r = run_child(txbtest_path(), args, setup);
    EXPECT_EQ(r.status, c.status) << r.err;
    c.check(dir, r);
  }
}

TEST(Break, InTheFirstMillisecondsIsABreak) {
  // As soon as the platform catches SIGINT it is starting; a break from then on must
  // end the run with status 1, its message and the tick given back, never kill it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    TempDir dir;
    ChildSetup setup;
    setup.input = "\n";
    setup.break_at_start = true;
    const RunResult r = run_child(txbtest_path(), {"--trace", dir.path("t"), "--report", dir.path("r")}, setup);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string end = "\n\nTest terminated by user.\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end);
    EXPECT_EQ(r.err, "");  // the tick was given back
    const std::string trace = read_file(dir.path("t"));
    EXPECT_EQ(trace.substr(trace.rfind(' ', trace.size() - 3)), " 1\n");
    EXPECT_EQ(report_in(dir.path("r"))["outcome"], "user break");
  }
}

TEST(Break, WhileThePlatformReadsTheCommandLineIsKeptForTheRun) {
  TempDir dir;
  RunResult r = run_child(break_probe_path(), {"--break-now", "--report", dir.path("r")}, {});
  EXPECT_EQ(r.status, 1);  // not a death by SIGINT (130)
  EXPECT_EQ(r.out, "break taken\n");  // its handler, registered after the start, took it
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(report_in(dir.path("r"))["outcome"], "user break");
  r = run_child(break_probe_path(), {"--break-now", "--help"}, {});
  EXPECT_EQ(r.status, 1);  // no run and no handler: the default, status 1
  EXPECT_EQ(r.out, "");
  r = run_child(break_probe_path(), {}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "running\n");
}

TEST(Break, WhileTheCommandLineIsReadNeverKills) {
  // --help is all command line: a break that came during it ends there with status 1,
  // one that comes after it finds the help done.
  ChildSetup setup;
  setup.break_at_start = true;
  const RunResult r = run_child(txbtest_path(), {"--help"}, setup);
  EXPECT_TRUE(r.status == 1 || r.status == 0) << r.status;  // the break, or help already done
  EXPECT_NE(r.status, 128 + SIGINT);
}

TEST(Values, AnOverLongCardIsRefusedNotCutAndRun) {
  const std::string zeros(117, '0');
  RunResult r = run_program(txbtest_path(), {"--card", "txb2,period=" + zeros + "238GARBAGE"}, "\n");
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("(a positive number of microseconds)"), std::string::npos) << r.err;
  r = run_program(txbtest_path(), {"--card", "txb2,period=" + std::string(300, '0') + "238"}, "\n");
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("too long (315 bytes; at most 256)"), std::string::npos) << r.err;
  EXPECT_EQ(lines_of(r.err), 1u);
}

TEST(HelpAndVersion, ShortFormsAndAFailedWriteIsSaid) {
  for (const char* word : {"-h", "-V"}) {
    SCOPED_TRACE(word);
    RunResult r = run_program(txbtest_path(), {word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, run_program(txbtest_path(), {word[1] == 'h' ? "--help" : "--version"}).out);
    ChildSetup setup;
    setup.stdout_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    r = run_child(txbtest_path(), {word}, setup);
    close(setup.stdout_fd);
    EXPECT_EQ(r.status, 74);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
  const RunResult r = run_program(txbtest_path(), {"--version"});
  EXPECT_EQ(lines_of(r.out), 2u);
}

// A terminal for the program's standard output (and, when asked, its input), its
// screen read back after the run.
struct Terminal {
  int master = -1, slave = -1;
  Terminal() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // the screen shows only the program's text
    tcsetattr(slave, TCSANOW, &t);
  }
  ~Terminal() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  std::string screen() {
    close(slave);
    slave = -1;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
};

TEST(Terminal, TheShellsPromptGetsALineOfItsOwn) {
  const struct {
    const char* spec;
    bool typed;        // ENTER typed on the terminal (else the input ends)
    const char* end;   // how the screen ends
  } cases[] = {
      {"txb2", false, "continue...\r\n"},
      {"none", false, "not functional.\r\n"},
      {"txb2", true, "continue..."},  // the echo of ENTER ended the line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + (c.typed ? " typed" : ""));
    Terminal term;
    ASSERT_GE(term.slave, 0);
    ChildSetup setup;
    setup.stdout_fd = term.slave;
    if (c.typed) {
      setup.stdin_fd = term.slave;
      ASSERT_EQ(write(term.master, "\n", 1), 1);  // typed ahead
    }
    const RunResult r = run_child(txbtest_path(), {"--card", c.spec}, setup);
    EXPECT_EQ(r.status, c.typed || std::string(c.spec) == "txb2" ? 0 : 5);
    const std::string screen = term.screen();
    const std::string end = c.end;
    ASSERT_GE(screen.size(), end.size());
    EXPECT_EQ(screen.substr(screen.size() - end.size()), end);  // one newline, or none
  }
}

std::atomic<int> interruptions{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void count_interruption(int) { ++interruptions; }

// Whether thread `tid` of this process waits inside write(2).
bool waits_in_write(pid_t tid) {
  const std::string call = read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return call.rfind(std::to_string(SYS_write) + " ", 0) == 0;
}

// A write that a signal interrupts before it wrote anything (EINTR, as the break
// signals do, which are caught without SA_RESTART) is tried again: the data arrives
// whole and the output has not failed.
TEST(OutputWrite, AWriteThatASignalInterruptsIsTriedAgain) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A full pipe: the write must wait for its reader.
  ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  std::size_t filled = 0;
  const std::string block(4096, '.');
  for (ssize_t n; (n = ::write(pipe_fds[1], block.data(), block.size())) > 0;)
    filled += static_cast<std::size_t>(n);
  ::fcntl(pipe_fds[1], F_SETFL, 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = count_interruption;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the waiting write returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  interruptions = 0;

  static OutputFile file;
  file.what = "trace file";
  file.path = "trace";
  file.fd = pipe_fds[1];
  file.error = 0;
  file.break_pending = nullptr;
  const std::string data(1000, 'x');
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    written = output_write(&file, data.data(), data.size());
  });
  while (writer_tid == 0 || !waits_in_write(writer_tid)) sched_yield();
  pthread_kill(writer.native_handle(), SIGUSR1);
  while (interruptions == 0) sched_yield();
  // What filled the pipe, then the writer done, then whatever it wrote.
  std::string got;
  char buffer[4096];
  while (got.size() < filled) {
    const ssize_t n = ::read(pipe_fds[0], buffer, std::min(sizeof buffer, filled - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  sigaction(SIGUSR1, &old, nullptr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(interruptions, 1);
  EXPECT_TRUE(written);
  EXPECT_FALSE(output_failed(&file));
  ASSERT_EQ(got.size(), filled + data.size());
  EXPECT_EQ(got.substr(filled), data);
}

}  // namespace
