// host_card_tracer: runs a program as if on a PC with a TXB card in it and a kernel that
// grants I/O ports, on a machine that has neither. The program runs unchanged under
// ptrace:
//   - its ioperm calls stop it (a seccomp filter returns SECCOMP_RET_TRACE for them);
//     the tracer answers each as a kernel that allows ports would (0, or EINVAL for a
//     range past port 0xFFFF), keeps the permissions it gave, and the real call is
//     skipped;
//   - each in or out then faults (no permission: a general protection fault, SIGSEGV
//     with si_code SI_KERNEL); the tracer decodes the instruction at RIP, serves it from
//     the platform's own simulated bus (the cards given with --card, and the system
//     board's timer channel 2 and port 0x61) at the host's monotonic clock, sets AL,
//     AX or EAX for a read, steps RIP past it and lets the program go on;
//   - an access to a port the program was not granted gets the fault delivered, as the
//     kernel would deliver it;
//   - every other signal (the program's timer tick among them) is passed on.
//
//   host_card_tracer [--card SPEC]... [--seed N] [--log FILE] [--no-realtime] -- PROGRAM [ARG]...
//   host_card_tracer --check
//
// --card and --seed are the simulator's (see 'txbtest --help'); with no --card, one
// healthy TXB-2 at 0x238. --log FILE: what the tracer saw, one fact a line, written at
// the end (nothing is written while the program runs). The tracer and the program share
// one processor (the program inherits it), and the tracer runs under SCHED_FIFO, one
// above the program's real-time priority, with its memory locked, where the system
// allows (--no-realtime: not), so that serving a port is not held off by other work; the
// program starts under the ordinary policy whatever the tracer's.
//
// Exit status: the program's own; 128 + N when signal N ended it; 125 when the tracer
// itself failed (one line on standard error says why). --check traces a built-in child
// that asks for a port and reads it: 0 when that works here, else 1 with the reason.
//
// Not served: the string forms (ins, outs), iopl, and the program's children (a forked
// child is not traced).
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/internal/bus.h"
#include "platform/internal/card.h"
#include "platform/internal/speaker.h"
#include "platform/sim.h"

namespace {

constexpr int status_tracer_failed = 125;
constexpr int status_usage = 64;

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: host_card_tracer [--card SPEC]... [--seed N] [--log FILE] [--no-realtime]"
               " -- PROGRAM [ARG]...\n"
               "       host_card_tracer --check\n"
               "Runs PROGRAM under ptrace on a simulated card: its ioperm calls are granted,\n"
               "its port accesses served from the simulated bus, an access outside the ports\n"
               "it was granted faults. --card and --seed are the simulator's.\n");
}

#if defined(__x86_64__)

// ---- the machine the program sees ----------------------------------------------------

Bus bus;
Speaker speaker;
TxbCard cards[sim_max_cards];
std::int64_t origin_ns;  // the cards were powered on at this moment of the monotonic clock

std::int64_t monotonic_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The bus as the platform's machine plugs it in: the board's ports (the speaker's), then
// the cards, powered on at time 0; on the real clock, so that every read reaches the
// card.
void plug_in(const SimConfig& config) {
  bus_reset(&bus, false);
  speaker_reset(&speaker);
  speaker_plug(&speaker, &bus);
  for (int i = 0; i < config.card_count; ++i) {
    txb_power_on(&cards[i], config.cards[i], txb_seed(config.seed, i), 0);
    txb_plug(&cards[i], &bus);
  }
}

// The program's port permissions, one bit a port, as the kernel keeps them per thread.
constexpr unsigned port_count = 65536;
std::uint8_t granted[port_count / 8];

bool is_granted(unsigned port) { return port < port_count && (granted[port >> 3] >> (port & 7)) & 1; }

void set_granted(unsigned port, bool on) {
  const auto bit = static_cast<std::uint8_t>(1u << (port & 7));
  if (on) granted[port >> 3] |= bit;
  else granted[port >> 3] &= static_cast<std::uint8_t>(~bit);
}

// ---- what the tracer saw, written to the log at the end --------------------------------

struct IopermCall {
  unsigned long from, num, turn_on;
  long result;
};
constexpr int max_logged = 64;

struct Seen {
  IopermCall ioperm[max_logged];
  int ioperm_calls;
  std::uint64_t reads, writes;        // port accesses served
  std::uint32_t port_reads[port_count], port_writes[port_count];
  struct Fault {
    unsigned port;
    bool write;
    int size;
  } faults[max_logged];
  int fault_count;                     // accesses outside the granted ports: faulted
  std::uint64_t signals[65];           // signals passed on, by number
  std::uint64_t memory_faults;         // SIGSEGVs that were not port accesses
  // The tracer's own time per port access, from the stop's report to the program going
  // on again, in microseconds (the last bucket: that or more).
  std::uint64_t service_us[4096];
  std::int64_t worst_service_ns;
  std::int64_t started_ns, ended_ns;
  bool realtime;
  int processor;                       // where the tracer and the program ran; -1: anywhere
};
Seen seen;

void note_service(std::int64_t ns) {
  std::int64_t us = ns / 1000;
  if (us >= 4095) us = 4095;
  ++seen.service_us[us];
  if (ns > seen.worst_service_ns) seen.worst_service_ns = ns;
}

// The service time (µs) that `fraction` of the accesses took at most.
std::int64_t service_percentile(double fraction) {
  std::uint64_t total = 0;
  for (std::uint64_t n : seen.service_us) total += n;
  if (total == 0) return 0;
  const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(total) + 0.999999);
  std::uint64_t sum = 0;
  for (int us = 0; us < 4096; ++us)
    if ((sum += seen.service_us[us]) >= wanted) return us;
  return 4095;
}

