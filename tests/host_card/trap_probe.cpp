// trap_probe: the host-card test's probe of the tracer itself, run under host_card_tracer
// with its default card (a healthy TXB-2 at 0x238). It asks for ports with ioperm and
// uses them with the instruction forms a program may use; nothing of the library.
//
//   trap_probe forms        each form of in and out once, and what it read
//   trap_probe cost N       N reads of the counter port (0x23D), under SCHED_FIFO where
//                           allowed: the time each took, and how the counter moved
//                           between two reads
//   trap_probe outside      a read of port 0x80, never granted: the tracer must fault it
//   trap_probe revoked      a read of 0x23D after its permission was taken back
//   trap_probe straddle     a 16-bit read of 0x23F-0x240, of which 0x240 was not granted
//
// The fault cases end by SIGSEGV (no handler is installed), as on a PC whose kernel
// refused the port; a line on standard output first names the access.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::uint16_t base = 0x238;

long ioperm_call(unsigned long from, unsigned long num, int on) {
  return syscall(SYS_ioperm, from, num, on);
}

void need_ports(unsigned long from, unsigned long num) {
  if (ioperm_call(from, num, 1) != 0) {
    std::printf("trap_probe: ioperm(0x%lX, %lu, 1) failed: %s\n", from, num, std::strerror(errno));
    std::exit(2);
  }
}

#if defined(__x86_64__)
// in al, dx with the rest of RAX given: the read must leave it as it was.
std::uint64_t in8_keeping(std::uint16_t port, std::uint64_t rax) {
  asm volatile("inb %w1, %b0" : "+a"(rax) : "d"(port) : "memory");
  return rax;
}
std::uint8_t in8(std::uint16_t port) {
  std::uint8_t v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "d"(port) : "memory");
  return v;
}
std::uint16_t in16(std::uint16_t port) {
  std::uint16_t v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "d"(port) : "memory");
  return v;
}
// in eax, dx with RAX full: the top half must come back clear.
std::uint64_t in32_from_full(std::uint16_t port) {
  std::uint64_t rax = ~0ull;
  asm volatile("inl %w1, %k0" : "+a"(rax) : "d"(port) : "memory");
  return rax;
}
void out8(std::uint16_t port, std::uint8_t v) { asm volatile("outb %b0, %w1" : : "a"(v), "d"(port) : "memory"); }
void out16(std::uint16_t port, std::uint16_t v) { asm volatile("outw %w0, %w1" : : "a"(v), "d"(port) : "memory"); }
void out8_port61(std::uint8_t v) { asm volatile("outb %b0, $0x61" : : "a"(v) : "memory"); }
std::uint8_t in8_port61() {
  std::uint8_t v;
  asm volatile("inb $0x61, %b0" : "=a"(v) : : "memory");
  return v;
}

// The card's registers through the status and data ports (b+2 index, b+3 data), then
// the 16- and 32-bit forms over b+0 to b+3, then the immediate forms on port 0x61.
int forms() {
  need_ports(base, 8);
  need_ports(0x61, 1);
  out8(base + 2, 5);     // out dx, al: register index 5
  out8(base + 3, 0xA5);  // register 5 = 0xA5
  std::printf("forms: in al,dx 0x%04X = 0x%02X\n", base + 3, in8(base + 3));
  std::printf("forms: in al,dx 0x%04X = 0x%02X\n", base + 2, in8(base + 2));
  std::printf("forms: in al,dx keeps rax: 0x%016llX\n",
              static_cast<unsigned long long>(in8_keeping(base + 3, 0x1122334455667788ull)));
  std::printf("forms: in ax,dx 0x%04X = 0x%04X\n", base + 2, in16(base + 2));
  std::printf("forms: in eax,dx 0x%04X = 0x%016llX\n", base,
              static_cast<unsigned long long>(in32_from_full(base)));
  out16(base + 2, 0x5A06);  // out dx, ax: index 6, then register 6 = 0x5A
  std::printf("forms: out dx,ax then in al,dx 0x%04X = 0x%02X\n", base + 3, in8(base + 3));
  out8_port61(0x00);  // out imm8, al
  std::printf("forms: in al,imm8 0x61 = 0x%02X\n", in8_port61());
  const long refused = ioperm_call(0xFFFF, 2, 1);
  std::printf("forms: ioperm(0xFFFF, 2, 1) = %ld (%s)\n", refused, std::strerror(errno));
  return 0;
}

std::int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Under SCHED_FIFO at the priority txbtest measures at, with memory locked, where the
// system allows, so that the figure is the one txbtest meets.
bool realtime() {
  sched_param param{};
  param.sched_priority = 80;
  return sched_setscheduler(0, SCHED_FIFO, &param) == 0 && mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
}

int cost(long n) {
  if (n <= 0) return 64;
  const bool rt = realtime();
  need_ports(base + 5, 1);
  std::uint8_t last = in8(base + 5);
  long moves = 0, jumps = 0;  // reads that found the counter moved; moved by more than one
  int biggest = 0;
  const std::int64_t start = now_ns();
  for (long i = 0; i < n; ++i) {
    const std::uint8_t v = in8(base + 5);
    const int step = static_cast<std::uint8_t>(v - last);
    if (step != 0) ++moves;
    if (step > 1) ++jumps;
    if (step > biggest) biggest = step;
    last = v;
  }
  const std::int64_t took = now_ns() - start;
  std::printf("trap_probe: %ld reads of 0x%04X in %.3f s, %.1f us each (%s); the counter "
              "moved at %ld of them, by more than one step at %ld (biggest %d)\n",
              n, base + 5, static_cast<double>(took) / 1e9,
              static_cast<double>(took) / 1e3 / static_cast<double>(n),
              rt ? "SCHED_FIFO" : "no real-time scheduling", moves, jumps, biggest);
  return 0;
}

int fault(const char* which) {
  if (std::strcmp(which, "outside") == 0) {
    need_ports(base, 8);
    std::printf("trap_probe: reading port 0x0080\n");
    std::fflush(stdout);
    in8(0x80);
  } else if (std::strcmp(which, "revoked") == 0) {
    need_ports(base, 8);
    if (ioperm_call(base + 5, 1, 0) != 0) return 2;
    std::printf("trap_probe: reading port 0x%04X\n", base + 5);
    std::fflush(stdout);
    in8(base + 5);
  } else {
    need_ports(base, 8);
    std::printf("trap_probe: reading ports 0x%04X-0x%04X\n", base + 7, base + 8);
    std::fflush(stdout);
    in16(base + 7);
  }
  std::printf("trap_probe: the read returned\n");
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(__x86_64__)
  if (argc == 2 && std::strcmp(argv[1], "forms") == 0) return forms();
  if (argc == 3 && std::strcmp(argv[1], "cost") == 0) return cost(std::atol(argv[2]));
  if (argc == 2 && (std::strcmp(argv[1], "outside") == 0 || std::strcmp(argv[1], "revoked") == 0 ||
                    std::strcmp(argv[1], "straddle") == 0))
    return fault(argv[1]);
#endif
  (void)argv;
  std::fprintf(stderr, "usage: trap_probe forms | cost N | outside | revoked | straddle\n");
  return 64;
}
