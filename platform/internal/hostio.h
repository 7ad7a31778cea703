// The host PC's own I/O ports, and what a run on them needs from Linux: the kernel's
// port permissions for exactly the ports the program touches, the drivers that claim
// those ports, real-time scheduling with locked memory, and giving up privileges.
//
// Port access is x86 only. On other processors everything here compiles, hostio_acquire
// refuses (exit_unavailable) and hostio_in / hostio_out must never be reached.
// Messages and notes are one line each, without the program's name or a newline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/exit_status.h"

// The card's candidate bases, and at each the ports of the card the program touches:
// base + 0 to base + 3, base + 5 and base + 7 (bit n of the mask: base + n).
inline constexpr std::uint16_t hostio_card_bases[] = {0x238, 0x298, 0x2B8, 0x2D8};
inline constexpr unsigned hostio_card_offsets = 0xAF;

// Every port granted, ascending: the card ports at each base, then the system board's
// interval timer channel 2 (0x42), its control word (0x43) and system control (0x61).
inline constexpr std::uint16_t hostio_granted_ports[] = {
    0x042, 0x043, 0x061,                              //
    0x238, 0x239, 0x23A, 0x23B, 0x23D, 0x23F,         //
    0x298, 0x299, 0x29A, 0x29B, 0x29D, 0x29F,         //
    0x2B8, 0x2B9, 0x2BA, 0x2BB, 0x2BD, 0x2BF,         //
    0x2D8, 0x2D9, 0x2DA, 0x2DB, 0x2DD, 0x2DF};
inline constexpr std::size_t hostio_granted_count =
    sizeof hostio_granted_ports / sizeof hostio_granted_ports[0];

// A card port of one of the candidates (each base is a multiple of 8).
inline bool hostio_card_port(std::uint16_t port) {
  switch (port >> 3) {
    case 0x238 >> 3:
    case 0x298 >> 3:
    case 0x2B8 >> 3:
    case 0x2D8 >> 3:
      return (hostio_card_offsets >> (port & 7)) & 1;
    default:
      return false;
  }
}

// A port the program may touch; checked before every access.
inline bool hostio_port_allowed(std::uint16_t port) {
  return hostio_card_port(port) || port == 0x42 || port == 0x43 || port == 0x61;
}

// Asks the kernel (ioperm) for exactly the granted ports, one call per contiguous
// range. 0 when granted; otherwise nothing stays granted, `message` says what is missing
// and what to do, and the result is the refusal's exit status: exit_unavailable (the
// machine cannot give port access) or exit_no_permission (the user may not have it).
// The permission belongs to the calling thread and survives privileges_drop.
int hostio_acquire(char* message, std::size_t size);

// One 8-bit access; only after hostio_acquire succeeded and hostio_port_allowed said
// yes. Without the kernel's permission the processor faults (SIGSEGV).
#if defined(__x86_64__) || defined(__i386__)
inline std::uint8_t hostio_in(std::uint16_t port) {
  std::uint8_t value;
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port) : "memory");
  return value;
}
inline void hostio_out(std::uint16_t port, std::uint8_t value) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port) : "memory");
}
#else
inline std::uint8_t hostio_in(std::uint16_t) { __builtin_trap(); }
inline void hostio_out(std::uint16_t, std::uint8_t) { __builtin_trap(); }
#endif

// An entry of /proc/ioports that claims a card port the program would touch.
struct HostioClaim {
  std::uint16_t first, last;  // its range
  char name[64];              // the driver or device, as the file names it (control
                              // characters escaped: \r, \t, \xHH)
  bool hidden;                // some ranges read 0000-0000: the reader may not see them
};

// Finds in the text of /proc/ioports the first entry whose range holds a card port the
// program touches; within that entry's nested lines, a deeper entry that holds one too
// (the driver inside a reservation) is the one reported. Not claims: a bus's window
// ("PCI Bus ..."), which holds every device behind it; ranges reading 0000-0000 (what a
// reader without privileges sees), which only set `hidden`; and the system board's
// 0x42, 0x43 and 0x61, which the PC's own timer and speaker drivers always list and
// which the program uses as the BIOS does. False when nothing claims a card port.
bool hostio_find_claim(const char* text, HostioClaim* claim);

// Reads the file at `path` (/proc/ioports), its first hostio_ioports_max bytes (whole lines only:
// the ranges ascend, and the card ports come early), and looks for a claim. 1 when a
// driver claims a card port, with `message` naming it and its range; otherwise 0, with
// `message` empty, or holding a note when the claims could not be checked (the file
// unreadable, or its ranges hidden from this user): neither is a refusal.
inline constexpr std::size_t hostio_ioports_max = 16383;
int hostio_check_claims(const char* path, char* message, std::size_t size);

// The real-time priority (SCHED_FIFO) the program measures at, a fixed mid-high one as
// latency-measuring tools use: below the kernel's own watchdog and migration threads.
inline constexpr int hostio_realtime_priority = 80;

// Puts the calling thread under SCHED_FIFO at hostio_realtime_priority (reset on fork)
// and locks all memory, present and future (the stack's first 64 KiB touched first).
// Where RLIMIT_MEMLOCK is finite and CAP_IPC_LOCK not held, that limit would refuse new
// mappings, so only the present memory stays locked; a process that may lifts the
// limit first, and privileges_drop puts the user's own limit back. False with one note
// line in `note` when the system does not allow one or both; whatever worked stays in
// force.
bool realtime_enter(char* note, std::size_t size);
// Puts the calling thread back under SCHED_OTHER; memory stays locked.
void realtime_leave();

// Gives up every privilege not needed once the ports are granted, the policy set and
// memory locked: a set-user-ID or set-group-ID program's effective and saved ids go back
// to the real ones (and are checked to be beyond regaining), every capability goes
// (effective, permitted, inheritable, ambient, the bounding set where allowed), no
// execve can give any back (no_new_privs), and RLIMIT_MEMLOCK goes back to what it was
// before realtime_enter lifted it. Memory stays locked, and the future's mappings too
// unless RLIMIT_MEMLOCK, no longer overruled by CAP_IPC_LOCK, would refuse them (then
// only the present). With `keep_capability` (a CAP_ number) that one capability stays
// in the effective and permitted sets if it is held, until privileges_drop_kept.
// False with `message` when a step fails.
bool privileges_drop(char* message, std::size_t size, int keep_capability = -1);
// Gives up the capability privileges_drop kept, if any.
void privileges_drop_kept();

// Whether the process holds anything to give up: effective or saved ids other than the
// real ones (set-user-ID, set-group-ID), or any permitted capability (a file
// capability, ambient ones, root).
bool privileges_held();
// The first step of a run, before any privileged one: a process that holds something
// to give up makes itself non-dumpable (PR_SET_DUMPABLE 0), so that its user can neither
// attach a debugger nor read or write its memory through /proc, during the run or after
// privileges_drop has made it the user's own; privileges_drop and privileges_drop_kept
// set the flag again after each change of credentials, since the kernel resets it then.
// A process that holds nothing stays as it is (its user may debug it).
void privileges_guard();