// Ranges of the granted ports: "0x042-0x043 0x061 ...".
void print_granted(std::FILE* f) {
  bool any = false;
  for (unsigned p = 0; p < port_count;) {
    if (!is_granted(p)) {
      ++p;
      continue;
    }
    unsigned last = p;
    while (last + 1 < port_count && is_granted(last + 1)) ++last;
    if (last == p) std::fprintf(f, " 0x%04X", p);
    else std::fprintf(f, " 0x%04X-0x%04X", p, last);
    any = true;
    p = last + 1;
  }
  if (!any) std::fprintf(f, " none");
  std::fprintf(f, "\n");
}

void write_log(const char* path, int wait_status) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) {
    std::fprintf(stderr, "host_card_tracer: cannot write %s: %s\n", path, std::strerror(errno));
    return;
  }
  std::fprintf(f, "realtime %s\n", seen.realtime ? "yes" : "no");
  std::fprintf(f, "processor %d\n", seen.processor);
  for (int i = 0; i < seen.ioperm_calls && i < max_logged; ++i) {
    const IopermCall& c = seen.ioperm[i];
    std::fprintf(f, "ioperm 0x%04lX %lu %lu = %ld\n", c.from, c.num, c.turn_on, c.result);
  }
  std::fprintf(f, "ioperm_calls %d\n", seen.ioperm_calls);
  std::fprintf(f, "granted");
  print_granted(f);
  std::fprintf(f, "accesses %llu\n", static_cast<unsigned long long>(seen.reads + seen.writes));
  std::fprintf(f, "reads %llu\n", static_cast<unsigned long long>(seen.reads));
  std::fprintf(f, "writes %llu\n", static_cast<unsigned long long>(seen.writes));
  for (unsigned p = 0; p < port_count; ++p)
    if (seen.port_reads[p] || seen.port_writes[p])
      std::fprintf(f, "port 0x%04X %u %u\n", p, seen.port_reads[p], seen.port_writes[p]);
  for (int i = 0; i < seen.fault_count && i < max_logged; ++i)
    std::fprintf(f, "fault 0x%04X %s %d\n", seen.faults[i].port,
                 seen.faults[i].write ? "out" : "in", seen.faults[i].size);
  std::fprintf(f, "faults %d\n", seen.fault_count);
  std::fprintf(f, "memory_faults %llu\n", static_cast<unsigned long long>(seen.memory_faults));
  for (int s = 1; s < 65; ++s)
    if (seen.signals[s])
      std::fprintf(f, "signal %s %llu\n", sigabbrev_np(s) ? sigabbrev_np(s) : "?",
                   static_cast<unsigned long long>(seen.signals[s]));
  std::fprintf(f, "service_us median %lld p99 %lld worst %.1f\n",
               static_cast<long long>(service_percentile(0.5)),
               static_cast<long long>(service_percentile(0.99)),
               static_cast<double>(seen.worst_service_ns) / 1000.0);
  std::fprintf(f, "wall_ms %.1f\n", static_cast<double>(seen.ended_ns - seen.started_ns) / 1e6);
  if (WIFEXITED(wait_status)) std::fprintf(f, "exit %d\n", WEXITSTATUS(wait_status));
  else if (WIFSIGNALED(wait_status))
    std::fprintf(f, "killed %s\n", sigabbrev_np(WTERMSIG(wait_status)) ? sigabbrev_np(WTERMSIG(wait_status)) : "?");
  std::fclose(f);
}

