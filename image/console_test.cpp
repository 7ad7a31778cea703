// The bench image's console as a unit: txbconsole in its test mode on a pseudo-terminal
// (the test holds the master side: it reads the screen and types the keys), with a
// stand-in for txbtest (console_standin) and a folder standing for the stick's TXBTEST/.
// The test mode keeps the console's files in a work folder, does not wait in the count
// before a power off, and ends with the status that asks for the power (10 off, 11
// reboot) instead of asking the kernel. Each test waits for the console's output (with a
// generous deadline that only a failure reaches), never for a time.
//
// Tests of a small or full stick mount a small tmpfs as the stick, inside a mount
// namespace of the console's own (root only; skipped otherwise): nothing outside it
// sees the mount, and it goes with the console.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr int deadline_ms = 60000;  // only a failing test waits this long
const char* const menu_line = "R run again   S several runs";
const char* const first_menu_line = "R run   S several runs";  // before any run

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// How the console is started.
struct Start {
  std::string mode = "pass";   // the stand-in's TXB_STANDIN
  std::string cfg = {};        // TXBTEST.CFG's text; none when empty
  std::string cmdline = {};    // the kernel's command line
  bool read_only = false;      // --read-only
  const char* not_saved = nullptr;  // --not-saved REASON in place of --results
  long long stick_kb = 0;      // a tmpfs of that size as the stick (root only)
  bool fill_stick = false;     // and filled up before the console starts
  unsigned short cols = 80, rows = 25;  // the screen's size
  const char* medium = nullptr;  // --medium WORD
  bool syscalls = false;       // under console_syscalls, its log in work/syscalls.log
  std::vector<std::string> fail = {};  // and its --fail CALL SUFFIX N ERRNO
};

