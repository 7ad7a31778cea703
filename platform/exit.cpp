// The end of a run on the machine: the user break (Ctrl-C, SIGTERM, SIGHUP), taken only
// at the main line's console, vector and exit operations; and the exit, with the outputs
// written out and checked, its warnings and the note of what the host did to the run.
#include "platform/internal/exit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

namespace {

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// What the note concludes: where the program's measurement windows were measured again
// until undisturbed, that no verdict rests on a disturbed one; else a doubt worded for
// the outcome the user saw: a missing card (5), failed tests (1 to 4), or figures in
// general (a program that tells the platform of no windows).
void conclude(const Report& r, int status, char* out, std::size_t size) {
  const char* blame = status == 5 ? "the missing card may be the host's doing, not the card's"
                      : status >= 1 && status <= 4 ? "a FAIL may be the host's, not the card's"
                                                   : "the figures may be the host's, not the card's";
  const bool one_again = r.windows_measured_again == 1, one_left = r.disturbed_windows == 1;
  char again[96] = "";
  if (r.windows_measured_again)
    std::snprintf(again, sizeof again, "%u measurement window%s measured again",
                  r.windows_measured_again, one_again ? " was" : "s were");
  if (r.windows == 0)
    std::snprintf(out, size, "%s", blame);
  else if (r.disturbed_windows == 0)
    std::snprintf(out, size, "%s%severy verdict rests on an undisturbed measurement", again,
                  *again ? " and " : "");
  else
    std::snprintf(out, size, "%s%s%u verdict%s on a window still disturbed after %u "
                  "measurements: %s", again, *again ? "; " : "", r.disturbed_windows,
                  one_left ? " rests" : "s rest", static_cast<unsigned>(window_measurements_max),
                  blame);
}

// The note of what the host did to a run on the real clock, and what it means for the
// verdicts.
void note_host_figures(const SimHostFigures& f, int status) {
  if (f.late_ticks == 0 && f.stalls == 0 && f.skewed_windows == 0) return;
  char conclusion[256];
  conclude(machine.report, status, conclusion, sizeof conclusion);
  char line[600];
  std::snprintf(line, sizeof line,
                "note: the host held this program off %u times (worst %.3f ms), delivered %u "
                "timer ticks late (worst %.3f ms) and skewed %u measurement windows (worst "
                "%.3f ms); %s",
                f.stalls, ms(f.worst_stall_ns), f.late_ticks, ms(f.worst_late_ns),
                f.skewed_windows, ms(f.worst_skew_ns), conclusion);
  process_message(&machine.process, line);
}

// The default action of a break: the tick given back, the process ended.
[[noreturn]] void default_break() {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_now(cpu);
  cpu->vectors[tick_vector].store(bios_iret);
  cpu_emit(cpu, SimEventKind::vector_bios, tick_vector, 0, t);
  finish_run(1, t);
}

void write_report(int status, int run_status) {
  report_write(&machine.report, &machine.outputs.report, status, run_status,
               machine.process.program, sim_host_figures());
}

// The exit's work on the outputs, after sim_stop: the prompt's line ended on a terminal,
// standard output written out and checked, the report written. Returns the status to
// exit with: `run_status`, or 74 (with one line on standard error naming each output
// that failed, its reason and the run's own status) when an output lost data. Does
// nothing when no run started.
int finish_outputs(int run_status) {
  Outputs& o = machine.outputs;
  if (!o.open) return run_status;
  o.open = false;
  Console& c = machine.console;
  auto failed = [&] { return outputs_failed(&o) || c.write_error != 0; };
  auto status_now = [&] { return failed() ? output_failed_status : run_status; };
  console_end_line(&c);
  console_flush(&c);
  if (o.report.to_stdout) {
    o.report.fd = 1;  // after the run's text, on a line of its own
    if (!console_at_line_start(&c)) output_write(&o.report, "\n", 1);
    write_report(status_now(), run_status);
    o.report.fd = -1;
  }
  if (!machine.process.exit_hook) console_close(&c);  // the process ends: stdout is done
  if (o.report.path && !o.report.to_stdout) write_report(status_now(), run_status);
  privileges_drop_kept();  // what a run by root kept for the report
  outputs_close_directories(&o);
  if (!failed()) return run_status;
  // One line, however many outputs failed (at most four, each path cut short).
  char line[1024];
  std::snprintf(line, sizeof line, "%s: ", machine.process.program_shown);
  outputs_describe_failures(&o, line, sizeof line);
  if (c.write_error) output_describe_failure(line, sizeof line, "", nullptr, c.write_error);
  const std::size_t used = std::strlen(line);
  std::snprintf(line + used, sizeof line - used,
                "the run's own exit status was %d, exiting with %d\n", run_status,
                output_failed_status);
  fd_write_all(2, line, std::strlen(line));
  return output_failed_status;
}

}  // namespace

void take_pending_break() {
  Process& p = machine.process;
  if (!p.break_pending) return;
  p.break_pending = 0;
  report_note_break(&machine.report);
  const BreakHandler handler = p.break_handler;
  p.break_handler = nullptr;
  if (!handler) default_break();
  handler(2);
}

void finish_run(int status, std::int64_t t) {
  status &= 0xFF;
  cpu_emit(&machine.cpu, SimEventKind::exit, 0, static_cast<std::uint8_t>(status), t);
  console_flush(&machine.console);
  const bool hooked = cpu_tick_hooked(&machine.cpu);
  sim_stop();
  // After the timer has stopped: the note and the report give the same figures.
  const SimHostFigures figures = sim_host_figures();
  const int run_status = status;
  status = finish_outputs(status);  // the outputs checked and the report written: 74 if lost
  if (hooked)
    process_message(&machine.process,
                    "warning: interrupt 1Ch is still hooked at exit; on a PC the next timer "
                    "tick would run code that is gone");
  note_host_figures(figures, run_status);
  if (machine.process.exit_hook) machine.process.exit_hook(status);
  std::exit(status);
}
