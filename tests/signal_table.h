// The signals a run may be sent from outside, and what each does to it: the one table
// that the platform's, txbtest's and the real clock's tests all take their cases from,
// as the docs give it for both clocks. A break is a user break on either clock ("Test
// terminated by user.", the report's "user break", status 1); a SIGALRM that no timer of
// the platform sent is nothing on either (the real clock's tick is its timer's own).
#pragma once

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

enum class SignalEffect { user_break, nothing };

struct OutsideSignal {
  std::string name;  // as kill -l names it, with SIG
  int number;
  SignalEffect effect;
};

inline void PrintTo(const OutsideSignal& s, std::ostream* os) { *os << s.name; }

inline std::vector<OutsideSignal> outside_signals() {
  std::vector<OutsideSignal> rows = {
      {"SIGINT", SIGINT, SignalEffect::user_break},
      {"SIGTERM", SIGTERM, SignalEffect::user_break},
      {"SIGHUP", SIGHUP, SignalEffect::user_break},
      {"SIGQUIT", SIGQUIT, SignalEffect::user_break},
      {"SIGUSR1", SIGUSR1, SignalEffect::user_break},
      {"SIGUSR2", SIGUSR2, SignalEffect::user_break},
      {"SIGXCPU", SIGXCPU, SignalEffect::user_break},
      {"SIGVTALRM", SIGVTALRM, SignalEffect::user_break},
      {"SIGPROF", SIGPROF, SignalEffect::user_break},
#ifdef SIGPWR
      {"SIGPWR", SIGPWR, SignalEffect::user_break},
#endif
#ifdef SIGIO
      {"SIGIO", SIGIO, SignalEffect::user_break},
#endif
#ifdef SIGSTKFLT
      {"SIGSTKFLT", SIGSTKFLT, SignalEffect::user_break},
#endif
      {"SIGALRM", SIGALRM, SignalEffect::nothing},
  };
  // The real-time signals: the first, the one after it, the last.
  rows.push_back({"SIGRTMIN", SIGRTMIN, SignalEffect::user_break});
  rows.push_back({"SIGRTMIN+1", SIGRTMIN + 1, SignalEffect::user_break});
  rows.push_back({"SIGRTMAX", SIGRTMAX, SignalEffect::user_break});
  return rows;
}

// A test's name for a row: SIGRTMIN+1 as SIGRTMIN_1.
inline std::string signal_test_name(const OutsideSignal& s) {
  std::string name = s.name;
  for (char& c : name)
    if (c == '+') c = '_';
  return name;
}

#ifdef TXBTEST_PATH
#include <signal.h>
#include <sys/types.h>

#include "tests/support.h"

// txbtest with `args` and its report in `report`, sent `signal` once it waits at its
// prompt, then given ENTER. A break is noticed before the line: the signal is pending
// before the line is written, and a wait for input that a line ends still lets a pending
// break in before it reads.
inline RunResult txbtest_signalled_at_prompt(std::vector<std::string> args, int signal,
                                             const std::string& report) {
  pid_t pid = -1;
  ChildSetup setup;
  setup.input = "\n";
  setup.on_start = [&pid](pid_t p) { pid = p; };
  setup.input_after = "Press <ENTER> to continue...";
  setup.before_input = [&pid, signal] { kill(pid, signal); };
  args.insert(args.end(), {"--report", report});
  return run_child(txbtest_path(), args, setup);
}
#endif