// ---- the program's side: set up to be traced ------------------------------------------

// ioperm stops the program for the tracer; every other call goes to the kernel.
bool trace_ioperm_calls() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // A filter needs no_new_privs without CAP_SYS_ADMIN; a program on the host bus sets it
  // itself once it has its ports, so it changes nothing the program relies on.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// In the child: be traced, stop so that the tracer can set its options, then filter.
// A failure is told on standard error and ends the child with status_tracer_failed.
void become_tracee() {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "host_card_tracer: ptrace is not allowed here (PTRACE_TRACEME: %s)\n",
                 std::strerror(errno));
    _exit(status_tracer_failed);
  }
  raise(SIGSTOP);
  if (!trace_ioperm_calls()) {
    std::fprintf(stderr, "host_card_tracer: cannot filter the ioperm calls (seccomp: %s)\n",
                 std::strerror(errno));
    _exit(status_tracer_failed);
  }
}

// The child of --check: asks for the card's ports and reads the status port (a ready
// TXB-2's: 0x00).
[[noreturn]] void check_child() {
  become_tracee();
  if (syscall(SYS_ioperm, 0x238, 8, 1) != 0) _exit(2);
  std::uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "d"(std::uint16_t{0x23A}) : "memory");
  _exit(value == 0x00 ? 0 : 3);
}

// ---- the tracer's side ---------------------------------------------------------------

// An in or out at RIP: its direction, its width (1, 2 or 4 bytes), where its port
// comes from and its length. Prefixes met: operand size (0x66) and REX, which leaves
// in and out as they are.
struct PortInstruction {
  bool write;
  int size;
  bool immediate;
  std::uint8_t port8;
  int length;
};

bool decode(const std::uint8_t* code, int available, PortInstruction* insn) {
  int i = 0;
  bool operand16 = false;
  for (; i < available; ++i) {
    if (code[i] == 0x66) operand16 = true;
    else if ((code[i] & 0xF0) == 0x40) continue;  // REX
    else break;
  }
  if (i >= available) return false;
  const std::uint8_t op = code[i];
  const bool wide = op & 1;
  insn->size = wide ? (operand16 ? 2 : 4) : 1;
  insn->write = op & 2;
  switch (op) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:  // in al/eax, imm8; out imm8, al/eax
      if (i + 1 >= available) return false;
      insn->immediate = true;
      insn->port8 = code[i + 1];
      insn->length = i + 2;
      return true;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:  // in al/eax, dx; out dx, al/eax
      insn->immediate = false;
      insn->port8 = 0;
      insn->length = i + 1;
      return true;
    default:
      return false;
  }
}

// The port instructions met so far, by address: a program's code does not change, and
// a read of it is a system call the next access at that address need not make.
struct DecodedAt {
  unsigned long long rip;  // 0: empty
  PortInstruction insn;
};
DecodedAt decoded[256];

bool instruction_at(pid_t pid, unsigned long long rip, PortInstruction* insn) {
  DecodedAt& slot = decoded[(rip ^ (rip >> 8)) & 255];
  if (slot.rip == rip) {
    *insn = slot.insn;
    return true;
  }
  std::uint8_t code[16];
  int available = 0;
  for (int word = 0; word < 2; ++word) {  // the second word only if the first is all prefixes
    errno = 0;
    const long bytes = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(rip + 8 * word), nullptr);
    if (errno != 0) break;
    std::memcpy(code + 8 * word, &bytes, 8);
    available += 8;
    if (decode(code, available, insn)) {
      slot = {rip, *insn};
      return true;
    }
  }
  return false;
}

[[noreturn]] void tracer_failed(const char* what) {
  std::fprintf(stderr, "host_card_tracer: %s: %s\n", what, std::strerror(errno));
  std::exit(status_tracer_failed);
}

bool cont(pid_t pid, int signal) {
  return ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal))) == 0;
}

