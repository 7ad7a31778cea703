// The host's I/O ports and the process's standing on Linux: the granted ports, the
// drivers' claims in /proc/ioports, and what the port request, real-time scheduling
// and the privilege drop do. Whatever changes the process runs in a forked child, and
// each expectation follows what this host allows, so the tests hold as root and not.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/internal/hostio.h"

namespace {

// Runs `f` in a forked child, which fills a Report, and gives that Report back here.
template <class Report, class F>
Report in_child(F f) {
  // The Report crosses the pipe as raw bytes, so it must be a plain struct with no pointers or
  // owning members; each report type below is one.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  // The child starts from a zero-filled report, sends it in a single write and exits 0 only if
  // every byte went out; _exit skips exit handlers and the test framework's teardown in the child.
  if (pid == 0) {
    close(fds[0]);
    Report report{};
    f(report);
    const ssize_t n = write(fds[1], &report, sizeof report);
    _exit(n == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  // The parent closes its write end so the read sees end of file if the child dies before writing,
  // instead of blocking on a pipe it still holds open itself.
  close(fds[1]);
  Report report{};
  EXPECT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(fds[0]);
  int status = 0;
  // The exit status also catches a child that stopped early, such as the _exit(3) taken when a
  // case's setup fails.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return report;
}

// Version 3 of capget fills two 32-bit words per set: d[0] holds capabilities 0 to 31, d[1] holds
// 32 to 63; pid 0 means the caller.
bool capability_sets(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

// True only when capget succeeds and all three sets are empty in both words; a failed capget
// counts as holding something.
bool no_capabilities() {
  __user_cap_data_struct d[2]{};
  return capability_sets(d) && !(d[0].effective | d[0].permitted | d[0].inheritable |
                                 d[1].effective | d[1].permitted | d[1].inheritable);
}

// The capability number picks a word and a bit: CAP_SYS_RAWIO, 17, reads bit 17 of d[0], while 40
// would read bit 8 of d[1].
bool has_effective(int capability) {
  __user_cap_data_struct d[2]{};
  return capability_sets(d) && (d[capability / 32].effective >> (capability % 32)) & 1;
}

// An empty string is not a line, so a message that was never written fails this check too.
bool one_line(const char* text) { return text[0] != '\0' && !std::strchr(text, '\n'); }

// Each candidate position grants a run of four ports plus two single ports, with gaps between
// them; the board adds the timer ports 0x42 and 0x43 and the speaker port 0x61.
TEST(GrantedPorts, AreExactlyTheCardPortsAtEachCandidateAndTheSystemBoards) {
  // Both ends of each granted run, the singles after the gaps, and the three board ports.
  const std::uint16_t in[] = {0x238, 0x239, 0x23A, 0x23B, 0x23D, 0x23F, 0x298, 0x29F,
                              0x2B8, 0x2BD, 0x2D8, 0x2DB, 0x2DF, 0x42,  0x43,  0x61};
  // Neighbours just outside each run, the gaps 0x23C and 0x23E, and 0x338 and 0x1238, which differ
  // from the granted 0x238 only in higher bits, plus both ends of the port space.
  const std::uint16_t out[] = {0x237, 0x23C, 0x23E, 0x240, 0x41,   0x44,   0x60,  0x62,
                               0x29C, 0x2BE, 0x2DC, 0x2E0, 0x338,  0x1238, 0x0,   0xFFFF};
  for (std::uint16_t port : in) EXPECT_TRUE(hostio_port_allowed(port)) << std::hex << port;
  for (std::uint16_t port : out) EXPECT_FALSE(hostio_port_allowed(port)) << std::hex << port;
}

TEST(GrantedPorts, TheListIsWhatTheCheckAllowsAscending) {
  // Four candidates of six ports each (a run of four and two singles), plus three board ports: 27.
  EXPECT_EQ(hostio_granted_count, 4u * 6u + 3u);
  std::size_t allowed = 0;
  // The loop counter is unsigned so it can pass 0xFFFF and stop; a 16-bit counter would wrap to 0
  // and never end.
  for (unsigned port = 0; port <= 0xFFFF; ++port)
    allowed += hostio_port_allowed(static_cast<std::uint16_t>(port));
  EXPECT_EQ(allowed, hostio_granted_count);
  // Equal counts, every listed port allowed, and strictly rising order together make the list
  // exactly the allowed set with no duplicates.
  for (std::size_t i = 0; i < hostio_granted_count; ++i) {
    EXPECT_TRUE(hostio_port_allowed(hostio_granted_ports[i]));
    if (i > 0) { EXPECT_LT(hostio_granted_ports[i - 1], hostio_granted_ports[i]); }
  }
}

// The top-level PCI Bus windows span the card ports but are no claim, and timer0 and 0x61 overlap
// only board ports, so this layout must be clear.
constexpr const char* free_pc =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0000-001f : dma1\n"
    "  0020-0021 : pic1\n"
    "  0040-0043 : timer0\n"
    "  0060-0060 : keyboard\n"
    "  0061-0061 : PNP0800:00\n"
    "  0070-0071 : rtc_cmos\n"
    "  03f8-03ff : serial\n"
    "0cf8-0cff : PCI conf1\n"
    "0d00-ffff : PCI Bus 0000:00\n"
    "  c000-c03f : 0000:00:02.0\n";

// found gives the expected result; first, last and name are compared only when it is true, while
// hidden is compared for every case.
struct ClaimCase {
  const char* what;
  const char* text;
  bool found;
  std::uint16_t first, last;
  const char* name;
  bool hidden;
};

// By these cases, an entry nested in a reservation is reported in its place when it covers card
// ports itself, and otherwise the reservation is; ranges touching only the gaps or the board ports
// are no claim; a range whose end lies below its start is no entry; and a file of all-zero ranges
// sets hidden.
const ClaimCase claim_cases[] = {
    {"a free PC", free_pc, false, 0, 0, "", false},
    {"a driver at 0x2B8", "0000-0cf7 : PCI Bus 0000:00\n  0040-0043 : timer0\n"
     "  02b8-02bf : serial\n  03f8-03ff : serial\n", true, 0x2B8, 0x2BF, "serial", false},
    {"the driver inside a reservation", "0000-0cf7 : PCI Bus 0000:00\n"
     "  0290-029f : pnp 00:0a\n    0298-029f : it87\n  02d8-02df : later\n",
     true, 0x298, 0x29F, "it87", false},
    {"a reservation whose driver sits beside the card ports",
     "  0290-029f : pnp 00:0a\n    0290-0297 : w83627hf\n  0298-029f : sibling\n",
     true, 0x290, 0x29F, "pnp 00:0a", false},
    {"only ports never touched", "  023c-023c : a\n  023e-023e : b\n  0230-0237 : c\n"
     "  0240-0297 : d\n  029c-029c : e\n", false, 0, 0, "", false},
    {"a range ending on a card port", "  0230-0238 : edge\n", true, 0x230, 0x238, "edge",
     false},
    {"ranges hidden from the reader", "0000-0000 : PCI Bus 0000:00\n  0000-0000 : dma1\n"
     "  0000-0000 : serial\n", false, 0, 0, "", true},
    {"the PC's timer and speaker", "0040-0043 : timer0\n0042-0043 : pit\n"
     "0061-0061 : PNP0800:00\n0060-006f : board\n", false, 0, 0, "", false},
    {"lines that are no entry", "garbage\n  02b8 : x\n02b8-02bf serial\n0300-02b8 : y\n",
     false, 0, 0, "", false},
    {"upper-case digits", "02B8-02BF : upper\n", true, 0x2B8, 0x2BF, "upper", false},
    {"a last line without its newline", "  02d8-02df : last one  ", true, 0x2D8, 0x2DF,
     "last one", false},
    // The name goes into a one-line message: its control characters are shown escaped.
    {"a name with control characters", "02b8-02bf : se\x1b[2Jrial\tx\rz\r\n", true, 0x2B8,
     0x2BF, "se\\x1B[2Jrial\\tx\\rz", false},
};

// hidden is checked even when nothing is found, because the hidden-ranges case finds nothing yet
// must say so.
TEST(IoportsClaims, AreFoundOnlyOnTheCardPorts) {
  for (const ClaimCase& c : claim_cases) {
    HostioClaim claim;
    EXPECT_EQ(hostio_find_claim(c.text, &claim), c.found) << c.what;
    EXPECT_EQ(claim.hidden, c.hidden) << c.what;
    if (!c.found) continue;
    EXPECT_EQ(claim.first, c.first) << c.what;
    EXPECT_EQ(claim.last, c.last) << c.what;
    EXPECT_STREQ(claim.name, c.name) << c.what;
  }
}

TEST(IoportsClaims, ALongNameIsCutToFit) {
  const std::string text = "02b8-02bf : " + std::string(200, 'n') + "\n";
  HostioClaim claim;
  ASSERT_TRUE(hostio_find_claim(text.c_str(), &claim));
  // The buffer's last byte holds the terminator, so a 200-character name keeps sizeof claim.name -
  // 1 characters.
  EXPECT_EQ(std::strlen(claim.name), sizeof claim.name - 1);
  // Escapes are cut whole: 15 of four bytes fit in 63, never part of a sixteenth.
  ASSERT_TRUE(hostio_find_claim(("02b8-02bf : " + std::string(20, '\x01') + "\n").c_str(), &claim));
  std::string expected;
  for (int i = 0; i < 15; ++i) expected += "\\x01";
  EXPECT_EQ(claim.name, expected);
}

// The fixture writes chosen text to a temporary file and gives its path to hostio_check_claims;
// message starts as "stale", so each test shows whether the call rewrote it.
class IoportsFile : public ::testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  // The "w" mode truncates the file, so each call replaces the text written before.
  const char* write(const std::string& text) {
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path_.c_str();
  }
  // The process id in the name keeps test processes that run at once from sharing a file.
  std::string path_ = ::testing::TempDir() + "hostio_ioports_" + std::to_string(getpid());
  char message[256] = "stale";
};

// A return of 1 is a refusal; the range must appear as 0x-prefixed, four-digit, upper-case hex.
TEST_F(IoportsFile, AClaimIsARefusalNamingTheDriverAndRange) {
  EXPECT_EQ(hostio_check_claims(write("0000-0cf7 : PCI Bus 0000:00\n  02b8-02bf : serial\n"),
                                message, sizeof message), 1);
  EXPECT_TRUE(one_line(message));
  EXPECT_NE(std::strstr(message, "serial"), nullptr) << message;
  EXPECT_NE(std::strstr(message, "0x02B8-0x02BF"), nullptr) << message;
}

TEST_F(IoportsFile, AFreePCIsClearWithNoMessage) {
  EXPECT_EQ(hostio_check_claims(write(free_pc), message, sizeof message), 0);
  EXPECT_STREQ(message, "");
}

// Neither case refuses; each must leave a one-line note, and resetting message to "stale" between
// the calls shows that the second call wrote its own.
TEST_F(IoportsFile, HiddenRangesOrAnUnreadableFileAreANoteNotARefusal) {
  EXPECT_EQ(hostio_check_claims(write("0000-0000 : PCI Bus 0000:00\n  0000-0000 : x\n"),
                                message, sizeof message), 0);
  EXPECT_TRUE(one_line(message));
  EXPECT_NE(std::strstr(message, "not checked"), nullptr) << message;
  std::strcpy(message, "stale");
  EXPECT_EQ(hostio_check_claims("/nonexistent/ioports", message, sizeof message), 0);
  EXPECT_TRUE(one_line(message));
  EXPECT_NE(std::strstr(message, "cannot read"), nullptr) << message;
}

TEST_F(IoportsFile, ALineCutByTheBufferIsNotRead) {
  // The buffer ends inside "PCI Bus": read cut, the window would look like a claim of
  // everything by "PC".
  std::string text;
  const std::string cut = "0000-0cf7 : PC";
  while (text.size() + 40 < hostio_ioports_max - cut.size()) text += "0400-047f : x\n";
  // The 12-byte prefix and the newline added next come to 13 bytes besides the y's, so that
  // newline ends exactly where the cut entry must begin; the buffer's last bytes then read
  // "0000-0cf7 : PC", and a return of 0 shows that partial line was dropped.
  text += "0400-047f : " + std::string(hostio_ioports_max - cut.size() - text.size() - 13, 'y');
  text += "\n0000-0cf7 : PCI Bus 0000:00\n";
  ASSERT_EQ(text.find(cut), hostio_ioports_max - cut.size());
  EXPECT_EQ(hostio_check_claims(write(text), message, sizeof message), 0) << message;
}

struct AcquireReport {
  int status;
  char message[256];
};

// Acquiring in a child keeps granted ports away from the test process; reading 0x61 after success
// would raise SIGSEGV if the grant were not real, and that would fail in_child's status check.
TEST(HostioAcquire, GivesThePortsOrTheRefusalThisHostEarns) {
  const auto r = in_child<AcquireReport>([](AcquireReport& report) {
    report.status = hostio_acquire(report.message, sizeof report.message);
    if (report.status == 0) hostio_in(0x61);  // granted: no fault
  });
  // Whatever the cause, a refusal must come as a one-line message.
  if (r.status != 0) { EXPECT_TRUE(one_line(r.message)); }
#if defined(__x86_64__) || defined(__i386__)
  // Turning ports off never needs privileges or changes a process without any on; it
  // fails only where the kernel has no ioperm at all.
  const bool kernel_has_ioperm = syscall(SYS_ioperm, 0x80, 1, 0) == 0 || errno != ENOSYS;
  if (!kernel_has_ioperm) {
    EXPECT_EQ(r.status, exit_unavailable);
    EXPECT_NE(std::strstr(r.message, "ioperm support"), nullptr) << r.message;
  } else if (has_effective(CAP_SYS_RAWIO)) {
    EXPECT_TRUE(r.status == 0 ||
                (r.status == exit_unavailable && std::strstr(r.message, "lockdown")))
        << r.status << " " << r.message;
  } else {
    // Without it, the kernel's EPERM must come out as exit_no_permission, with advice to run as
    // root.
    EXPECT_EQ(r.status, exit_no_permission);
    EXPECT_NE(std::strstr(r.message, "run as root"), nullptr) << r.message;
  }
#else
  // Builds for other machines have no port instructions, so acquiring always refuses and names
  // x86.
  EXPECT_EQ(r.status, exit_unavailable);
  EXPECT_NE(std::strstr(r.message, "x86"), nullptr) << r.message;
#endif
}

#if defined(__x86_64__)
// A kernel played by a seccomp filter: every ioperm traps to a handler that records it
// and answers success, or `refuse_errno` for the run that starts at `refuse_from`.
struct IopermCall { unsigned long from, count, on; };
// The handler fills this in the child; calls past 32 are neither recorded nor counted.
struct IopermReport {
  int status, calls;
  IopermCall call[32];
  char message[256];
};
// These are globals because a signal handler takes no arguments of its own; refuse_from and
// refuse_errno are set before the fork, so the child inherits them.
IopermReport* ioperm_report;
unsigned long refuse_from;
int refuse_errno;

// The arguments are read from the saved registers of the x86-64 syscall convention (rdi port, rsi
// count, rdx turn on), and RAX written here becomes the trapped call's return value. Only a
// turn-on starting exactly at refuse_from is refused, as a negative errno, which the C library
// turns into -1 and errno; ~0ul matches no run.
void on_ioperm(int, siginfo_t*, void* context) {
  greg_t* reg = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  IopermReport& r = *ioperm_report;
  if (r.calls < 32) r.call[r.calls++] = {(unsigned long)reg[REG_RDI],
                                         (unsigned long)reg[REG_RSI], (unsigned long)reg[REG_RDX]};
  reg[REG_RAX] = reg[REG_RDX] && (unsigned long)reg[REG_RDI] == refuse_from ? -refuse_errno : 0;
}

// The filter traps ioperm and lets every other call through; the handler is installed before the
// filter, and no_new_privs must be set first so an unprivileged process may install a filter;
// failure exits 3, which in_child reports.
void trap_ioperm() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioperm, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  struct sigaction sa {};
  sa.sa_sigaction = on_ioperm;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGSYS, &sa, nullptr);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(3);
}

IopermReport acquire_against(unsigned long from, int error) {
  refuse_from = from;
  refuse_errno = error;
  return in_child<IopermReport>([](IopermReport& r) {
    ioperm_report = &r;
    trap_ioperm();
    r.status = hostio_acquire(r.message, sizeof r.message);
  });
}

// The runs of the granted ports, in order.
const IopermCall runs[] = {{0x42, 2, 1},  {0x61, 1, 1},  {0x238, 4, 1}, {0x23D, 1, 1},
                           {0x23F, 1, 1}, {0x298, 4, 1}, {0x29D, 1, 1}, {0x29F, 1, 1},
                           {0x2B8, 4, 1}, {0x2BD, 1, 1}, {0x2BF, 1, 1}, {0x2D8, 4, 1},
                           {0x2DD, 1, 1}, {0x2DF, 1, 1}};

// The first asked calls must match the runs in order, each turning ports on; with taken_back,
// exactly one more call must turn that span off.
void expect_calls(const IopermReport& r, int asked, const IopermCall* taken_back) {
  ASSERT_EQ(r.calls, asked + (taken_back ? 1 : 0));
  for (int i = 0; i < asked; ++i) {
    EXPECT_EQ(r.call[i].from, runs[i].from) << i;
    EXPECT_EQ(r.call[i].count, runs[i].count) << i;
    EXPECT_EQ(r.call[i].on, 1u) << i;
  }
  if (!taken_back) return;
  EXPECT_EQ(r.call[asked].from, taken_back->from);
  EXPECT_EQ(r.call[asked].count, taken_back->count);
  EXPECT_EQ(r.call[asked].on, 0u);
}

// No run starts at ~0ul, so every call succeeds: one call for each of the 14 runs.
TEST(HostioAcquireCalls, AskOnceForEachRunOfTheGrantedPortsAndNothingMore) {
  const IopermReport r = acquire_against(~0ul, 0);
  EXPECT_EQ(r.status, 0) << r.message;
  expect_calls(r, 14, nullptr);
}

TEST(HostioAcquireCalls, ARefusalTakesBackWhatWasGrantedAndNamesTheCause) {
  const bool rawio = has_effective(CAP_SYS_RAWIO);  // then EPERM is the kernel's lockdown
  const IopermReport perm = acquire_against(0x2B8, EPERM);
  EXPECT_EQ(perm.status, rawio ? exit_unavailable : exit_no_permission);
  EXPECT_NE(std::strstr(perm.message, rawio ? "lockdown" : "run as root"), nullptr);
  // 0x2B8 is the ninth run, so nine calls are made and the eight granted runs are returned as one
  // span from 0x42 to 0x29F: 0x29F - 0x42 + 1 = 606 ports.
  const IopermCall span{0x42, 0x29F - 0x42 + 1, 0};
  expect_calls(perm, 9, &span);
  // Refused at the first run, nothing was granted, so there is one call and no take-back.
  const IopermReport nosys = acquire_against(0x42, ENOSYS);
  EXPECT_EQ(nosys.status, exit_unavailable);
  EXPECT_NE(std::strstr(nosys.message, "ioperm support"), nullptr) << nosys.message;
  expect_calls(nosys, 1, nullptr);
  // Any other errno is unavailable too, and the message names the refused run, 0x238 to 0x23B.
  const IopermReport other = acquire_against(0x238, EINVAL);
  EXPECT_EQ(other.status, exit_unavailable);
  EXPECT_NE(std::strstr(other.message, "0x238-0x23B"), nullptr) << other.message;
  EXPECT_TRUE(one_line(other.message));
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// The status of a child that makes one access without the kernel's permission.
int status_of_access(void (*access)()) {
  // Without port permission an x86 port instruction raises SIGSEGV, which the handler turns into
  // exit 42; 0 means the access went through, and -1 means the child died by another signal.
  const pid_t pid = fork();
  if (pid == 0) {
    struct sigaction sa {};
    // A lambda without captures converts to the plain function pointer that sa_handler needs.
    sa.sa_handler = [](int) { _exit(42); };
    sigaction(SIGSEGV, &sa, nullptr);
    access();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test process never acquires ports, since every acquisition here runs in a child, so both
// reading and writing must trap.
TEST(HostioAccess, IsARealPortInstructionThatFaultsWithoutPermission) {
  EXPECT_EQ(status_of_access([] { hostio_in(0x238); }), 42);
  EXPECT_EQ(status_of_access([] { hostio_out(0x238, 0x00); }), 42);
}
#endif

struct RealtimeReport {
  bool entered, scheduled, locked;
  int policy, priority, policy_after_fork, policy_after_leave;
  long locked_kb;
  char note[256];
};

// Returns the VmLck figure from /proc/self/status in kB, or -1 if the file cannot be read or has
// no such line.
long locked_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[128];
  long kb = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmLck: %ld", &kb) == 1) break;
  if (f) std::fclose(f);
  return kb;
}

// The child hands its scheduling policy back as its exit status, which holds small non-negative
// policy numbers.
int policy_in_a_child() {
  const pid_t pid = fork();
  if (pid == 0) _exit(sched_getscheduler(0));
  int status = 0;
  waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

// The first child learns what this host allows from the two calls alone; the second runs
// realtime_enter, so neither child's state reaches the other or the test process.
TEST(Realtime, EntersWhatTheSystemAllowsAndSaysWhatItDoesNot) {
  // What this host allows a process like this one, asked directly.
  const auto allowed = in_child<RealtimeReport>([](RealtimeReport& r) {
    sched_param param{};
    param.sched_priority = hostio_realtime_priority;
    r.scheduled = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    r.locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
  });
  const auto r = in_child<RealtimeReport>([](RealtimeReport& r) {
    r.entered = realtime_enter(r.note, sizeof r.note);
    r.policy = sched_getscheduler(0);
    sched_param param{};
    sched_getparam(0, &param);
    r.priority = param.sched_priority;
    r.locked_kb = locked_kb();
    r.policy_after_fork = policy_in_a_child();
    realtime_leave();
    r.policy_after_leave = sched_getscheduler(0);
  });
  // realtime_enter must succeed exactly when both calls do, leave the note empty only then, and
  // name each call that failed.
  EXPECT_EQ(r.entered, allowed.scheduled && allowed.locked);
  EXPECT_EQ(r.note[0] == '\0', r.entered) << r.note;
  if (!r.entered) { EXPECT_TRUE(one_line(r.note)); }
  EXPECT_EQ(std::strstr(r.note, "sched_setscheduler") != nullptr, !allowed.scheduled) << r.note;
  EXPECT_EQ(std::strstr(r.note, "mlockall") != nullptr, !allowed.locked) << r.note;
  // Whatever worked stays in force, and children start as ordinary processes.
  if (allowed.scheduled) {
    // The kernel adds SCHED_RESET_ON_FORK to the policy read back when that flag is set, and it is
    // why the forked child runs under SCHED_OTHER.
    EXPECT_EQ(r.policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(r.priority, hostio_realtime_priority);
    EXPECT_EQ(r.policy_after_fork, SCHED_OTHER);
  }
  // After realtime_leave the policy is ordinary whether or not entering worked.
  EXPECT_EQ(r.policy_after_leave, SCHED_OTHER);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer makes mlockall do nothing
  if (allowed.locked) { EXPECT_GT(r.locked_kb, 0); }
#endif
}

// ids holds the real, effective and saved user ids, then the same three group ids.
struct DropReport {
  bool dropped, no_caps, regained;
  int policy_before, policy_after;
  unsigned ids[6];
  int no_new_privs, rawio_bounded;
  long locked_kb_before, locked_kb_after;
  rlim_t memlock_at_start, memlock_after;  // RLIMIT_MEMLOCK's soft limit
  bool allocated;
  char message[256];
};

rlim_t memlock_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  return limit.rlim_cur;
}

// Real-time entered as the run does, then the privileges dropped.
void drop_and_look(DropReport& r) {
  // Real-time is entered first, as in a run, so the drop is checked for keeping the policy, the
  // locked memory and the memlock limit.
  r.memlock_at_start = memlock_limit();
  char note[256];
  realtime_enter(note, sizeof note);
  r.policy_before = sched_getscheduler(0);
  r.locked_kb_before = locked_kb();
  r.dropped = privileges_drop(r.message, sizeof r.message);
  r.memlock_after = memlock_limit();
  r.no_caps = no_capabilities();
  uid_t u[3];
  gid_t g[3];
  getresuid(&u[0], &u[1], &u[2]);
  getresgid(&g[0], &g[1], &g[2]);
  for (int i = 0; i < 3; ++i) r.ids[i] = u[i], r.ids[3 + i] = g[i];
  // -1 leaves an id unchanged, so only the effective id is asked back to 0; success for either the
  // user or the group counts as privileges regained.
  r.regained = setresuid(-1, 0, -1) == 0 || setresgid(-1, 0, -1) == 0;
  r.no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
  // Returns 1 while CAP_SYS_RAWIO is still in the bounding set, 0 once it is gone.
  r.rawio_bounded = prctl(PR_CAPBSET_READ, CAP_SYS_RAWIO, 0, 0, 0);
  r.policy_after = sched_getscheduler(0);
  r.locked_kb_after = locked_kb();
  // Memory locked for the future must not starve the program once privileges are gone.
  const std::size_t size = 64u << 20;
  char* block = static_cast<char*>(std::malloc(size));
  if (block) std::memset(block, 1, size);
  r.allocated = block != nullptr;
  std::free(block);
}

// The child inherits the test's ids, so after the drop all three user ids must equal getuid() and
// all three group ids getgid().
TEST(PrivilegesDrop, LeavesTheRealUserWithNoCapabilityAndKeepsTheRealtimeState) {
  const auto r = in_child<DropReport>([](DropReport& r) { drop_and_look(r); });
  EXPECT_TRUE(r.dropped) << r.message;
  EXPECT_TRUE(r.no_caps);
  EXPECT_EQ(r.memlock_after, r.memlock_at_start);  // whatever realtime_enter lifted it to
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.ids[i], getuid());
  for (int i = 3; i < 6; ++i) EXPECT_EQ(r.ids[i], getgid());
  EXPECT_EQ(r.no_new_privs, 1);
  EXPECT_EQ(r.policy_after, r.policy_before);
  EXPECT_GE(r.locked_kb_after, r.locked_kb_before);
  EXPECT_TRUE(r.allocated);
  // Removing a capability from the bounding set needs CAP_SETPCAP, so the bounding set is checked
  // only where the test holds it.
  if (has_effective(CAP_SETPCAP)) { EXPECT_EQ(r.rawio_bounded, 0); }
}

struct SetIdCase {
  const char* what;
  unsigned uids[3], gids[3];  // real, effective, saved as the program starts
};

// Played by a root test: a plain user (65534) running set-ID programs.
const SetIdCase set_id_cases[] = {
    {"set-user-ID root", {65534, 0, 0}, {65534, 65534, 65534}},
    {"set-group-ID root", {65534, 65534, 65534}, {65534, 0, 0}},
    {"set-user-ID and set-group-ID", {65534, 0, 0}, {65534, 0, 0}},
    {"only the saved user left privileged", {65534, 65534, 0}, {65534, 65534, 65534}},
};

TEST(PrivilegesDrop, ASetIdProgramGoesBackToTheRealUserForGood) {
  if (geteuid() != 0 || !has_effective(CAP_SETUID) || !has_effective(CAP_SETGID))
    GTEST_SKIP() << "playing a set-ID program needs root";
  for (const SetIdCase& c : set_id_cases) {
    const auto r = in_child<DropReport>([&c](DropReport& r) {
      // Group ids are set first: once the user ids change, the child may no longer be allowed to
      // set the group ids, as in the case with only the saved user privileged.
      if (setresgid(c.gids[0], c.gids[1], c.gids[2]) != 0 ||
          setresuid(c.uids[0], c.uids[1], c.uids[2]) != 0)
        _exit(3);
      drop_and_look(r);
    });
    EXPECT_TRUE(r.dropped) << c.what << ": " << r.message;
    EXPECT_TRUE(r.no_caps) << c.what;
    EXPECT_FALSE(r.regained) << c.what;
    // All six ids, saved ones included, must end as 65534, so no way back to root remains.
    for (unsigned id : r.ids) EXPECT_EQ(id, 65534u) << c.what;
    EXPECT_EQ(r.no_new_privs, 1) << c.what;
    EXPECT_EQ(r.memlock_after, r.memlock_at_start) << c.what;
  }
}

struct KeptReport {
  bool dropped;
  std::uint64_t effective_kept, permitted_kept, effective_after;
};

// The two 32-bit words are joined into one mask with the second word in the high half; a failed
// capget leaves the zero-filled sets and gives 0.
std::uint64_t capability_set(bool permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  syscall(SYS_capget, &header, d);
  return permitted ? d[0].permitted | std::uint64_t{d[1].permitted} << 32
                   : d[0].effective | std::uint64_t{d[1].effective} << 32;
}

// A run by root keeps CAP_DAC_OVERRIDE alone for its report, then gives it up too.
TEST(PrivilegesDrop, KeepsOneCapabilityUntilItIsGivenUp) {
  if (!has_effective(CAP_DAC_OVERRIDE)) GTEST_SKIP() << "keeping CAP_DAC_OVERRIDE needs it";
  const auto r = in_child<KeptReport>([](KeptReport& r) {
    char message[256];
    // The third argument keeps one capability; effective and permitted must then both hold exactly
    // its bit.
    r.dropped = privileges_drop(message, sizeof message, CAP_DAC_OVERRIDE);
    r.effective_kept = capability_set(false);
    r.permitted_kept = capability_set(true);
    privileges_drop_kept();
    // Effective and permitted are joined, so any capability left in either fails the check.
    r.effective_after = capability_set(false) | capability_set(true);
  });
  EXPECT_TRUE(r.dropped);
  EXPECT_EQ(r.effective_kept, std::uint64_t{1} << CAP_DAC_OVERRIDE);
  EXPECT_EQ(r.permitted_kept, std::uint64_t{1} << CAP_DAC_OVERRIDE);
  EXPECT_EQ(r.effective_after, 0u);
}

struct DumpableReport {
  bool held, dropped;
  int dumpable_after_guard, dumpable_after_drop, dumpable_after_kept;
};

// Each way a run can start, played by a root test in a child: whether it holds anything
// to give up, and whether it is dumpable (by its user) once guarded, once its
// privileges are dropped, and once the capability kept for the report is gone too.
struct DumpableCase {
  const char* what;
  void (*become)();  // turns the root child into that run
  bool held;
};

// Without PR_SET_KEEPCAPS, leaving uid 0 would clear the permitted set; it stays, but the
// effective set is still cleared, so it is copied back from permitted with capset.
void keep_capabilities_as_user() {  // a file capability: the user's ids, capabilities held
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    _exit(3);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  syscall(SYS_capget, &header, d);
  for (auto& set : d) set.effective = set.permitted;
  if (syscall(SYS_capset, &header, d) != 0) _exit(3);
}

const DumpableCase dumpable_cases[] = {
    {"root", [] {}, true},
    {"set-user-ID root", [] {
       // The real user is 65534 while the effective and saved users stay root.
       if (setresuid(65534, 0, 0) != 0) _exit(3);
     }, true},
    {"set-group-ID root", [] {
       // Group ids change while the child is still root; then every user id becomes 65534, leaving
       // only the groups privileged.
       if (setresgid(65534, 0, 0) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
     }, true},
    {"a file capability", keep_capabilities_as_user, true},
    {"an ordinary user", [] {
       if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
     }, false},
};

TEST(PrivilegesGuard, ARunHoldingAnythingStaysUndumpableThroughItsDrop) {
  if (geteuid() != 0 || !has_effective(CAP_SETUID) || !has_effective(CAP_SETGID))
    GTEST_SKIP() << "playing privileged programs needs root";
  for (const DumpableCase& c : dumpable_cases) {
    SCOPED_TRACE(c.what);
    const auto r = in_child<DumpableReport>([&c](DumpableReport& r) {
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // as an exec of the copy would leave it
      c.become();
      // Changing ids can make the kernel clear the dumpable flag, so it is set again to start each
      // case from the same state.
      if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
      // held is read before the guard, so it reflects only how the run started.
      r.held = privileges_held();
      privileges_guard();
      r.dumpable_after_guard = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
      char message[256];
      r.dropped = privileges_drop(message, sizeof message, CAP_DAC_OVERRIDE);
      r.dumpable_after_drop = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
      privileges_drop_kept();
      r.dumpable_after_kept = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    });
    EXPECT_EQ(r.held, c.held);
    EXPECT_TRUE(r.dropped);
    // A run holding anything must stay undumpable at all three points, while the ordinary user
    // stays dumpable throughout, so the guard acts only on runs that hold something.
    const int expected = c.held ? 0 : 1;
    EXPECT_EQ(r.dumpable_after_guard, expected);
    EXPECT_EQ(r.dumpable_after_drop, expected);
    EXPECT_EQ(r.dumpable_after_kept, expected);
  }
}

}  // namespace
