// A copy of txbtest that an administrator made set-user-ID root, run by an ordinary
// user: on every bus and clock its outputs are opened with the user's rights, so that
// it cannot write where the user may not, not even by a directory swapped for a link
// while it waits for ENTER, and while it runs it holds no capability, the user's ids
// and the user's own locked-memory limit. These cases need root (to make the copy) and
// a directory every user can pass through; elsewhere they are skipped with one line.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support.h"

namespace {

constexpr const char* user = "65534";  // nobody

std::size_t lines_of(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The lines of /proc/PID/FILE that begin with `key`.
std::vector<std::string> proc_lines(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) found.push_back(line);
  return found;
}

std::string own_limit_line(const char* key) {
  const auto lines = proc_lines(getpid(), "limits", key);
  return lines.empty() ? "" : lines[0];
}

bool no_new_privs_here() {
  const auto lines = proc_lines(getpid(), "status", "NoNewPrivs:");
  return !lines.empty() && lines[0].find('1') != std::string::npos;
}

class SetUserIdCopy : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a set-user-ID copy needs root to make it";
    struct statvfs fs;
    if (statvfs(dir_.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) || no_new_privs_here())
      GTEST_SKIP() << "set-user-ID programs do not take effect under " << dir_.path();
    // Every user passes through the directory (its parents too, or there is no test).
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    if (run_program("/usr/bin/setpriv", as_user({"/usr/bin/test", "-x", dir_.path()})).status != 0)
      GTEST_SKIP() << "an unprivileged user cannot pass through " << dir_.path();
    program_ = dir_.path("txbtest");
    const std::string setup =
        "cp " + txbtest_path() + " " + program_ + " && chown 0:0 " + program_ + " && chmod 4755 " +
        program_ + " && mkdir -m 0700 " + root_dir() + " && printf secret > " + root_file() +
        " && chmod 600 " + root_file() + " && mkdir -m 0755 " + user_dir() + " && chown " + user +
        ":" + user + " " + user_dir();
    ASSERT_EQ(std::system(setup.c_str()), 0);
  }

  static std::vector<std::string> as_user(std::vector<std::string> command) {
    std::vector<std::string> args = {"--reuid=" + std::string(user), "--regid=" + std::string(user),
                                     "--clear-groups"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // The copy, run by the user.
  RunResult run(std::vector<std::string> args, const ChildSetup& setup = {}) {
    args.insert(args.begin(), program_);
    return run_child("/usr/bin/setpriv", as_user(args), setup);
  }

  std::string root_dir() const { return dir_.path("root-only"); }
  std::string root_file() const { return root_dir() + "/file"; }
  std::string user_dir() const { return dir_.path("user"); }

  void expect_root_dir_untouched() {
    EXPECT_EQ(entries_of(root_dir()), std::vector<std::string>{"file"});
    EXPECT_EQ(read_file(root_file()), "secret");
    struct stat st;
    ASSERT_EQ(stat(root_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  TempDir dir_;
  std::string program_;
};

const std::vector<std::vector<std::string>> runs = {
    {"--clock", "virtual"}, {"--clock", "real"}, {"--bus", "host"}};

TEST_F(SetUserIdCopy, OpensNoOutputWhereTheUserMayNotWrite) {
  for (const auto& mode : runs)
    for (const char* option : {"--trace", "--speaker", "--report"})
      for (const std::string& target : {root_file(), root_dir() + "/new"}) {
        if (mode[1] == "host" && std::string(option) == "--speaker") continue;  // refused: 64
        SCOPED_TRACE(mode[1] + " " + option + " " + target);
        std::vector<std::string> args = mode;
        args.insert(args.end(), {option, target});
        ChildSetup setup;
        setup.input = "\n";
        const RunResult r = run(args, setup);
        // The host bus stops first where this kernel gives no ports (69); where it does,
        // the output is refused after the drop like the others.
        if (mode[1] == "host" && r.status == 69) {
          EXPECT_EQ(r.err.find("Permission denied"), std::string::npos) << r.err;
        } else {
          EXPECT_EQ(r.status, 73) << r.err;
          EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lines_of(r.err), 1u) << r.err;
        expect_root_dir_untouched();
      }
}

// While the run waits for ENTER: its standing as /proc shows it, then its report's
// directory swapped for a link to the root-only one. The report goes to the directory
// that was opened at start, and nothing reaches the root-only one.
TEST_F(SetUserIdCopy, RunsAsTheUserAndWritesThroughTheDirectoryItOpened) {
  const std::string limit = own_limit_line("Max locked memory");
  for (const char* clock : {"virtual", "real"}) {
    SCOPED_TRACE(clock);
    pid_t pid = -1;
    std::vector<std::string> status, limits;
    ChildSetup setup;
    setup.input = "\n";
    setup.on_start = [&pid](pid_t p) { pid = p; };
    setup.input_after = "Press <ENTER> to continue...";
    const std::string away = user_dir() + ".away";
    setup.before_input = [&] {
      status = proc_lines(pid, "status", "");
      limits = proc_lines(pid, "limits", "Max locked memory");
      ASSERT_EQ(rename(user_dir().c_str(), away.c_str()), 0);
      ASSERT_EQ(symlink(root_dir().c_str(), user_dir().c_str()), 0);
    };
    const RunResult r = run({"--clock", clock, "--report", user_dir() + "/r.json", "--trace",
                             user_dir() + "/t"}, setup);
    EXPECT_TRUE(r.status == 0 || (std::string(clock) == "real" && r.status <= 4)) << r.err;
    expect_root_dir_untouched();
    const nlohmann::json report = nlohmann::json::parse(read_file(away + "/r.json"), nullptr, false);
    EXPECT_EQ(report["status"], r.status) << read_file(away + "/r.json");
    EXPECT_EQ(entries_of(away), (std::vector<std::string>{"r.json", "t"}));
    for (const std::string& line : status) {
      if (line.rfind("Cap", 0) == 0) {
        EXPECT_NE(line.find("0000000000000000"), std::string::npos) << line;
      }
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0) {
        EXPECT_EQ(line.substr(5), "65534\t65534\t65534\t65534") << line;
      }
      if (line.rfind("NoNewPrivs:", 0) == 0) {
        EXPECT_NE(line.find('1'), std::string::npos);
      }
    }
    EXPECT_EQ(status.empty(), false);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0], limit);  // the user's own, however far the run raised it to lock
    ASSERT_EQ(unlink(user_dir().c_str()), 0);
    ASSERT_EQ(rename(away.c_str(), user_dir().c_str()), 0);
    ASSERT_EQ(std::system(("rm -f " + user_dir() + "/*").c_str()), 0);
  }
}

}  // namespace
