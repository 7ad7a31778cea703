// The process: the user break, the exit and the fatal signals (process.cpp).
#pragma once

#include <csignal>
#include <cstdint>

#include "platform/internal/options.h"
#include "platform/pc.h"

// Ctrl-C, and the ways a session ends a program, all count as a user break.
inline constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The break signals as a set, to block them around a step that must not miss one.
inline sigset_t break_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : break_signals) sigaddset(&set, sig);
  return set;
}

struct Process {
  volatile std::sig_atomic_t break_pending;
  BreakHandler break_handler;
  void (*exit_hook)(int status);  // tests come back from process_exit through it
  char program[64];               // the program's name, as the report gives it
  char program_shown[arg_shown_size];  // ...and as messages show it (control characters escaped)
  alignas(16) char fatal_stack[64 * 1024];  // where the fatal signals run: the stack may be gone
};

void process_reset(Process* p);
// The name that the report and the messages give.
void process_set_program(Process* p, const char* name);
// Takes the break signals: from then on a break only sets break_pending.
void process_catch_breaks();
// Takes integer division by zero and stack overflow: one line and status 255.
void process_catch_fatal_signals();
// A pending break is taken here: the registration goes back to the default first, then
// the handler runs (or, with none, the default: the tick given back, status 1).
void process_notice_break();
// Ends the process at time `t`: the exit event, the output written out, the machine
// stopped, the warnings, then the status.
[[noreturn]] void process_finish(int status, std::int64_t t);
// One line on standard error, prefixed with the program's name.
void process_message(const char* text);
// Writes all of `data` to a file descriptor, as write(2) allows: async-signal-safe.
// False when the file takes no more (a full disk, a closed pipe).
bool fd_write_all(int fd, const void* data, std::size_t size);