// The program's ioperm(from, num, turn_on), answered as the kernel does it for a
// process that may have the ports.
void answer_ioperm(pid_t pid) {
  user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) tracer_failed("PTRACE_GETREGS");
  const unsigned long from = regs.rdi, num = regs.rsi, turn_on = regs.rdx;
  long result = 0;
  if (from + num <= from || from + num > port_count) {
    result = -EINVAL;
  } else {
    for (unsigned long p = from; p < from + num; ++p) set_granted(static_cast<unsigned>(p), turn_on != 0);
  }
  if (seen.ioperm_calls < max_logged) seen.ioperm[seen.ioperm_calls] = {from, num, turn_on, result};
  ++seen.ioperm_calls;
  regs.orig_rax = static_cast<unsigned long long>(-1);  // the kernel skips the call...
  regs.rax = static_cast<unsigned long long>(result);   // ...and this is what it returns
  if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) tracer_failed("PTRACE_SETREGS");
}

// A SIGSEGV stop: a port access to serve, one to fault, or a fault of the program's own.
// Returns the signal to continue with.
int serve_fault(pid_t pid, const siginfo_t& info, std::int64_t stopped) {
  if (info.si_code != SI_KERNEL) {  // a page fault, or a signal someone sent
    ++seen.memory_faults;
    return SIGSEGV;
  }
  user_regs_struct regs;
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) tracer_failed("PTRACE_GETREGS");
  PortInstruction insn;
  if (!instruction_at(pid, regs.rip, &insn)) {
    ++seen.memory_faults;
    return SIGSEGV;
  }
  const unsigned port = insn.immediate ? insn.port8 : static_cast<unsigned>(regs.rdx & 0xFFFF);
  for (int i = 0; i < insn.size; ++i) {
    if (is_granted(port + static_cast<unsigned>(i))) continue;
    if (seen.fault_count < max_logged) seen.faults[seen.fault_count] = {port, insn.write, insn.size};
    ++seen.fault_count;
    return SIGSEGV;  // the fault the kernel would deliver, its siginfo as it came
  }
  const std::int64_t t = stopped - origin_ns;
  if (insn.write) {
    for (int i = 0; i < insn.size; ++i) {
      const auto p = static_cast<std::uint16_t>(port + static_cast<unsigned>(i));
      bus_write(&bus, p, static_cast<std::uint8_t>(regs.rax >> (8 * i)), t);
      ++seen.port_writes[p];
    }
    ++seen.writes;
  } else {
    std::uint32_t value = 0;
    for (int i = 0; i < insn.size; ++i) {
      const auto p = static_cast<std::uint16_t>(port + static_cast<unsigned>(i));
      value |= static_cast<std::uint32_t>(bus_read(&bus, p, t)) << (8 * i);
      ++seen.port_reads[p];
    }
    // AL and AX keep the rest of RAX; EAX, as every 32-bit result, clears its top half.
    if (insn.size == 1) regs.rax = (regs.rax & ~0xFFull) | value;
    else if (insn.size == 2) regs.rax = (regs.rax & ~0xFFFFull) | value;
    else regs.rax = value;
    ++seen.reads;
  }
  regs.rip += static_cast<unsigned long long>(insn.length);
  if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) tracer_failed("PTRACE_SETREGS");
  return 0;
}

// Follows the child from its first stop to its end; returns its wait status. Sets
// `traced` once the child stopped under the tracer.
int trace(pid_t pid, bool* traced) {
  *traced = false;
  int status;
  for (;;) {
    if (waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      tracer_failed("waitpid");
    }
    const std::int64_t stopped = monotonic_ns();
    if (WIFEXITED(status) || WIFSIGNALED(status)) return status;
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (!*traced) {  // the child's own SIGSTOP: set the options, swallow it
      *traced = true;
      const long options = PTRACE_O_EXITKILL | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEEXEC;
      if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(options)) != 0)
        tracer_failed("PTRACE_SETOPTIONS");
      if (!cont(pid, 0)) tracer_failed("PTRACE_CONT");
      continue;
    }
    int deliver = 0;
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      answer_ioperm(pid);
    } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
      // the program is in place: nothing to do
    } else {
      siginfo_t info;
      if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0) {
        // A group stop (SIGSTOP and the like, already passed on): let it go on.
        if (errno != EINVAL) tracer_failed("PTRACE_GETSIGINFO");
      } else if (sig == SIGSEGV) {
        deliver = serve_fault(pid, info, stopped);
        if (deliver == 0) note_service(monotonic_ns() - stopped);
      } else {
        deliver = sig;
      }
      if (deliver > 0 && deliver < 65) ++seen.signals[deliver];
    }
    if (!cont(pid, deliver)) {
      if (errno == ESRCH) continue;  // killed meanwhile: waitpid tells
      tracer_failed("PTRACE_CONT");
    }
  }
}

