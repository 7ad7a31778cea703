// The console of the simulated PC: console_print's formatter on standard output, lines of
// standard input for console_read_char, and the tests' redirection of both.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/internal/console.h"
#include "platform/internal/process.h"

namespace {

void out(Console* c, const char* text, std::size_t n) {
  if (c->capture) {
    const std::size_t room = c->capture_size - 1 - c->capture_used;
    if (n > room) n = room;
    std::memcpy(c->capture + c->capture_used, text, n);
    c->capture_used += n;
    c->capture[c->capture_used] = '\0';
    return;
  }
  if (n == 0) return;
  std::fwrite(text, 1, n, stdout);
  c->last_byte = static_cast<unsigned char>(text[n - 1]);
  c->line_read = false;
}

// Appends the decimal or hexadecimal digits of a 16-bit value.
template <typename Put>
void put_number(Put&& put, unsigned value, unsigned radix) {
  auto v = static_cast<std::uint16_t>(value);
  char digits[8];
  int d = 0;
  do digits[d++] = "0123456789ABCDEF"[v % radix]; while ((v /= radix) != 0);
  while (d) put(digits[--d]);
}

// Waits until standard input has something to read (or its end) or a break arrives.
// The break signals are blocked from the check of `pending` until ppoll unblocks them
// atomically, so a break that comes just before the wait still ends it. Returns false
// when a tick ended the wait early.
bool wait_for_input(volatile std::sig_atomic_t* pending) {
  const sigset_t breaks = break_signal_set();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  bool ready = true;
  if (!*pending) {
    pollfd in{0, POLLIN, 0};
    const int r = ppoll(&in, 1, nullptr, &old);
    ready = r > 0 || (r < 0 && errno != EINTR) || *pending;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ready;
}

// The next line of the tests' input text.
int read_text_line(Console* c) {
  if (*c->input == '\0') return -1;
  const int first = static_cast<unsigned char>(*c->input);
  while (*c->input && *c->input != '\n') ++c->input;
  if (*c->input == '\n') ++c->input;
  return first;
}

}  // namespace

void console_reset(Console* c) {
  c->capture = nullptr;
  c->capture_size = c->capture_used = 0;
  c->input = nullptr;
  c->last_byte = 0;
  c->line_read = false;
  c->write_error = 0;
}

void console_format(Console* c, const char* f, va_list ap) {
  char buf[512];
  std::size_t n = 0;
  auto put = [&](char ch) {
    if (n == sizeof buf) {
      out(c, buf, n);
      n = 0;
    }
    buf[n++] = ch;
  };
  for (; *f; ++f) {
    if (*f != '%' || f[1] == '\0') {
      put(*f);
      continue;
    }
    switch (*++f) {
      case 's':
        for (const char* s = va_arg(ap, const char*); s && *s; ++s) put(*s);
        break;
      case 'u':
        put_number(put, va_arg(ap, unsigned), 10);
        break;
      case 'X':
        put_number(put, va_arg(ap, unsigned), 16);
        break;
      case '%':
        put('%');
        break;
      default:  // not a conversion of ours: shown as written
        put('%');
        put(*f);
        break;
    }
  }
  out(c, buf, n);
}

void console_flush(Console* c) {
  if (c->capture) return;
  errno = 0;
  if (std::fflush(stdout) != 0 && c->write_error == 0) c->write_error = errno ? errno : EIO;
}

bool console_at_line_start(const Console* c) {
  return c->last_byte == 0 || c->last_byte == '\n' || c->line_read;
}

void console_end_line(Console* c) {
  if (c->capture || console_at_line_start(c) || !::isatty(1)) return;
  out(c, "\n", 1);
  console_flush(c);
}

void console_close(Console* c) {
  if (c->capture) return;
  console_flush(c);
  // An earlier failure that only stdio saw (a program printing with printf) has left
  // its error flag set; its errno is gone.
  if (std::ferror(stdout) && c->write_error == 0) c->write_error = EIO;
  errno = 0;
  if (std::fclose(stdout) != 0 && c->write_error == 0) c->write_error = errno ? errno : EIO;
}

int console_read_line(Console* c, volatile std::sig_atomic_t* pending, void (*notice_break)()) {
  if (c->input) return read_text_line(c);
  int first = -1;
  for (;;) {
    if (!wait_for_input(pending)) continue;
    notice_break();
    unsigned char ch;
    const ssize_t n = ::read(0, &ch, 1);
    if (n == 1) {
      if (first < 0) first = ch;
      if (ch == '\n') {
        c->line_read = ::isatty(0) != 0;  // its echo ended the line on the screen
        return first;
      }
    } else if (n == 0 || errno != EINTR) {
      return first;  // end of input, or input that cannot be read
    }
  }
}
