// The end of a run on the machine: the user break (Ctrl-C, SIGTERM, SIGHUP and the other
// break signals of process.h), taken only at the main line's console, vector and exit
// operations; and the exit, with the outputs written out and checked, its warnings and
// the note of what the host did to the run.
#include "platform/internal/exit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/exit_status.h"
#include "platform/internal/hostio.h"
#include "platform/internal/machine.h"

namespace {

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

const char* plural(unsigned n, const char* one, const char* many) { return n == 1 ? one : many; }

// Who disturbed the run: on the host bus the PC under test itself.
const char* disturber(const Report& r) { return r.config.bus == SimBus::host ? "this PC" : "the host"; }

// What a disturbance means for the verdict the user saw: it stands where the program
// found what no disturbance of timing causes; else a doubt worded for the outcome: the
// figures before a break, a missing card (5), failed tests (1 to 4), or the figures in
// general (a pass, or a program that tells the platform nothing).
void doubt(const Report& r, int status, char* out, std::size_t size) {
  const char* who = disturber(r);
  if (r.basis_told && !r.host_could_change)
    std::snprintf(out, size, "the verdict stands all the same: %s, which no disturbance of timing causes",
                  r.basis_why);
  else if (r.user_break)
    std::snprintf(out, size, "the figures measured before the break may be %s's, not the card's", who);
  else if (status == 5)
    std::snprintf(out, size, "the missing card may be %s's doing, not the card's", who);
  else if (status >= 1 && status <= 4)
    std::snprintf(out, size, "a FAIL may be %s's, not the card's", who);
  else
    std::snprintf(out, size, "the figures may be %s's, not the card's", who);
}

// What the note concludes: where the program's measurement windows were measured again
// until undisturbed, that no verdict rests on a disturbed one; else how many were still
// disturbed after the last measurement (every one of them was measured again), and the
// doubt.
void conclude(const Report& r, int status, char* out, std::size_t size) {
  char why[256];
  doubt(r, status, why, sizeof why);
  const unsigned again = r.windows_measured_again, left = r.disturbed_windows;
  const auto max = static_cast<unsigned>(window_measurements_max);
  if (r.windows == 0)
    std::snprintf(out, size, "%s", why);
  else if (left == 0 && again == 0)
    std::snprintf(out, size, "every verdict rests on an undisturbed measurement");
  else if (left == 0)
    std::snprintf(out, size, "%u measurement %s measured again and every verdict rests on an "
                  "undisturbed measurement", again, plural(again, "window was", "windows were"));
  else if (again == 1)
    std::snprintf(out, size, "1 measurement window was measured again and was still disturbed "
                  "after %u measurements: %s", max, why);
  else
    std::snprintf(out, size, "%u measurement windows were measured again, %u of them still "
                  "disturbed after %u measurements: %s", again, left, max, why);
}

// The note of what the host did to a run on the real clock, and what it means for the
// verdicts.
void note_host_figures(const SimHostFigures& f, int status) {
  char line[800];
  host_note_text(machine.report, f, status, line, sizeof line);
  if (line[0]) process_note(&machine.process, line);
}

// The default action of a break: the tick given back, the process ended.
[[noreturn]] void default_break() {
  Cpu* cpu = &machine.cpu;
  const std::int64_t t = cpu_now(cpu);
  cpu->vectors[tick_vector].store(bios_iret);
  cpu_emit(cpu, SimEventKind::vector_bios, tick_vector, 0, t);
  finish_run(exit_user_break, t);
}

void write_report(int status, int run_status) {
  report_write(&machine.report, &machine.outputs.report, status, run_status,
               machine.process.program, sim_host_figures());
}

// The exit's work on the outputs, after sim_stop: the prompt's line ended on a terminal,
// standard output written out and checked, the report written. Returns the status to
// exit with: `run_status`, or exit_output_failed (with one line on standard error naming
// each output that failed, its reason and the run's own status) when an output lost
// data. Does nothing when no run started.
int finish_outputs(int run_status) {
  Outputs& o = machine.outputs;
  if (!o.open) return run_status;
  o.open = false;
  Console& c = machine.console;
  auto failed = [&] { return outputs_failed(&o) || c.write_error != 0; };
  auto status_now = [&] { return failed() ? exit_output_failed : run_status; };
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
                exit_output_failed);
  fd_write_all(2, line, std::strlen(line));
  return exit_output_failed;
}

}  // namespace

void host_note_text(const Report& r, const SimHostFigures& f, int status, char* out, std::size_t size) {
  if (size > 0) out[0] = '\0';
  if (f.late_ticks == 0 && f.stalls == 0 && f.skewed_windows == 0) return;
  char conclusion[400];
  conclude(r, status, conclusion, sizeof conclusion);
  std::snprintf(out, size,
                "note: %s held this program off %u %s (worst %.3f ms), delivered %u timer %s "
                "late (worst %.3f ms) and skewed %u measurement %s (worst %.3f ms); %s",
                disturber(r), f.stalls, plural(f.stalls, "time", "times"), ms(f.worst_stall_ns),
                f.late_ticks, plural(f.late_ticks, "tick", "ticks"), ms(f.worst_late_ns),
                f.skewed_windows, plural(f.skewed_windows, "window", "windows"),
                ms(f.worst_skew_ns), conclusion);
}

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
    process_note(&machine.process,
                 "warning: interrupt 1Ch is still hooked at exit; on a PC the next timer "
                 "tick would run code that is gone");
  note_host_figures(figures, run_status);
  if (machine.process.exit_hook) machine.process.exit_hook(status);
  std::exit(status);
}
