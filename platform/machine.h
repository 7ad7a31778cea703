// Inside the simulated PC: the state of the machine and of its devices, shared by the
// platform's own files. Programs use platform/pc.h and platform/sim.h instead.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "platform/sim.h"

// One TXB card on the bus: its configuration and everything it holds.
struct TxbCard {
  SimCardConfig config;
  std::uint64_t noise;  // seeds the torn values of glitched reads

  // The counter shows `start` at `origin` and steps every period from then on, while
  // `counting`. A cold TXB-1 or a stuck counter stands at `start`.
  std::atomic<bool> counting;
  std::int64_t origin;
  std::uint8_t start;

  // Reads in [steady_begin, steady_end) give steady_value as it is: the rest of the
  // step of the latest read, past its glitch window. Virtual clock only: the real
  // clock's tick handler may read the counter at any moment, so it computes afresh.
  std::int64_t steady_begin, steady_end;
  std::uint8_t steady_value;

  // Host interface and registers.
  bool reset_pending;  // TXB-2/3: status bit 3 set since a reset, until b+0 is read
  std::uint8_t index;
  std::uint8_t registers[256];
  std::uint32_t control_bytes;
  std::uint32_t mode_writes;
  std::uint8_t mode;
};

// Powers a card on at time `now`, its counter phase taken from `seed`.
void txb_power_on(TxbCard* card, const SimCardConfig& config, std::uint64_t seed,
                  std::int64_t now);
// A read or write of port base + `offset` (0 to 7) at time `now`.
std::uint8_t txb_read(TxbCard* card, std::uint16_t offset, std::int64_t now);
void txb_write(TxbCard* card, std::uint16_t offset, std::uint8_t value, std::int64_t now);
// A read of the counter port (b+5) at time `now`.
std::uint8_t txb_counter_port_slow(TxbCard* card, std::int64_t now);
inline std::uint8_t txb_counter_port(TxbCard* card, std::int64_t now) {
  if (now >= card->steady_begin && now < card->steady_end) return card->steady_value;
  return txb_counter_port_slow(card, now);
}

// The speaker side of the PC: channel 2 of the interval timer (ports 0x42, 0x43) and
// the system control port 0x61; the bus hands it those three ports.
void pit_reset();
std::uint8_t pit_read(std::uint16_t port, std::int64_t now);
void pit_write(std::uint16_t port, std::uint8_t value, std::int64_t now);
// Opens the file that pit_finish writes what the speaker played into (a WAV file); a
// null path writes none.
bool pit_open(const char* path, char* message, std::size_t size);
// Ends any tone at `now` and writes the speaker file, if one is open.
void pit_finish(std::int64_t now);

// The trace and the recorder.
bool trace_open(const char* path, char* message, std::size_t size);
void trace_close();
void trace_event(SimEventKind kind, std::uint16_t port, std::uint8_t value,
                 std::int64_t ns);

// Writes all of `data` to a file descriptor, as write(2) allows: async-signal-safe.
// False when the file takes no more (a full disk, a closed pipe).
bool fd_write_all(int fd, const void* data, std::size_t size);

// The host's clock and timer, for --clock real. The timer's signal is the tick.
inline constexpr int host_tick_signal = SIGALRM;
bool host_start(char* message, std::size_t size);
void host_stop();
std::int64_t host_now();                // ns since host_start
void host_wait_until(std::int64_t ns);  // busy-waits, paced like the bus
void host_mask(bool masked);            // blocks or unblocks the tick signal
std::int64_t host_worst_lateness();

// The whole machine.
struct Machine {
  SimClock clock = SimClock::virtual_clock;
  std::int64_t now = 0;        // virtual time, ns
  std::int64_t next_tick = 0;  // virtual time the next tick is due
  // The processor's interrupt flag (IF). On the real clock it mirrors the signal mask.
  volatile std::sig_atomic_t interrupts = 1;
  volatile std::sig_atomic_t in_tick = 0;
  std::atomic<std::uint32_t> bios_ticks{0};
  std::atomic<InterruptHandler> vectors[256];

  TxbCard cards[sim_max_cards];
  int card_count = 0;
  SimDevice devices[8];
  int device_count = 0;

  bool tracing = false;  // a trace file or a recorder is active
  bool started = false;
};

extern Machine machine;

// Takes a tick: the BIOS's count, then interrupt 1Ch with interrupts masked.
void machine_take_tick();