class Console : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Processes the console leaves behind when it is killed come to this one.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    char name[] = "/tmp/txbconsole-test.XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    work = name;
    stick = work + "/stick";
    folder = stick + "/TXBTEST";
    run_dir = work + "/run";
    ASSERT_EQ(mkdir(stick.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
  }

  void TearDown() override {
    if (pid > 0) kill_all();
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    const std::string rm = "rm -rf '" + work + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }

  // Starts txbconsole on a new pseudo-terminal.
  void start(const Start& s) {
    if (s.stick_kb > 0 && geteuid() != 0) GTEST_SKIP() << "a tmpfs stick needs root";
    winsize size{};
    size.ws_row = s.rows;
    size.ws_col = s.cols;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    const std::string screen = ttyname(slave);
    std::ofstream(work + "/cmdline") << s.cmdline << "\n";
    std::vector<std::string> args = {TXBCONSOLE_PATH, "--screen", screen, "--serial", "/dev/null",
                                     "--txbtest", STANDIN_PATH, "--cmdline", work + "/cmdline",
                                     "--test-mode", run_dir};
    if (s.not_saved) {
      args.insert(args.end(), {"--not-saved", s.not_saved});
    } else {
      args.insert(args.end(), {"--results", folder});
      if (s.read_only) args.push_back("--read-only");
      if (s.medium) args.insert(args.end(), {"--medium", s.medium});
    }
    if (s.syscalls) {
      std::vector<std::string> tracer = {SYSCALLS_PATH, work + "/syscalls.log"};
      if (!s.fail.empty()) {
        tracer.push_back("--fail");
        tracer.insert(tracer.end(), s.fail.begin(), s.fail.end());
      }
      tracer.push_back("--");
      args.insert(args.begin(), tracer.begin(), tracer.end());
    }
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      if (s.stick_kb > 0) {
        const std::string opts = "size=" + std::to_string(s.stick_kb) + "k";
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", stick.c_str(), "tmpfs", 0, opts.c_str()) != 0 || mkdir(folder.c_str(), 0755) != 0) {
          std::perror("the tmpfs stick");
          _exit(120);
        }
        if (!s.cfg.empty()) std::ofstream(folder + "/TXBTEST.CFG", std::ios::binary) << s.cfg;
        if (s.fill_stick) {
          const int fd = open((stick + "/FILLER.BIN").c_str(), O_WRONLY | O_CREAT, 0644);
          static char block[4096];
          while (fd >= 0 && write(fd, block, sizeof block) > 0) {
          }
          while (fd >= 0 && write(fd, block, 1) > 0) {
          }
          if (fd >= 0) close(fd);
        }
      }
      if (s.stick_kb == 0 && !s.cfg.empty()) std::ofstream(folder + "/TXBTEST.CFG", std::ios::binary) << s.cfg;
      setenv("TXB_STANDIN", s.mode.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  // Reads the screen until `text` appears after what earlier waits found; false at the
  // deadline or when the console ended first. The console breaks its lines at spaces to
  // the screen's width: a line break and the indent after it count as one space.
  bool wait_for(const std::string& text, long long within_ms = deadline_ms) {
    const long long end = now_ms() + within_ms;
    for (;;) {
      for (; flattened < out.size(); ++flattened) {
        const char c = out[flattened];
        if (c == '\r') continue;
        if (c == ' ' && after_break) continue;
        after_break = c == '\n';
        flat += after_break ? ' ' : c;
      }
      const std::size_t at = flat.find(text, seen);
      if (at != std::string::npos) {
        seen = at + text.size();
        return true;
      }
      const long long left = end - now_ms();
      if (left <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  void key(const std::string& keys) {
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits for the console to end, reading its screen meanwhile; its exit status, or -1
  // when it had not ended by the deadline (it is then killed).
  int finish() {
    const long long end = now_ms() + deadline_ms;
    // The console's end as a descriptor to wait on beside the screen (Linux 5.3 on; else
    // the screen is read in short rounds between looks).
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      const long long left = end - now_ms();
      if (left <= 0) {
        if (ended >= 0) close(ended);
        kill_all();
        return -1;
      }
      pollfd p[2] = {{master, POLLIN, 0}, {ended, POLLIN, 0}};
      if (poll(p, ended >= 0 ? 2 : 1, ended >= 0 ? static_cast<int>(left) : 50) > 0 && (p[0].revents & POLLIN)) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (ended >= 0) close(ended);
    // What it wrote last.
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0 && (p.revents & POLLIN);) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    pid = 0;
    reap_all();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The console's processes, the console's own and those it left (which came to this one).
  void kill_all() {
    if (pid > 0) kill(pid, SIGKILL);
    pid = 0;
    reap_all();
  }
  void reap_all() {
    for (int round = 0; round < 100; ++round) {
      bool any = false;
      if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
          const std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
          const std::size_t close_paren = stat.rfind(')');
          if (close_paren == std::string::npos) continue;
          int ppid = 0;
          char state = 0;
          if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) continue;
          if (ppid != getpid()) continue;
          any = true;
          kill(std::atoi(e->d_name), SIGKILL);
        }
        closedir(d);
      }
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (!any) return;
    }
  }

  // Only the screen's text so far, for failure messages.
  std::string screen() const { return "\n--- the screen ---\n" + out + "\n---"; }

  bool on_stick(const std::string& name) const { return access((folder + "/" + name).c_str(), F_OK) == 0; }
  // The stick as the console sees it (a tmpfs stick is in its own mount namespace).
  std::string seen_folder() const { return "/proc/" + std::to_string(pid) + "/root" + folder; }

  std::string work, stick, folder, run_dir;
  pid_t pid = 0;
  int master = -1, slave = -1;
  // The screen since it was last cleared, one element a line (the last: the line the
  // cursor is on), escape sequences left out.
  std::vector<std::string> screen_now() const {
    const std::size_t clear = out.rfind("\033[H\033[2J");
    const std::string shown = out.substr(clear == std::string::npos ? 0 : clear + 7);
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const char c = shown[i];
      if (c == '\033') {
        // ESC [ parameters, then the final byte.
        if (i + 1 < shown.size() && shown[i + 1] == '[') ++i;
        while (i + 1 < shown.size() && shown[i + 1] >= 0x30 && shown[i + 1] <= 0x3F) ++i;
        ++i;
      } else if (c == '\n') {
        lines.emplace_back();
      } else if (c == '\r') {
        // A line end's, or the line written again from its start.
        if (i + 1 < shown.size() && shown[i + 1] != '\n') lines.back().clear();
      } else {
        lines.back() += c;
      }
    }
    return lines;
  }

  // The screen fits `cols` x `rows`: no more lines than it has (it has no scroll-back)
  // and none wider (but the stand-in's own lines, which only the tests see).
  void expect_screen_fits(std::size_t cols, std::size_t rows) const {
    const std::vector<std::string> lines = screen_now();
    EXPECT_LE(lines.size(), rows) << screen();
    for (const std::string& l : lines) {
      if (l.compare(0, 8, "STANDIN ") != 0) {
        EXPECT_LE(l.size(), cols) << "[" << l << "]" << screen();
      }
    }
  }

  // The screen's width and height for the console, as a terminal window changes size.
  void resize(unsigned short cols, unsigned short rows) {
    winsize size{};
    size.ws_col = cols;
    size.ws_row = rows;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  }

  std::string out, flat;
  std::size_t seen = 0, flattened = 0;
  bool after_break = false;
};

TEST_F(Console, RunsTheSeriesSavesEachReportAndPowersOffAsAsked) {
  start({.mode = "pass", .cfg = "runs=2\r\nthen=poweroff\r\n"});
  ASSERT_TRUE(wait_for("Run 1 of 2: all tests passed.")) << screen();
  ASSERT_TRUE(wait_for("Report saved on the stick: TXBTEST/RUN00001.JSON")) << screen();
  ASSERT_TRUE(wait_for("Run 2 of 2: all tests passed.")) << screen();
  ASSERT_TRUE(wait_for("2 runs: 2 passed, 0 with failed tests, 0 without a working card; reports RUN00001.JSON to RUN00002.JSON.")) << screen();
  ASSERT_TRUE(wait_for("Powering off")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
  EXPECT_TRUE(on_stick("RUN00001.JSON"));
  EXPECT_TRUE(on_stick("RUN00002.JSON"));
  // The stand-in was run as txbtest is: on the host bus, its report in the work folder.
  EXPECT_NE(out.find("STANDIN ARGS: --bus host --report " + run_dir + "/txbtest-report.json"), std::string::npos);
}

TEST_F(Console, TheMenusKeysRebootAndPowerOff) {
  start({.mode = "nocard"});
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("b");
  ASSERT_TRUE(wait_for("Rebooting.")) << screen();
  EXPECT_EQ(finish(), 11) << screen();
}

// A run that wrote no report tested nothing: it says why, it counts as not tested, the
// series stops there and then= does not power the PC off.
struct NoReport {
  const char* mode;
  const char* reason;
  bool secure_boot;  // the work folder's Secure Boot variable says on
  const char* also;  // a further line, or nullptr
};

class RunWithoutReport : public Console, public testing::WithParamInterface<NoReport> {};

TEST_P(RunWithoutReport, IsNotTestedStopsTheSeriesAndNeverPowersOff) {
  const NoReport& c = GetParam();
  if (c.secure_boot) {
    std::ofstream(run_dir + "/SecureBoot", std::ios::binary) << std::string("\x06\0\0\0\x01", 5);
  }
  start({.mode = c.mode, .cfg = "runs=3\nthen=poweroff\n"});
  ASSERT_TRUE(wait_for(std::string("Run 1 of 3: not tested: ") + c.reason + ".")) << screen();
  if (c.also) {
    ASSERT_TRUE(wait_for(c.also)) << screen();
  }
  ASSERT_TRUE(wait_for("The runs stop here.")) << screen();
  ASSERT_TRUE(wait_for("1 runs: 0 passed, 0 with failed tests, 0 without a working card, 1 not tested.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  EXPECT_EQ(out.find("Run 2 of 3"), std::string::npos) << screen();
  EXPECT_EQ(out.find("Powering off"), std::string::npos) << screen();
  EXPECT_EQ(out.find("Report saved"), std::string::npos) << screen();
  key("l");  // no report to show
  ASSERT_TRUE(wait_for("No report of a run yet.")) << screen();
  // Keys typed before the menu is back are dropped with the menu's flush.
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
  EXPECT_FALSE(on_stick("RUN00001.JSON"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RunWithoutReport,
    testing::Values(
        NoReport{"help", "txbtest ran no test (status 0 without a report: it printed its help or its version)", false, nullptr},
        NoReport{"version", "txbtest ran no test (status 0 without a report: it printed its help or its version)", false, nullptr},
        NoReport{"refuse", "txbtest refused its options (status 64)", false, nullptr},
        NoReport{"noports", "no access to the I/O ports on this PC (status 69)", false,
                 "This PC's kernel refuses access to the I/O ports"},
        NoReport{"noports", "no access to the I/O ports on this PC (status 69)", true, "Secure Boot is on"},
        NoReport{"badreport", "its report cannot be read", false, nullptr}),
    [](const testing::TestParamInfo<NoReport>& info) {
      return std::to_string(info.index) + "_" + info.param.mode + (info.param.secure_boot ? "_secure_boot" : "");
    });

// Ctrl-Z on the terminal: the run goes on and ends, whether txbtest kept the stop
// signals ignored as it was started or took them back to their defaults.
class CtrlZ : public Console, public testing::WithParamInterface<const char*> {};

TEST_P(CtrlZ, NeverStopsARun) {
  start({.mode = GetParam()});
  ASSERT_TRUE(wait_for("STANDIN WAITING")) << screen();
  key("\x1a");
  key("\r");
  ASSERT_TRUE(wait_for("STANDIN GOT A LINE")) << screen();
  ASSERT_TRUE(wait_for("Result: all tests passed.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

INSTANTIATE_TEST_SUITE_P(Dispositions, CtrlZ, testing::Values("wait", "wait-default"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "wait" ? "ignored" : "default";
                         });

// Settings the console refuses before any run: one line each, no run, the menu.
using namespace std::literals;

struct Refusal {
  std::string cfg;
  const char* cmdline;
  const char* line;
  const char* not_saved = nullptr;  // booted where reports are not saved
  bool read_only = false;
  const char* prepare = nullptr;    // what TXBTEST/ holds besides: "link", "fifo", "device", "dir"
};

class Refused : public Console, public testing::WithParamInterface<Refusal> {};

TEST_P(Refused, StartsNoRun) {
  const Refusal& c = GetParam();
  const std::string prepare = c.prepare ? c.prepare : "";
  const std::string t = folder + "/T.TXT";
  if (prepare == "link") {
    ASSERT_EQ(symlink("/dev/null", t.c_str()), 0);
  } else if (prepare == "fifo") {
    ASSERT_EQ(mkfifo(t.c_str(), 0644), 0);
  } else if (prepare == "dir") {
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
  }
  if (prepare == "device" && mknod(t.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod needs root";
  }
  start({.mode = "pass", .cfg = c.cfg, .cmdline = c.cmdline ? c.cmdline : "", .read_only = c.read_only,
         .not_saved = c.not_saved});
  ASSERT_TRUE(wait_for(c.line)) << screen();
  ASSERT_TRUE(wait_for("No run was started because of the line(s) above.")) << screen();
  ASSERT_TRUE(wait_for(first_menu_line)) << screen();
  EXPECT_EQ(out.find("STANDIN ARGS"), std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
  // The refused file is as it was.
  struct stat st {};
  if (!prepare.empty()) {
    ASSERT_EQ(lstat(t.c_str(), &st), 0);
    if (prepare == "link") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else if (prepare == "fifo") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Refused,
    testing::Values(
        Refusal{"options=--trace /dev/sda\n", nullptr,
                "TXBTEST.CFG line 1: options=--trace /dev/sda: --trace '/dev/sda': a trace is a plain file name"},
        Refusal{"runs=2\noptions=--trace=../../x\n", nullptr, "TXBTEST.CFG line 2: options=--trace=../../x: "},
        Refusal{"options=--help\n", nullptr, "'--help' is not an option the image takes"},
        Refusal{"options=--version\n", nullptr, "'--version' is not an option the image takes"},
        Refusal{"options=--report /dev/sda\n", nullptr, "'--report' is not an option the image takes"},
        Refusal{"options=--ignore-claims\n", nullptr, "--ignore-claims is taken only from the kernel's command line"},
        Refusal{"", "quiet txbtest.options=--trace=/dev/port", "kernel command line: txbtest.options=--trace=/dev/port"},
        Refusal{"\xFF\xFEr\0u\0n\0s\0=\0\x31\0"s, nullptr, "TXBTEST.CFG: the file is UTF-16 text"},
        Refusal{"options=--trace T.TXT\n", nullptr,
                "TXBTEST.CFG line 1: --trace T.TXT: TXBTEST/T.TXT cannot be the trace: it is a link",
                nullptr, false, "link"},
        Refusal{"options=--trace T.TXT\n", nullptr, "TXBTEST/T.TXT cannot be the trace: it is a FIFO", nullptr,
                false, "fifo"},
        Refusal{"options=--trace T.TXT\n", nullptr, "TXBTEST/T.TXT cannot be the trace: it is a folder", nullptr,
                false, "dir"},
        Refusal{"options=--trace T.TXT\n", nullptr, "TXBTEST/T.TXT cannot be the trace: it is a device", nullptr,
                false, "device"},
        Refusal{"options=--trace T.TXT\n", nullptr,
                "--trace T.TXT: a trace is written only where the reports are saved, and here they are not (the stick is write-protected)",
                nullptr, true},
        Refusal{"", "txbtest.options=--trace=T.TXT",
                "kernel command line: --trace T.TXT: a trace is written only where the reports are saved, and here they are not (booted from a CD or over the network)",
                "booted from a CD or over the network"}),
    [](const testing::TestParamInfo<Refusal>& info) {
      std::string name = std::to_string(info.index) + "_";
      for (char c : info.param.cfg.empty() ? std::string(info.param.cmdline) : info.param.cfg) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      if (info.param.prepare) name += std::string("_") + info.param.prepare;
      return name;
    });

TEST_F(Console, ATraceIsTheFileTheConsoleOpenedInTheFolder) {
  start({.mode = "trace:3000", .cfg = "options=--trace TRACE.TXT --passes 2\n"});
  ASSERT_TRUE(wait_for("STANDIN ARGS: --bus host --report " + run_dir + "/txbtest-report.json --passes 2 --trace /proc/self/fd/3")) << screen();
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  EXPECT_EQ(read_text(folder + "/TRACE.TXT"), std::string(3000, 'x'));
  // R: the next run empties it first.
  std::ofstream(folder + "/TRACE.TXT") << std::string(10000, 'y');
  key("r");
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  EXPECT_EQ(read_text(folder + "/TRACE.TXT"), std::string(3000, 'x'));
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, ReportsAreNumberedOnFromTheHighestOnTheStick) {
  std::ofstream(folder + "/RUN00007.JSON") << "{}";
  std::ofstream(folder + "/run00003.json") << "{}";
  std::ofstream(folder + "/RUN00099.TMP") << "{}";
  start({.mode = "failed", .cfg = "runs=2\nthen=reboot\n"});
  ASSERT_TRUE(wait_for("Run 1 of 2: 2 tests failed.")) << screen();
  ASSERT_TRUE(wait_for("Report saved on the stick: TXBTEST/RUN00008.JSON")) << screen();
  ASSERT_TRUE(wait_for("Run 2 of 2: 2 tests failed.")) << screen();
  ASSERT_TRUE(wait_for("Report saved on the stick: TXBTEST/RUN00009.JSON")) << screen();
  ASSERT_TRUE(wait_for("2 runs: 0 passed, 2 with failed tests, 0 without a working card; reports RUN00008.JSON to RUN00009.JSON.")) << screen();
  ASSERT_TRUE(wait_for("Rebooting")) << screen();
  EXPECT_EQ(finish(), 11) << screen();
  EXPECT_NE(read_text(folder + "/RUN00009.JSON").find("\"outcome\": \"failed\""), std::string::npos);
}

// The kernel's command line over the file: its key replaces the file's refused one, and
// a txbtest. word that is no key is shown and stops nothing.
TEST_F(Console, TheCommandLinesKeyReplacesTheFilesErrorAndAnUnknownWordIsIgnored) {
  start({.mode = "pass", .cfg = "runs=1\noptions=--help\n", .cmdline = "quiet TXBTEST.Options=--no-realtime txbtest.colour=red\n"});
  ASSERT_TRUE(wait_for("kernel command line: txbtest.colour=red is ignored: not a key")) << screen();
  ASSERT_TRUE(wait_for("STANDIN ARGS: --bus host --report " + run_dir + "/txbtest-report.json --no-realtime STANDIN SIZE:"))
      << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  EXPECT_EQ(out.find("--help"), std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, BadSettingsAreShownLineByLineAndNoRunStarts) {
  start({.mode = "pass", .cfg = "runs=2\nthen=halt\ncolour=red\n", .cmdline = "quiet txbtest.runs=0\n"});
  ASSERT_TRUE(wait_for("TXBTEST.CFG line 2: then=halt: then takes menu, poweroff or reboot")) << screen();
  ASSERT_TRUE(wait_for("TXBTEST.CFG line 3: unknown key 'colour'")) << screen();
  ASSERT_TRUE(wait_for("kernel command line: txbtest.runs=0: runs takes a number of runs from 1 to 999")) << screen();
  ASSERT_TRUE(wait_for("No run was started because of the line(s) above.")) << screen();
  ASSERT_TRUE(wait_for(first_menu_line)) << screen();
  EXPECT_EQ(out.find("STANDIN ARGS"), std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, AWriteProtectedStickSaysSoAndShowsTheResult) {
  start({.mode = "nocard", .cfg = "runs=1\nthen=poweroff\n", .read_only = true});
  ASSERT_TRUE(wait_for("Run 1 of 1: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Report not saved: the stick is write-protected; L shows it.")) << screen();
  ASSERT_TRUE(wait_for("Powering off")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
  EXPECT_FALSE(on_stick("RUN00001.JSON"));
}

TEST_F(Console, AFileInTheWayOfTheFolderIsNamed) {
  // /init's reason, as it hands it over.
  start({.mode = "nocard", .cfg = "", .not_saved = "a file named TXBTEST is in the way of the stick's folder TXBTEST"});
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Report not saved (a file named TXBTEST is in the way")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();  // a key typed before the menu is dropped
  // On a busy machine the key has been seen to come in as the menu cleared what was
  // typed ahead: it is typed again until the console answers it, as a technician would.
  bool answered = false;
  for (int tries = 0; tries < 5 && !answered; ++tries) {
    key("p");
    answered = wait_for("Powering off", 5000);
  }
  EXPECT_TRUE(answered) << screen();
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, AFullStickIsSaidBeforeTheRunsAndAfterEach) {
  start({.mode = "nocard", .cfg = "runs=1\nthen=poweroff\n", .stick_kb = 64, .fill_stick = true});
  ASSERT_TRUE(wait_for("room for the reports of 0 of these 1 run(s)")) << screen();
  ASSERT_TRUE(wait_for("Run 1 of 1: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Report not saved on the stick: No space left on device")) << screen();
  ASSERT_TRUE(wait_for("Powering off")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, ATraceStopsBeforeTheRoomOfTheReports) {
  // 4 MB of stick, a trace that would take 8 MB, three runs: each run's trace stops where
  // the reports still to come keep their room, and every report is saved.
  start({.mode = "trace:8000000", .cfg = "runs=3\noptions=--trace TRACE.TXT\n", .stick_kb = 4096});
  for (int i = 1; i <= 3; ++i) {
    const std::string run = "Run " + std::to_string(i) + " of 3: ";
    ASSERT_TRUE(wait_for(run + "no working card found; an output failed during the run (status 74, the run's own status 5).")) << screen();
    ASSERT_TRUE(wait_for("The trace TXBTEST/TRACE.TXT was stopped at ")) << screen();
    ASSERT_TRUE(wait_for("Report saved on the stick: TXBTEST/RUN0000" + std::to_string(i) + ".JSON")) << screen();
  }
  ASSERT_TRUE(wait_for("3 runs: 0 passed, 0 with failed tests, 3 without a working card")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  struct stat st {};
  ASSERT_EQ(stat((seen_folder() + "/TRACE.TXT").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 2 * 1024 * 1024);
  EXPECT_LT(st.st_size, 4 * 1024 * 1024);
  for (const char* r : {"RUN00001.JSON", "RUN00002.JSON", "RUN00003.JSON"}) {
    EXPECT_EQ(access((seen_folder() + "/" + r).c_str(), F_OK), 0) << r;
  }
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, NoTraceWhereTheReportsLeaveNoRoom) {
  start({.mode = "trace:8000000", .cfg = "runs=2\nthen=poweroff\noptions=--trace TRACE.TXT\n", .stick_kb = 1024});
  ASSERT_TRUE(wait_for("No trace is written: the stick's ")) << screen();
  ASSERT_TRUE(wait_for("Run 1 of 2: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Run 2 of 2: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Powering off")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
  EXPECT_EQ(out.find("--trace"), std::string::npos) << screen();
  EXPECT_EQ(out.find("No trace is written", out.find("No trace is written") + 1), std::string::npos)
      << "said once a series" << screen();
}

// ---- what the technician reads: the explanation, the report's view, the screen's width ----

// A missing card: why, address by address, and what to do next, after the diagnostic's
// message and before the result, all on one 80x25 screen.
TEST_F(Console, AMissingCardIsExplainedWithANextStep) {
  start({.mode = "txbtest:none"});
  ASSERT_TRUE(wait_for("Txb card missing or not functional.")) << screen();
  ASSERT_TRUE(wait_for("Why no card was found:")) << screen();
  ASSERT_TRUE(wait_for("238 (also after the mode word), 298, 2B8, 2D8: nothing answers: every read gives FF "
                       "(no card there, or the card's address switches are set to another address).")) << screen();
  ASSERT_TRUE(wait_for("Next: seat the card firmly in its slot, check that its address switches select 238, 298, "
                       "2B8 or 2D8, or try another slot")) << screen();
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Report saved on the stick: TXBTEST/RUN00001.JSON")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  expect_screen_fits(80, 25);
  // The diagnostic's own lines are all still on the screen.
  const std::vector<std::string> lines = screen_now();
  std::size_t banner = 0;
  while (banner < lines.size() && lines[banner] != "Quorvane TXB card Timer Test version 2.10, 01/26/88") ++banner;
  ASSERT_LT(banner + 2, lines.size()) << screen();
  EXPECT_EQ(lines[banner + 1], "Initializing ") << screen();
  EXPECT_EQ(lines[banner + 2], "Txb card missing or not functional.") << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// In a series the same explanation is said once: the screen keeps the runs' results.
TEST_F(Console, ASeriesSaysTheSameWhyOnce) {
  start({.mode = "txbtest:none", .cfg = "runs=2\n"});
  ASSERT_TRUE(wait_for("Why no card was found:")) << screen();
  ASSERT_TRUE(wait_for("Run 1 of 2: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("Run 2 of 2: no working card found.")) << screen();
  ASSERT_TRUE(wait_for("2 runs: 0 passed, 0 with failed tests, 2 without a working card")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  // Once between the runs; once more after the tally, so that the series' last screen
  // ends with it and with where to read more.
  const std::size_t tally = out.find("2 runs: 0 passed");
  const std::size_t first = out.find("Why no card was found:");
  EXPECT_LT(first, tally) << screen();
  EXPECT_GT(out.find("Why no card was found:", first + 1), tally) << screen();
  const std::size_t again = out.find("Why no card was found:", tally);
  EXPECT_EQ(out.find("Why no card was found:", again + 1), std::string::npos) << screen();
  EXPECT_NE(out.find("Run 2 of 2:\r\n", tally), std::string::npos) << screen();
  EXPECT_NE(out.find("More: L shows the last run's report (TXBTEST/RUN00002.JSON on the stick).", again),
            std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// An unattended run whose tests failed: the series' end says why and where to read more,
// with the medium's word that the console was given.
TEST_F(Console, AnUnattendedFailedRunSaysWhyAndPointsToTheReport) {
  start({.mode = "txbtest:txb2,period=245", .cfg = "runs=1\n", .medium = "disk"});
  ASSERT_TRUE(wait_for("Run 1 of 1: 3 tests failed.")) << screen();
  ASSERT_TRUE(wait_for("Report saved on the disk: TXBTEST/RUN00001.JSON")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  const std::size_t saved = out.find("Report saved on the disk");
  EXPECT_NE(out.find("What the measurement says:", saved), std::string::npos) << screen();
  EXPECT_NE(out.find("Next: ", saved), std::string::npos) << screen();
  EXPECT_NE(out.find("More: L shows the last run's report (TXBTEST/RUN00001.JSON on the disk).", saved),
            std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// explain=no: no explanation, neither on the screen nor in the view; options=--explain
// asks for the console's explanation, not txbtest's.
TEST_F(Console, ExplainNoSaysNoWhy) {
  start({.mode = "txbtest:none", .cfg = "explain=no\n"});
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("l");
  ASSERT_TRUE(wait_for("The last run's report (TXBTEST/RUN00001.JSON), page 1 of 1:")) << screen();
  ASSERT_TRUE(wait_for("Card: none found")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  EXPECT_EQ(out.find("Why no card"), std::string::npos) << screen();
  EXPECT_EQ(out.find("Next: "), std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

TEST_F(Console, OptionsExplainIsNotHandedToTxbtest) {
  start({.mode = "txbtest:none", .cfg = "options=--explain --passes 1\n"});
  ASSERT_TRUE(wait_for("STANDIN ARGS: --bus host --report " + run_dir + "/txbtest-report.json --passes 1 STANDIN SIZE:"))
      << screen();
  ASSERT_TRUE(wait_for("Why no card was found:")) << screen();
  ASSERT_TRUE(wait_for("Result: no working card found.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  // Said once: by the console, not by txbtest too.
  EXPECT_EQ(out.find("Why no card was found:", out.find("Why no card was found:") + 1), std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// A failed run: the verdicts stay on the screen; why comes first in the report's view,
// page by page, each page within the screen.
TEST_F(Console, AFailedRunsWhyIsTheViewsFirstPage) {
  start({.mode = "txbtest:txb2,period=245"});
  ASSERT_TRUE(wait_for("*** 3 tests FAILED ***")) << screen();
  ASSERT_TRUE(wait_for("Press <ENTER> to continue...")) << screen();
  EXPECT_EQ(out.find("What the measurement says"), std::string::npos) << "not on the run's screen" << screen();
  key("\r");
  ASSERT_TRUE(wait_for("Result: 3 tests failed; L tells why.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("l");
  ASSERT_TRUE(wait_for("The last run's report (TXBTEST/RUN00001.JSON), page 1 of 4:")) << screen();
  ASSERT_TRUE(wait_for("Result: 3 tests failed (status 3).")) << screen();
  ASSERT_TRUE(wait_for("What the measurement says:")) << screen();
  ASSERT_TRUE(wait_for("a period of 245.2 us, +3.0% from the 238 us of a TXB-2 or TXB-3")) << screen();
  ASSERT_TRUE(wait_for("Next: run the test again (R)")) << screen();
  ASSERT_TRUE(wait_for("Page 1 of 4: a key for the next page, Q for the menu")) << screen();
  expect_screen_fits(80, 25);
  key(" ");
  ASSERT_TRUE(wait_for("page 2 of 4:")) << screen();
  ASSERT_TRUE(wait_for("1 Bin filling                       225  225 - 235   FAILS")) << screen();
  ASSERT_TRUE(wait_for("4 Multiple pass elapsed counts      673  684 - 696   FAILS")) << screen();
  ASSERT_TRUE(wait_for("Page 2 of 4")) << screen();
  expect_screen_fits(80, 25);
  key(" ");
  ASSERT_TRUE(wait_for("page 3 of 4:")) << screen();
  ASSERT_TRUE(wait_for("Bins of the one-tick window (# filled, . empty):")) << screen();
  ASSERT_TRUE(wait_for("Page 3 of 4")) << screen();
  expect_screen_fits(80, 25);
  key("q");  // back to the menu before the last page
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  EXPECT_EQ(out.find("page 4 of 4"), std::string::npos) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// The screen's size, as the console finds it at each step: txbtest's terminal has it, and
// the view's pages fit it (a UEFI frame buffer's 100x37 here, after the 80x25 it began with).
TEST_F(Console, TheTerminalAndTheViewFollowTheScreensSize) {
  start({.mode = "txbtest:txb2,period=245", .cfg = "runs=1\n"});
  ASSERT_TRUE(wait_for("STANDIN SIZE: 80x25")) << screen();
  ASSERT_TRUE(wait_for("Run 1 of 1: 3 tests failed.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  resize(100, 37);
  key("l");
  ASSERT_TRUE(wait_for("The last run's report (TXBTEST/RUN00001.JSON), page 1 of 3:")) << screen();
  ASSERT_TRUE(wait_for("Page 1 of 3")) << screen();
  expect_screen_fits(100, 37);
  // On 100x37 the explanation and the summary share the first page.
  {
    std::string page;
    for (const std::string& l : screen_now()) page += l + "\n";
    EXPECT_NE(page.find("What the measurement says:"), std::string::npos) << page;
    EXPECT_NE(page.find("4 Multiple pass elapsed counts"), std::string::npos) << page;
    EXPECT_LT(page.find("What the measurement says:"), page.find("Started: ")) << page;
  }
  key(" ");
  ASSERT_TRUE(wait_for("page 2 of 3:")) << screen();
  ASSERT_TRUE(wait_for("Page 2 of 3")) << screen();
  expect_screen_fits(100, 37);
  key(" ");
  ASSERT_TRUE(wait_for("page 3 of 3:")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();  // the last page: the menu follows it
  expect_screen_fits(100, 37);
  key("r");
  ASSERT_TRUE(wait_for("STANDIN SIZE: 100x37")) << screen();
  ASSERT_TRUE(wait_for("Press <ENTER> to continue...")) << screen();
  key("\r");
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// The console's own long lines break at spaces within the screen's width; before any
// run, the menu offers a run, not a run again.
TEST_F(Console, LongLinesBreakBetweenWordsAndTheFirstMenuSaysRun) {
  start({.mode = "pass", .cfg = "options=--trace /dev/sda\n"});
  const std::string message =
      "TXBTEST.CFG line 1: options=--trace /dev/sda: --trace '/dev/sda': a trace is a plain file name, written in "
      "TXBTEST/ on the stick, not a path";
  ASSERT_TRUE(wait_for(message)) << screen();
  ASSERT_TRUE(wait_for("No run was started because of the line(s) above.")) << screen();
  ASSERT_TRUE(wait_for(first_menu_line)) << screen();
  expect_screen_fits(80, 25);
  // Each line of the message ends at a word's end: the next begins with the next word.
  const std::vector<std::string> lines = screen_now();
  ASSERT_GE(lines.size(), 2u) << screen();
  EXPECT_EQ(lines[0] + " " + lines[1], message) << screen();
  EXPECT_EQ(out.find("R run again"), std::string::npos) << screen();
  key("r");
  ASSERT_TRUE(wait_for("Press <ENTER> to continue...")) << screen();
  key("\r");
  ASSERT_TRUE(wait_for("Result: all tests passed.")) << screen();
  ASSERT_TRUE(wait_for(menu_line)) << screen();
  key("p");
  EXPECT_EQ(finish(), 10) << screen();
}

// ---- what reaches the medium before the screen says so ----------------------------------
//
// The console's system calls, logged in their order by a ptrace tracer
// (console_syscalls): a report is said saved only after a syncfs of the results folder's
// file system returned 0 (on FAT the renamed report's directory entry gets its size and
// first cluster only then) and the folder's fsync after it; the trace is written out the
// same way before the run's result is shown. The tracer can make one of those calls fail
// as a failing medium would: the screen then says the report was not saved, or that the
// trace may not be whole. Only the order and the results of the calls are checked here;
// that the kernel keeps its side (the medium holds what syncfs wrote) is the emulated
// PC's test of pulling the stick (tests/emulated_pc/pull.sh).

// One logged line: "PID WHAT ...".
struct Call {
  pid_t pid = 0;
  std::string what, rest;
};

std::vector<Call> read_calls(const std::string& path) {
  std::vector<Call> calls;
  std::istringstream in(read_text(path));
  for (std::string l; std::getline(in, l);) {
    Call c;
    std::istringstream words(l);
    words >> c.pid >> c.what;
    std::getline(words, c.rest);
    if (!c.rest.empty() && c.rest[0] == ' ') c.rest.erase(0, 1);
    calls.push_back(c);
  }
  return calls;
}

// The first call from `from` on that is `what` and whose text holds `part`; calls.size()
// when there is none.
std::size_t find_call(const std::vector<Call>& calls, const std::string& what, const std::string& part,
                      std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].what == what && calls[i].rest.find(part) != std::string::npos) return i;
  }
  return calls.size();
}

std::string calls_text(const std::vector<Call>& calls) {
  std::string t = "\n--- the calls ---\n";
  for (const Call& c : calls) t += std::to_string(c.pid) + " " + c.what + " " + c.rest + "\n";
  return t + "---";
}

// Whether this machine lets a process trace its children (a container may not).
bool can_trace(std::string& why) {
  const std::string log = "/tmp/txbconsole-syscalls-probe.log";
  const std::string cmd = std::string("'") + SYSCALLS_PATH + "' " + log + " -- /bin/true 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    why = "popen failed";
    return false;
  }
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = pclose(p);
  unlink(log.c_str());
  why = std::string(buf, n);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Console, AReportIsSaidSavedOnlyOnceItsFileSystemIsWrittenOut) {
  std::string why;
  if (!can_trace(why)) GTEST_SKIP() << "no ptrace here: " << why;
  start({.mode = "failed", .cfg = "runs=1\nthen=poweroff\n", .syscalls = true});
  ASSERT_TRUE(wait_for("Run 1 of 1: 2 tests failed.")) << screen();
  ASSERT_TRUE(wait_for("TXBTEST/RUN00001.JSON")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
  const std::vector<Call> calls = read_calls(work + "/syscalls.log");
  const std::string tmp = folder + "/RUN00001.TMP", json = folder + "/RUN00001.JSON";
  const std::size_t flushed = find_call(calls, "fsync", tmp + " = 0");
  const std::size_t renamed = find_call(calls, "rename", tmp + " " + json + " = 0", flushed);
  const std::size_t synced = find_call(calls, "syncfs", folder + " = 0", renamed);
  const std::size_t folder_flushed = find_call(calls, "fsync", folder + " = 0", synced);
  const std::size_t said = find_call(calls, "write", "Report saved on");
  ASSERT_LT(said, calls.size()) << calls_text(calls);
  EXPECT_LT(flushed, renamed) << calls_text(calls);
  EXPECT_LT(renamed, synced) << calls_text(calls);
  EXPECT_LT(synced, folder_flushed) << calls_text(calls);
  EXPECT_LT(folder_flushed, said) << calls_text(calls);
  EXPECT_TRUE(on_stick("RUN00001.JSON"));
}

TEST_F(Console, TheTraceIsWrittenOutBeforeTheRunsResultIsShown) {
  std::string why;
  if (!can_trace(why)) GTEST_SKIP() << "no ptrace here: " << why;
  start({.mode = "trace:3000", .cfg = "options=--trace TRACE.TXT\nruns=1\nthen=poweroff\n", .syscalls = true});
  ASSERT_TRUE(wait_for("Run 1 of 1: no working card found.")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
  const std::vector<Call> calls = read_calls(work + "/syscalls.log");
  // The stand-in's end, then the folder's file system written out, the trace's own fsync,
  // and only then the result.
  const std::size_t started = find_call(calls, "exec", "console_standin");
  ASSERT_LT(started, calls.size()) << calls_text(calls);
  std::size_t ended = calls.size();
  for (std::size_t i = started; i < calls.size(); ++i) {
    if (calls[i].what == "exit" && calls[i].pid == calls[started].pid) {
      ended = i;
      break;
    }
  }
  const std::size_t synced = find_call(calls, "syncfs", folder + " = 0", ended);
  const std::size_t flushed = find_call(calls, "fsync", folder + "/TRACE.TXT = 0", synced);
  const std::size_t shown = find_call(calls, "write", "Run 1 of 1: no working card found.");
  ASSERT_LT(ended, calls.size()) << calls_text(calls);
  ASSERT_LT(shown, calls.size()) << calls_text(calls);
  EXPECT_LT(synced, flushed) << calls_text(calls);
  EXPECT_LT(flushed, shown) << calls_text(calls);
  EXPECT_EQ(read_text(folder + "/TRACE.TXT"), std::string(3000, 'x'));
}

// A medium that fails while the console writes out: what the screen says instead.
struct Failure {
  const char* name;
  std::vector<std::string> fail;  // console_syscalls --fail CALL SUFFIX N ERRNO
  bool trace;                     // the run writes a trace
  const char* line;               // what the screen says: its start
  const char* rest;               // and its end
  bool saved;                     // and whether the report is still said saved
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class WhenWritingOutFails : public Console, public testing::WithParamInterface<Failure> {};

TEST_P(WhenWritingOutFails, TheScreenSaysSo) {
  const Failure& c = GetParam();
  std::string why;
  if (!can_trace(why)) GTEST_SKIP() << "no ptrace here: " << why;
  std::string cfg = "runs=1\nthen=poweroff\n";
  if (c.trace) cfg += "options=--trace TRACE.TXT\n";
  start({.mode = c.trace ? "trace:3000" : "failed", .cfg = cfg, .syscalls = true, .fail = c.fail});
  ASSERT_TRUE(wait_for(c.line)) << screen();
  ASSERT_TRUE(wait_for(c.rest)) << screen();
  ASSERT_TRUE(wait_for("Powering off")) << screen();
  EXPECT_EQ(finish(), 10) << screen();
  EXPECT_EQ(out.find("Report saved on") != std::string::npos, c.saved) << screen();
  // The failure was made where it was asked for.
  const std::vector<Call> calls = read_calls(work + "/syscalls.log");
  EXPECT_LT(find_call(calls, c.fail[0], " = -" + c.fail[3]), calls.size()) << calls_text(calls);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WhenWritingOutFails,
    testing::Values(
        Failure{"syncfs", {"syncfs", "/TXBTEST", "0", "5"}, false, "Report not saved",
                ": Input/output error; L shows it.", false},
        Failure{"folder_fsync", {"fsync", "/TXBTEST", "0", "5"}, false, "Report not saved",
                ": Input/output error; L shows it.", false},
        Failure{"report_fsync", {"fsync", "/RUN00001.TMP", "0", "28"}, false, "Report not saved",
                ": No space left on device; L shows it.", false},
        Failure{"trace_syncfs", {"syncfs", "/TXBTEST", "1", "5"}, true, "The trace TXBTEST/TRACE.TXT may not be whole",
                ": Input/output error.", true},
        Failure{"trace_fsync", {"fsync", "/TRACE.TXT", "0", "5"}, true, "The trace TXBTEST/TRACE.TXT may not be whole",
                ": Input/output error.", true}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

}  // namespace
