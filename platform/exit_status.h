// The exit statuses the platform ends a process with, whatever the program: a program's
// own statuses (process_exit) stay below 64, clear of them, and a user break that the
// program does not handle is 1.
#pragma once

// A user break with no handler set: the tick given back, the process ended.
inline constexpr int exit_user_break = 1;
// The command line refused: an unknown option, a bad value, two outputs on one file.
inline constexpr int exit_bad_command_line = 64;
// The machine cannot give what the run needs: no port access on this machine (--bus
// host: a kernel without ioperm, not an x86 PC, or a driver on a card port), or
// privileges that could not be given up.
inline constexpr int exit_unavailable = 69;
// An output file cannot be opened or written at start.
inline constexpr int exit_cannot_create = 73;
// An output failed during the run (or --help's or --version's text could not be written):
// the run's own status is in the report and in the line on standard error.
inline constexpr int exit_output_failed = 74;
// No permission for port access (--bus host: run as root).
inline constexpr int exit_no_permission = 77;
// A fatal error: integer division by zero, a stack overflow, a memory fault.
inline constexpr int exit_fatal = 255;