// The tracer and the program on one processor, the last the tracer may use: each access
// then hands the processor from one to the other and back, where on two processors
// every hand-over would be a wake-up across them (under SCHED_FIFO the woken one is
// moved off a processor running a real-time task), which costs several times as much
// on a virtual machine. -1 when the tracer may use one processor only, or the system
// does not tell.
int pin_to_one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return -1;
  int last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) last = cpu;
  CPU_ZERO(&set);
  CPU_SET(last, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? last : -1;
}

// SCHED_FIFO one above the program's real-time priority (80), memory locked; the child
// starts under SCHED_OTHER (SCHED_RESET_ON_FORK).
bool enter_realtime() {
  sched_param param{};
  param.sched_priority = 81;
  const bool scheduled = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
  const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
  return scheduled && locked;
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

int run_check() {
  SimConfig config;
  char message[256];
  char name[] = "host_card_tracer";
  char* argv[] = {name, nullptr};
  sim_parse_args(1, argv, &config, message, sizeof message);
  plug_in(config);
  origin_ns = monotonic_ns();
  const pid_t pid = fork();
  if (pid < 0) tracer_failed("fork");
  if (pid == 0) check_child();
  bool traced;
  const int status = trace(pid, &traced);
  if (!traced || (WIFEXITED(status) && WEXITSTATUS(status) == status_tracer_failed))
    return 1;  // the child said why
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && seen.ioperm_calls == 1 && seen.reads == 1)
    return 0;
  std::fprintf(stderr, "host_card_tracer: the check's child ended with status %d after %d ioperm "
               "calls and %llu port reads served\n", exit_status_of(status), seen.ioperm_calls,
               static_cast<unsigned long long>(seen.reads));
  return 1;
}

#endif  // __x86_64__

}  // namespace

int main(int argc, char** argv) {
  // The simulator's own options, handed to its parser: --card and --seed only.
  char* sim_words[2 * 64 + 1];
  int sim_count = 0;
  sim_words[sim_count++] = argv[0];
  const char* log_path = nullptr;
  bool realtime = true, check = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char* w = argv[i];
    if (std::strcmp(w, "--") == 0) {
      ++i;
      break;
    }
    if (std::strcmp(w, "--help") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(w, "--check") == 0) {
      check = true;
    } else if (std::strcmp(w, "--no-realtime") == 0) {
      realtime = false;
    } else if ((std::strcmp(w, "--card") == 0 || std::strcmp(w, "--seed") == 0 ||
                std::strcmp(w, "--log") == 0) && i + 1 < argc) {
      if (w[2] == 'l') {
        log_path = argv[++i];
      } else if (sim_count + 2 < static_cast<int>(sizeof sim_words / sizeof sim_words[0])) {
        sim_words[sim_count++] = argv[i];
        sim_words[sim_count++] = argv[++i];
      }
    } else {
      std::fprintf(stderr, "host_card_tracer: unexpected word '%s'\n", w);
      usage(stderr);
      return status_usage;
    }
  }
#if defined(__x86_64__)
  if (check) return run_check();
  if (i >= argc) {
    std::fprintf(stderr, "host_card_tracer: no program given after '--'\n");
    usage(stderr);
    return status_usage;
  }
  sim_words[sim_count] = nullptr;
  static SimConfig config;
  char message[512];
  if (sim_parse_args(sim_count, sim_words, &config, message, sizeof message) != sim_args_run) {
    std::fprintf(stderr, "host_card_tracer: %s\n", message);
    return status_usage;
  }
  // Ctrl-C reaches the program and the tracer alike: the program decides what it means.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  seen.processor = pin_to_one_processor();  // the program inherits it
  seen.realtime = realtime && enter_realtime();
  plug_in(config);
  origin_ns = monotonic_ns();
  seen.started_ns = origin_ns;
  const pid_t pid = fork();
  if (pid < 0) tracer_failed("fork");
  if (pid == 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    become_tracee();
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "host_card_tracer: cannot run %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }
  bool traced;
  const int status = trace(pid, &traced);
  seen.ended_ns = monotonic_ns();
  if (log_path) write_log(log_path, status);
  if (!traced) {
    std::fprintf(stderr, "host_card_tracer: the program ended before it could be traced\n");
    return status_tracer_failed;
  }
  return exit_status_of(status);
#else
  (void)log_path;
  (void)realtime;
  (void)check;
  std::fprintf(stderr, "host_card_tracer: runs on x86-64 only\n");
  return check ? 1 : status_tracer_failed;
#endif
}
