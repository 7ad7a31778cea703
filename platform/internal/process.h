// The process: its name in messages, the break signals and the fatal signals
// (process.cpp). What a break and the exit then do to the run is the machine's
// (exit.h).
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "platform/internal/args.h"
#include "platform/pc.h"

// The user breaks: Ctrl-C, and every other signal whose default would end the process
// and that the platform has no use of its own for: the ways a session ends a program
// (SIGTERM, SIGHUP, SIGQUIT, which Ctrl-\ sends), the users' own (SIGUSR1, SIGUSR2), the
// kernel's notices (SIGPWR, SIGXCPU at a processor-time limit, SIGIO), SIGSTKFLT (which
// the kernel no longer sends), the profiling timers' (SIGVTALRM, SIGPROF), and the
// real-time signals (break_signal_set).
// Each ends a run as Ctrl-C does, on both clocks: the program's break handler (or, with
// none, the tick given back and status 1), the report; never a death by the signal.
//
// Not breaks: SIGALRM is the real clock's tick when its timer sent it and is dropped
// otherwise, on either clock; SIGFPE and SIGSEGV are fatal errors (status 255); SIGPIPE
// and SIGXFSZ are ignored, so that a write that cannot be done fails like any other; and
// a program's own faults (SIGBUS, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their default.
inline constexpr int break_signals[] = {
    SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGIO
    SIGIO,  // SIGPOLL, where both are defined
#elif defined(SIGPOLL)
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The break signals as a set, the real-time signals with them: to catch them, and to
// block them around a step that must not miss one.
inline sigset_t break_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : break_signals) sigaddset(&set, sig);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
#endif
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

// Forgets a pending break and the registered handler.
void process_reset(Process* p);
// The name that the report and the messages give.
void process_set_program(Process* p, const char* name);
// Takes the break signals for `p`: from then on a break only sets its break_pending. And
// takes SIGALRM, which the real clock's timer takes over while it runs (hostclock.h):
// until then, and on the virtual clock, a SIGALRM is dropped.
void process_catch_breaks(Process* p);
// Takes integer division by zero and stack overflow: one line naming `p`'s program and
// status 255.
void process_catch_fatal_signals(Process* p);
// One line on standard error, prefixed with the program's name.
void process_message(const Process* p, const char* text);
// A note or warning, as process_message writes it, but on a terminal broken between
// words to the terminal's width; to a pipe or a file it stays one line, as scripts read
// it.
void process_note(const Process* p, const char* text);
// `text` in `out` with its spaces turned into line breaks where a line would grow past
// `width` columns (a word longer than that keeps a line of its own); every line but the
// last ends in '\n', the last is left open. Cut to fit `size`.
void wrap_words(const char* text, int width, char* out, std::size_t size);
// Writes all of `data` to a file descriptor, as write(2) allows: async-signal-safe.
// False when the file takes no more (a full disk, a closed pipe).
bool fd_write_all(int fd, const void* data, std::size_t size);
