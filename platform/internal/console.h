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
};

void console_reset(Console* c);
// Formats and writes; "%s", "%u", "%X" and "%%" (see platform/pc.h).
void console_format(Console* c, const char* format, va_list ap);
// Shows what was written.
void console_flush(Console* c);
// The first character of the next input line, -1 at end of input. A break (`pending`
// set by its signal) ends the wait for input; `notice_break` is called then, so that the
// break is taken there.
int console_read_line(Console* c, volatile std::sig_atomic_t* pending, void (*notice_break)());
