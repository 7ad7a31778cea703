// The console: standard output with the formatter of console_print, standard input read
// a line at a time, and the tests' redirection of both (console.cpp).
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>

struct Console {
  char* capture;  // output into this buffer instead of standard output, when set
  std::size_t capture_size, capture_used;
  const char* input;  // input from this text instead of standard input, when set
  // Standard output as written so far: its last byte (0 before any), whether a line has
  // been read from a terminal since (its echo ended the line on the screen), and the
  // errno of the first write that failed (0 while none).
  unsigned char last_byte;
  bool line_read;
  int write_error;
};

void console_reset(Console* c);
// Formats and writes; "%s", "%u", "%X" and "%%" (see platform/pc.h).
void console_format(Console* c, const char* format, va_list ap);
// Shows what was written; a failed write is kept in write_error.
void console_flush(Console* c);
// Whether what was shown ends a line: nothing written yet, a newline last, or a line
// read from the terminal since (the echo of its ENTER ended the line).
bool console_at_line_start(const Console* c);
// On a terminal, ends a line left open (the prompt), as the DOS command interpreter did
// before its own prompt. Redirected output is left as written.
void console_end_line(Console* c);
// Writes standard output out and closes it, keeping a failure in write_error. The
// process must end soon after: nothing may be printed on standard output again.
void console_close(Console* c);
// The first character of the next input line, -1 at end of input. A break (`pending`
// set by its signal) ends the wait for input; `notice_break` is called then, so that the
// break is taken there.
int console_read_line(Console* c, volatile std::sig_atomic_t* pending, void (*notice_break)());
