// A copy of txbtest that an administrator made set-user-ID root, run by an ordinary
// user: on every bus and clock its outputs are opened with the user's rights, so that
// it cannot write where the user may not, not even by a directory swapped for a link
// while it waits for ENTER, and while it runs it holds no capability, the user's ids
// and the user's own locked-memory limit. That copy and one given file capabilities
// stay out of their user's reach after the drop: no debugger attaches, /proc/PID/mem
// is not theirs. These cases need root (to make the copies) and a directory every user
// can pass through; elsewhere they are skipped with one line.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support.h"

namespace {

constexpr const char* user = "65534";  // nobody
constexpr uid_t user_id = 65534;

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

// Gives `path` the file capabilities docs/host.md names (cap_sys_rawio, cap_sys_nice,
// cap_ipc_lock, permitted and effective), as setcap(8) would: false where the file
// system takes none.
bool give_file_capabilities(const std::string& path) {
  vfs_cap_data caps{};
  const std::uint64_t set = std::uint64_t{1} << CAP_SYS_RAWIO | std::uint64_t{1} << CAP_SYS_NICE |
                            std::uint64_t{1} << CAP_IPC_LOCK;
  caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  caps.data[0].permitted = static_cast<std::uint32_t>(set);
  caps.data[1].permitted = static_cast<std::uint32_t>(set >> 32);
  return setxattr(path.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) == 0;
}

// What the user can do to their own running process `pid`, tried from a process of
// theirs: attach a debugger (PTRACE_SEIZE, which leaves the process running) and open
// its memory. The errno of each, 0 where it worked.
struct Attack {
  int attach_error, memory_error;
};

Attack attack_as_user(pid_t pid) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(user_id, user_id, user_id) != 0 ||
        setresuid(user_id, user_id, user_id) != 0)
      _exit(255);
    const int attach = ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : errno;
    const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = open(mem.c_str(), O_RDONLY);
    const int memory = fd >= 0 ? 0 : errno;
    _exit((attach & 0x7F) | (memory ? 0x80 : 0));  // EPERM is 1: 7 bits are plenty
  }
  int status = 0;
  waitpid(child, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
  if (code == 255) return {-1, -1};
  return {code & 0x7F, code & 0x80 ? EACCES : 0};
}

uid_t owner_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The copies run by the user, each held at its prompt (after the drop) while the user's
// own process tries to take it over. A plain copy, which holds nothing to give up, shows
// that the attack works where nothing forbids it (else this system forbids it anyway,
// and the case is skipped).
TEST_F(SetUserIdCopy, NeitherPrivilegedCopyCanBeTakenOverByItsUser) {
  const std::string plain = dir_.path("txbtest-plain"), capable = dir_.path("txbtest-caps");
  ASSERT_EQ(std::system(("cp " + txbtest_path() + " " + plain + " && cp " + txbtest_path() +
                         " " + capable + " && chmod 0755 " + plain + " " + capable).c_str()),
            0);
  if (!give_file_capabilities(capable)) GTEST_SKIP() << "no file capabilities under " << dir_.path();
  const auto own_bounding_lines = proc_lines(getpid(), "status", "CapBnd:");
  const std::string own_bounding = own_bounding_lines.empty() ? "" : own_bounding_lines[0];
  struct Copy {
    const char* what;
    std::string path;
    bool privileged;
  };
  for (const Copy& copy : {Copy{"plain", plain, false}, Copy{"set-user-ID", program_, true},
                           Copy{"file capability", capable, true}})
    for (const char* clock : {"virtual", "real"}) {
      SCOPED_TRACE(std::string(copy.what) + ", " + clock);
      pid_t pid = -1;
      Attack attack{};
      uid_t mem_owner = 0, fd_owner = 0;
      std::vector<std::string> status;
      ChildSetup setup;
      setup.input = "\n";
      setup.on_start = [&pid](pid_t p) { pid = p; };
      setup.input_after = "Press <ENTER> to continue...";
      setup.before_input = [&] {
        mem_owner = owner_of("/proc/" + std::to_string(pid) + "/mem");
        fd_owner = owner_of("/proc/" + std::to_string(pid) + "/fd");
        status = proc_lines(pid, "status", "");
        attack = attack_as_user(pid);
      };
      const RunResult r =
          run_child("/usr/bin/setpriv", as_user({copy.path, "--clock", clock}), setup);
      // On the real clock a busy host may make the card look missing: then the run ends
      // without its prompt, and there was nothing running to attack.
      EXPECT_TRUE(r.status == 0 || (std::string(clock) == "real" && r.status <= 5)) << r.err;
      if (r.out.find("Press <ENTER> to continue...") == std::string::npos) {
        EXPECT_EQ(r.status, 5) << r.err;
        continue;
      }
      if (!copy.privileged) {
        if (attack.attach_error != 0)
          GTEST_SKIP() << "this system lets no user attach to their own processes ("
                       << std::strerror(attack.attach_error) << ")";
        EXPECT_EQ(mem_owner, user_id);
        continue;
      }
      EXPECT_EQ(mem_owner, 0u);
      EXPECT_EQ(fd_owner, 0u);
      EXPECT_EQ(attack.attach_error, EPERM);
      EXPECT_NE(attack.memory_error, 0);
      for (const std::string& line : status) {
        if (line.rfind("Uid:", 0) == 0) {
          EXPECT_EQ(line.substr(5), "65534\t65534\t65534\t65534");
        }
        if (line.rfind("NoNewPrivs:", 0) == 0) {
          EXPECT_NE(line.find('1'), std::string::npos);
        }
        for (const char* set : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
          if (line.rfind(set, 0) == 0) {
            EXPECT_NE(line.find("0000000000000000"), std::string::npos) << line;
          }
        }
        // Without CAP_SETPCAP a file-capability copy cannot empty its bounding set: it
        // keeps the user's, harmless under no_new_privs; the set-user-ID copy empties it.
        if (line.rfind("CapBnd:", 0) == 0) {
          if (copy.path == capable) {
            EXPECT_EQ(line, own_bounding);
          } else {
            EXPECT_NE(line.find("0000000000000000"), std::string::npos) << line;
          }
        }
      }
    }
}

}  // namespace
