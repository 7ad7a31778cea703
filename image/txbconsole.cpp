// txbconsole: the bench image's console. It runs `txbtest --bus host` on a
// pseudo-terminal whose output it copies to the PC's screen and to its first serial port
// together, and whose input is the keys of both, so that the terminal's own echo, line
// editing and Ctrl-C work the same from the keyboard and from the serial line. Around
// the runs it keeps a short menu (run again, several runs, the last run's report, power
// off, reboot), the unattended runs of the settings, and each run's JSON report, saved
// on the stick's results partition. From the report it says why no card was found, and
// shows the report as pages that fit the screen, a failed run's explanation first: the
// diagnostic's own lines stay on a screen without scroll-back. Its own lines are broken
// at spaces to the screen's width, which the pseudo-terminal takes from the screen.
//
//   txbconsole [--screen DEV] [--serial DEV] [--txbtest PATH] [--cmdline FILE]
//              [--results DIR [--medium WORD] [--read-only] | --not-saved REASON]
//              [--test-mode DIR]
//   txbconsole --find-results SERIAL|- [--wait MS]
//
// --medium names what the results folder is on for the screen (stick, disk, card).
// --find-results is the boot's search for the one results partition the image may write
// (media.h), with the FAT serial GRUB named or, with -, none (a network boot): it prints
// the partition's device and medium, or why none is used, and ends.
//
// --test-mode is for the console's own tests on a build machine: its files go to DIR
// instead of /tmp (and the Secure Boot variable is DIR/SecureBoot), the count before a
// power off or reboot does not wait, and it never unmounts, powers off or reboots: it
// ends with the status that asks for it (10 power off, 11 reboot).
//
// Two processes share the work. The first keeps the pseudo-terminal's master side and
// only copies (the copier); it starts the second, the session, which owns the terminal,
// runs txbtest in it as a shell runs a foreground job, and keeps the menu. When the
// session ends, the copier sends what is left to both consoles and then powers off or
// reboots as the session asked (its exit status), or returns when the session failed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "app/txbtest_status.h"
#include "console_config.h"
#include "media.h"

namespace {

// The session's exit statuses that ask the copier for the power.
constexpr int exit_poweroff = 10;
constexpr int exit_reboot = 11;

// The command line.
const char* screen_path = "/dev/tty1";
const char* serial_path = "/dev/ttyS0";
const char* txbtest_path = "/bin/txbtest";
const char* cmdline_path = "/proc/cmdline";
std::string results_dir;    // the medium's TXBTEST folder, empty when there is none
std::string medium = "stick";  // what the results partition is on, for the screen: stick, disk, card
bool results_read_only = false;
std::string not_saved_why = "no results partition";
bool test_mode = false;
std::string work_dir = "/tmp";  // the console's own files, and txbtest's folder
std::string report_tmp = "/tmp/txbtest-report.json";
std::string last_report = "/tmp/last-report.json";
std::string secure_boot_var =
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The trace's descriptor as txbtest gets it.
constexpr int trace_child_fd = 3;

// ---- the copier --------------------------------------------------------------------

struct Console {
  int fd = -1;
  const char* name = "";
};
Console consoles[2];

// Writes all of it; a console that fails is given up, so that one broken line does
// not stop the other.
void write_console(Console& c, const char* data, std::size_t size) {
  while (c.fd >= 0 && size > 0) {
    const ssize_t n = write(c.fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(c.fd);
      c.fd = -1;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Opens a console for raw bytes both ways: the pseudo-terminal does the echo, the line
// editing and the line ends. The serial line runs at 115200 baud, 8N1, without modem
// lines or flow control.
int open_console(const char* path, bool serial) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  cfmakeraw(&t);
  if (serial) {
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Copies until the session and everything it started have closed the terminal.
void copy_loop(int master) {
  char buf[4096];
  for (;;) {
    pollfd p[3] = {{master, POLLIN, 0}, {consoles[0].fd, POLLIN, 0}, {consoles[1].fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EIO: no one has the terminal open any more
      for (Console& c : consoles) write_console(c, buf, static_cast<std::size_t>(n));
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(consoles[i].fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close(consoles[i].fd);
        consoles[i].fd = -1;
        continue;
      }
      // A serial terminal's backspace (^H) edits the line as the keyboard's DEL does.
      for (ssize_t k = 0; k < n; ++k) {
        if (buf[k] == '\b') buf[k] = 0x7F;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(master, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
      }
    }
  }
}

// ---- the session: the terminal --------------------------------------------------------

int tty = -1;          // the session's side of the pseudo-terminal
termios sane_mode{};   // as the terminal began: canonical, echo, signals
int screen_fd = -1;    // the PC's screen, only to ask its size

// The terminal's size follows the screen's (a frame buffer's console may change its size
// after the console started), so that what runs on it wraps its lines to the screen.
// Returns the size the terminal has; 80x25 where none can be told.
winsize screen_size() {
  winsize size{};
  if (screen_fd >= 0 && ioctl(screen_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    ioctl(tty, TIOCSWINSZ, &size);
  }
  if (ioctl(tty, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
    size.ws_row = 25;
    size.ws_col = 80;
  }
  return size;
}

void say(const std::string& text) {
  const char* p = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = write(tty, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}
// A message of the console's own, broken at spaces to the screen's width.
void line(const std::string& text, std::size_t indent = 0) {
  std::string out;
  for (const std::string& l : wrap(text, screen_size().ws_col, indent)) out += l + "\n";
  say(out);
}

void keys_mode() {
  termios t = sane_mode;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(tty, TCSANOW, &t);
}
void line_mode() {
  termios t = sane_mode;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  tcsetattr(tty, TCSANOW, &t);
}

// One key; -1 when none came within timeout_ms (negative: wait for ever).
int read_key(int timeout_ms = -1) {
  pollfd p{tty, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    unsigned char c;
    const ssize_t n = read(tty, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    return c;
  }
}

// ---- the session: runs and reports --------------------------------------------------------

Settings settings;
bool have_report = false;  // a report of the last run is in last_report
int last_run_saved = 0;    // the last run's saved report's number (0: not saved)
bool any_run = false;      // txbtest was started since the boot
std::string last_run_how;  // the options the last run was given, for the report's view
std::string last_why;      // the last missing card's explanation, said once in a series
// The last run of a series whose outcome has a why (tests failed, no card): its label,
// report and saved report's number, so that the series' last screen can end with it.
std::string why_label, why_report;
int why_saved = 0;
bool why_shown_last = false;  // the run just ended said why no card was found

std::string read_file(const char* path, std::size_t limit, bool& ok) {
  std::string text;
  ok = false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return text;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) break;
  }
  close(fd);
  ok = text.size() <= limit;
  return text;
}

bool secure_boot_on() {
  bool ok;
  const std::string v = read_file(secure_boot_var.c_str(), 64, ok);
  return ok && v.size() == 5 && v[4] == 1;  // four bytes of attributes, then the value
}

bool reports_saved() { return !results_dir.empty() && !results_read_only; }

std::string why_not_saved() {
  return results_read_only ? "the " + medium + " is write-protected" : not_saved_why;
}

// A size for the screen: KB below a megabyte, else MB to a tenth.
std::string size_text(unsigned long long bytes) {
  if (bytes < 1000 * 1024) return std::to_string((bytes + 1023) / 1024) + " KB";
  const unsigned long long tenths = bytes * 10 / (1024 * 1024);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The stick's free room and its cluster size; false when it cannot be told.
bool stick_room(unsigned long long& free, unsigned long long& cluster) {
  struct statvfs v {};
  if (results_dir.empty() || statvfs(results_dir.c_str(), &v) != 0) return false;
  free = static_cast<unsigned long long>(v.f_bavail) * v.f_frsize;
  cluster = v.f_bsize;
  return true;
}

// The room `runs` more reports need: each at its largest for the passes asked, and some
// for the folder's own growth.
unsigned long long reports_need(int runs, unsigned long long cluster) {
  return static_cast<unsigned long long>(runs) * report_room(settings.passes, cluster) + 64 * 1024;
}

// The room the trace's file takes now (it is emptied before each run), 0 for none.
unsigned long long trace_bytes_now() {
  unsigned long long bytes = 0;
  const int dir = open(results_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  if (!trace_file_problem(dir, settings.trace, bytes).empty()) bytes = 0;
  close(dir);
  return bytes;
}

bool trace_room_said = false;  // the series was told that its trace has no room

// Before a series: when the stick cannot hold the reports of its runs, says so now.
void reckon_room(int runs) {
  trace_room_said = false;
  unsigned long long free, cluster;
  if (!reports_saved() || !stick_room(free, cluster)) return;
  if (!settings.trace.empty()) free += trace_bytes_now();
  if (free >= reports_need(runs, cluster)) return;
  const unsigned long long each = report_room(settings.passes, cluster);
  const unsigned long long fit = free > 64 * 1024 ? (free - 64 * 1024) / each : 0;
  line("The " + medium + " has " + size_text(free) + " free: room for the reports of " + std::to_string(fit) +
       " of these " + std::to_string(runs) + " run(s), at about " + size_text(each) + " each" +
       (settings.trace.empty() ? "." : "; no trace is written."));
  trace_room_said = !settings.trace.empty();
}

// The trace's file for a run, emptied, when the settings ask for one and the stick has
// room for it beyond the reports of this run and those to come: its descriptor and in
// `cap` the size it may grow to; -1 for no trace; -2 when the trace's file cannot be
// written (the run does not start).
int trace_for_run(int runs_left, unsigned long long& cap) {
  if (settings.trace.empty() || !reports_saved()) return -1;
  const std::string& name = settings.trace;
  const int dir = open(results_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    line("The trace TXBTEST/" + name + " cannot be written: " + std::strerror(errno) + ".");
    return -2;
  }
  unsigned long long bytes = 0, free = 0, cluster = 0;
  std::string why = trace_file_problem(dir, name, bytes);
  if (why.empty() && !stick_room(free, cluster)) why = "the " + medium + "'s free room cannot be told";
  if (!why.empty()) {
    close(dir);
    line("The trace TXBTEST/" + name + " cannot be written: " + why + ".");
    return -2;
  }
  free += bytes;
  const unsigned long long need = reports_need(runs_left, cluster);
  if (free < need + min_trace_room) {
    close(dir);
    if (!trace_room_said) {
      line("No trace is written: the " + medium + "'s " + size_text(free) + " free are kept for the reports (about " +
           size_text(report_room(settings.passes, cluster)) + " each).");
    }
    trace_room_said = true;
    return -1;
  }
  const int fd = open_trace_file(dir, name, why);
  close(dir);
  if (fd < 0) {
    line("The trace TXBTEST/" + name + " cannot be written: " + why + ".");
    return -2;
  }
  cap = free - need;
  return fd;
}

// Puts everything written to the results folder's file system so far onto the medium:
// syncfs writes every file's data and every changed directory entry (on FAT a renamed
// or new file's entry holds its size and first cluster only once the file's own inode is
// written, which neither the file's fsync before the rename nor the folder's fsync does),
// and the folder's fsync then asks the device to empty its write cache. `dir` is the
// folder, opened before the writes whose errors count. 0, or the first error: syncfs
// also reports a write of the file system that failed in the background.
int settle_on_medium(int dir) {
  if (syncfs(dir) != 0) return errno;
  if (fsync(dir) != 0) return errno;
  return 0;
}

// Saves the run's report in the results folder under the next number: written to a
// temporary file, flushed, renamed, and then the whole file system settled on the
// medium (settle_on_medium), so that a stick pulled out once the line is on the screen
// holds the whole file. Pulled out before, it may hold the temporary file, or on FAT an
// empty report: a rename there writes the new entry with size 0 first. Says where it
// went or why not.
void save_report(const std::string& report) {
  if (results_dir.empty()) {
    line("Report not saved (" + not_saved_why + "); L shows it.");
    return;
  }
  if (results_read_only) {
    line("Report not saved: the " + medium + " is write-protected; L shows it.");
    return;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(results_dir.c_str())) {
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
  }
  const int number = next_report_number(names);
  if (number == 0) {
    line("Report not saved: TXBTEST/ already holds RUN99999.JSON; L shows it.");
    return;
  }
  const std::string name = report_name(number);
  const std::string tmp = results_dir + "/RUN" + name.substr(3, 5) + ".TMP";
  const std::string final_path = results_dir + "/" + name;
  int err = 0;
  // Opened first, so that syncfs on it reports any write of the file system that
  // fails from here on.
  const int dir = open(results_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) err = errno;
  const int fd = err != 0 ? -1 : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (err == 0 && fd < 0) {
    err = errno;
  } else if (fd >= 0) {
    std::size_t done = 0;
    while (err == 0 && done < report.size()) {
      const ssize_t n = write(fd, report.data() + done, report.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) err = n < 0 ? errno : ENOSPC;
      else done += static_cast<std::size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(tmp.c_str(), final_path.c_str()) != 0) err = errno;
    if (err != 0) unlink(tmp.c_str());
  }
  if (err == 0) err = settle_on_medium(dir);
  if (dir >= 0) close(dir);
  if (err != 0) {
    line("Report not saved on the " + medium + ": " + std::string(std::strerror(err)) +
         (err == EROFS ? " (write-protected?)" : "") + "; L shows it.");
    return;
  }
  last_run_saved = number;
  line("Report saved on the " + medium + ": TXBTEST/" + name);
}

// One run of txbtest as the terminal's foreground job. An interactive run reads the
// terminal (its prompt waits for ENTER); an unattended one reads nothing. With a trace,
// txbtest gets the file the console opened, and a limit on the size of the files it
// writes: the trace stops there (a write that fails, not a signal), before the room the
// reports need. Job-control stops never stop a run: txbtest starts with them ignored,
// and one stopped all the same is continued. Returns its wait status.
int run_txbtest(bool interactive, int trace_fd, unsigned long long cap) {
  unlink(report_tmp.c_str());
  std::vector<std::string> words = {txbtest_path, "--bus", "host", "--report", report_tmp};
  for (const std::string& o : settings.txbtest_words) words.push_back(o);
  if (trace_fd >= 0) {
    words.push_back("--trace");
    words.push_back("/proc/self/fd/" + std::to_string(trace_child_fd));
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  tcsetattr(tty, TCSANOW, &sane_mode);
  tcflush(tty, TCIFLUSH);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    tcsetpgrp(tty, getpid());
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) signal(sig, SIG_IGN);
    if (!interactive) {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
    }
    if (trace_fd >= 0) {
      if (trace_fd == trace_child_fd) fcntl(trace_fd, F_SETFD, 0);
      else dup2(trace_fd, trace_child_fd);
      const rlimit limit{static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::fprintf(stderr, "txbconsole: cannot limit the trace's size: %s\n", std::strerror(errno));
        _exit(127);
      }
    }
    // txbtest names no other file; its folder is the console's own.
    if (chdir(work_dir.c_str()) != 0) (void)!chdir("/");
    execv(txbtest_path, argv.data());
    std::fprintf(stderr, "txbconsole: cannot start %s: %s\n", txbtest_path, std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (pid < 0) {
    line("txbconsole: cannot start txbtest: " + std::string(std::strerror(errno)));
    return 127 << 8;
  }
  setpgid(pid, pid);
  tcsetpgrp(tty, pid);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      status = 127 << 8;
      break;
    }
    if (!WIFSTOPPED(status)) break;
    // Stopped (SIGSTOP, or a stop signal it took back to its default): it goes on.
    tcsetpgrp(tty, pid);
    kill(-pid, SIGCONT);
  }
  tcsetpgrp(tty, getpgrp());
  tcsetattr(tty, TCSANOW, &sane_mode);
  return status;
}

// How a run ended, for a series' count.
enum class Ended { passed, failed, no_card, user_break, not_tested };

// A run and what follows it on the screen: the outcome (from the run's report; a run
// that wrote none is not tested, with its reason), where the report went, what became of
// the trace, and why a PC that refuses the ports cannot test. `label` names the run in a
// series; `runs_left` counts it and the runs after it. `go_on` is false when a series
// should stop.
Ended one_run(bool interactive, const std::string& label, int runs_left, bool& go_on) {
  if (!label.empty()) line("\n" + label);
  const std::string head = label.empty() ? "Result: " : label + ": ";
  last_run_saved = 0;
  why_shown_last = false;
  unsigned long long cap = 0;
  const int trace_fd = trace_for_run(runs_left, cap);
  if (trace_fd == -2) {
    line(head + "not started.");
    have_report = false;
    go_on = false;
    return Ended::not_tested;
  }
  // The trace is on the medium before the run's result is shown: the folder is opened
  // before the run, so that settling it afterwards reports any write of the run's that
  // failed, and the trace's own fsync its file's.
  int trace_err = 0;
  const int trace_dir = trace_fd >= 0 ? open(results_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (trace_fd >= 0 && trace_dir < 0) trace_err = errno;
  const int status = run_txbtest(interactive, trace_fd, cap);
  if (trace_fd >= 0) {
    if (trace_dir >= 0) trace_err = settle_on_medium(trace_dir);
    if (fsync(trace_fd) != 0 && trace_err == 0) trace_err = errno;
    if (trace_dir >= 0) close(trace_dir);
  }
  any_run = true;
  last_run_how.clear();
  for (const std::string& o : settings.options) last_run_how += (last_run_how.empty() ? "options " : " ") + o;
  bool ok;
  std::string report = read_file(report_tmp.c_str(), 1 << 20, ok);
  ReportSummary summary;
  const bool readable = ok && !report.empty() && read_report(report, summary);
  Ended ended = Ended::not_tested;
  std::string text;
  if (!readable) {
    text = "not tested: " + (ok && !report.empty() ? std::string("its report cannot be read")
                                                     : not_tested_reason(status));
  } else {
    ended = summary.outcome == "passed"    ? Ended::passed
            : summary.outcome == "no card" ? Ended::no_card
            : summary.outcome == "user break" ? Ended::user_break
                                              : Ended::failed;
    text = verdict(summary);
    if (summary.status == exit_output_failed) {
      text += "; an output failed during the run (status 74";
      if (summary.run_status >= 0) text += ", the run's own status " + std::to_string(summary.run_status);
      text += ")";
    }
    // Why no card was found follows the diagnostic's message (a series says it again
    // only when it changed); why tests failed is the first page of the report's view,
    // so that nothing pushes the run's figures off the screen.
    if (settings.explain && ended == Ended::no_card) {
      const std::vector<Paragraph> paragraphs = no_card_explanation(report);
      std::string why;
      for (const Paragraph& p : paragraphs) why += p.text + "\n";
      why_shown_last = label.empty() || why != last_why;
      if (why_shown_last) {
        line("");
        for (const Paragraph& p : paragraphs) line(p.text, p.indent);
      }
      last_why = why;
    }
    if (settings.explain && ended == Ended::failed && label.empty() && summary.failed > 0) text += "; L tells why";
  }
  line(head + text + ".");
  if (trace_err != 0) {
    line("The trace TXBTEST/" + settings.trace + " may not be whole on the " + medium + ": " + std::strerror(trace_err) + ".");
  }
  if (trace_fd >= 0) {
    struct stat st {};
    if (fstat(trace_fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) >= cap) {
      line("The trace TXBTEST/" + settings.trace + " was stopped at " + size_text(cap) +
           ", to keep room on the " + medium + " for the reports.");
    }
    close(trace_fd);
  }
  if (readable) {
    rename(report_tmp.c_str(), last_report.c_str());
    have_report = true;
    save_report(report);
    if (ended == Ended::failed || ended == Ended::no_card) {
      why_label = label;
      why_report = report;
      why_saved = last_run_saved;
    }
  } else {
    have_report = false;
    unlink(report_tmp.c_str());
    unlink(last_report.c_str());
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == exit_unavailable) {
    if (secure_boot_on()) {
      line("Secure Boot is on: this PC's kernel locks the I/O ports away. Turn Secure Boot");
      line("off in the firmware's setup to test cards with this image.");
    } else {
      line("This PC's kernel refuses access to the I/O ports: cards cannot be tested here.");
    }
  }
  // A series stops where going on cannot help: nothing tested, a break.
  go_on = ended != Ended::not_tested && ended != Ended::user_break;
  return ended;
}

void clear_screen() { say("\033[H\033[2J"); }

// The end of a series' last screen: why its last run that had a why (tests failed, no
// card) went so, unless `again` is false because the screen ends with it already, and
// where to read more.
void series_why(bool again) {
  if (why_report.empty()) return;
  std::vector<Paragraph> why;
  if (settings.explain) {
    why = failed_explanation(why_report);
    if (why.empty()) why = no_card_explanation(why_report);
  }
  if (again && !why.empty()) {
    line("");
    line(why_label + ":");
    for (const Paragraph& p : why) line(p.text, p.indent);
  }
  std::string more = "More: L shows the last run's report";
  if (why_saved && why_saved != last_run_saved) {
    more += "; " + why_label + "'s is TXBTEST/" + report_name(why_saved) + " on the " + medium;
  } else if (why_saved) {
    more += " (TXBTEST/" + report_name(why_saved) + " on the " + medium + ")";
  }
  line(more + ".");
}

// Runs a series; false when it stopped before its end.
bool series(int runs) {
  int done = 0, passed = 0, failed = 0, no_card = 0, broken = 0, not_tested = 0;
  bool stopped = false;
  int first_saved = 0, last_saved = 0;  // the series' first and last saved reports
  why_label.clear();
  why_report.clear();
  why_saved = 0;
  reckon_room(runs);
  for (int i = 1; i <= runs; ++i) {
    bool go_on = true;
    const Ended ended =
        one_run(false, "Run " + std::to_string(i) + " of " + std::to_string(runs), runs - i + 1, go_on);
    ++done;
    if (last_run_saved) {
      if (!first_saved) first_saved = last_run_saved;
      last_saved = last_run_saved;
    }
    switch (ended) {
      case Ended::passed: ++passed; break;
      case Ended::failed: ++failed; break;
      case Ended::no_card: ++no_card; break;
      case Ended::user_break: ++broken; break;
      case Ended::not_tested: ++not_tested; break;
    }
    if (!go_on) {
      if (i < runs) line("The runs stop here.");
      stopped = true;
      break;
    }
  }
  if (runs > 1) {
    std::string s = std::to_string(done) + " runs: " + std::to_string(passed) + " passed, " +
                    std::to_string(failed) + " with failed tests, " + std::to_string(no_card) +
                    " without a working card";
    if (broken) s += ", " + std::to_string(broken) + " broken off";
    if (not_tested) s += ", " + std::to_string(not_tested) + " not tested";
    if (last_saved > first_saved) {
      s += "; reports " + report_name(first_saved) + " to " + report_name(last_saved);
    }
    line(s + ".");
  }
  series_why(runs > 1 || !why_shown_last);
  return !stopped;
}

// The last run's report as pages that fit the screen; a key turns the page, Q (or Esc)
// goes back to the menu, which follows the last page.
void show_report() {
  bool ok;
  const std::string report = have_report ? read_file(last_report.c_str(), 1 << 20, ok) : std::string();
  if (report.empty()) {
    line("");
    line("No report of a run yet.");
    return;
  }
  const winsize size = screen_size();
  ViewContext context;
  if (last_run_saved) context.saved_as = "TXBTEST/" + report_name(last_run_saved);
  context.how = last_run_how;
  context.explain = settings.explain;
  const auto pages = report_view(report, context, size.ws_col, size.ws_row);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    clear_screen();
    std::string text;
    for (const std::string& l : pages[i]) text += l + "\n";
    say(text);
    if (i + 1 == pages.size()) break;
    keys_mode();
    tcflush(tty, TCIFLUSH);
    say("Page " + std::to_string(i + 1) + " of " + std::to_string(pages.size()) +
        ": a key for the next page, Q for the menu ");
    const int key = read_key();
    if (key == 'q' || key == 'Q' || key == 0x1B || key < 0) {
      line("");
      break;
    }
  }
}

[[noreturn]] void leave(int code) {
  line(code == exit_reboot ? "Rebooting." : "Powering off.");
  sync();
  if (!results_dir.empty() && !test_mode) {
    const std::string mount_point = results_dir.substr(0, results_dir.rfind('/'));
    umount2(mount_point.empty() ? "/" : mount_point.c_str(), 0);
  }
  tcdrain(tty);
  close(tty);
  _exit(code);
}

// After the runs: power off or reboot after a few seconds in which any key gives the
// menu instead.
void then_action(Then then) {
  if (then == Then::menu) return;
  const char* what = then == Then::poweroff ? "Powering off" : "Rebooting";
  keys_mode();
  tcflush(tty, TCIFLUSH);
  for (int left = 5; left > 0; --left) {
    say(std::string("\r") + what + " in " + std::to_string(left) + " s; press a key for the menu. ");
    if (read_key(test_mode ? 0 : 1000) >= 0) {
      line("");
      return;
    }
  }
  line("");
  leave(then == Then::poweroff ? exit_poweroff : exit_reboot);
}

// Reads the number of runs for M; 0 when the answer is not one.
int ask_runs() {
  line_mode();
  tcflush(tty, TCIFLUSH);
  say("How many runs (1 to 999)? ");
  char buf[64];
  ssize_t n;
  do n = read(tty, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  keys_mode();
  if (n <= 0) return 0;
  buf[n] = 0;
  Settings s;
  read_settings_file(s, std::string("runs=") + buf, "answer");
  if (!s.errors.empty()) {
    line("Not a number of runs from 1 to 999.");
    return 0;
  }
  return s.runs;
}

// The menu; before any run (after a settings error) R is "run", not "run again".
const char* const menu_line =
    "R run again   S several runs   L last run's report   P power off   B reboot  ";
const char* const first_menu_line =
    "R run   S several runs   L last run's report   P power off   B reboot  ";

[[noreturn]] void menu() {
  for (;;) {
    keys_mode();
    tcflush(tty, TCIFLUSH);
    say(any_run ? menu_line : first_menu_line);
    const int key = read_key();
    switch (key) {
      case 'r':
      case 'R': {
        clear_screen();
        bool go_on;
        reckon_room(1);
        one_run(true, "", 1, go_on);
        break;
      }
      case 's':
      case 'S':
        line("");
        if (const int n = ask_runs()) {
          clear_screen();
          series(n);
        }
        break;
      case 'l':
      case 'L':
        show_report();
        break;
      case 'p':
      case 'P':
        line("");
        leave(exit_poweroff);
      case 'b':
      case 'B':
        line("");
        leave(exit_reboot);
      case -1:
        // The terminal is gone: nothing more can be asked.
        leave(exit_poweroff);
      default:
        // Not a key of the menu: the menu again, on its line.
        say("\r");
        break;
    }
  }
}

[[noreturn]] void session(int slave) {
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
  if (slave > 2) close(slave);
  tty = 0;
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
  tcgetattr(tty, &sane_mode);
  sane_mode.c_cc[VERASE] = 0x7F;
  sane_mode.c_iflag |= ICRNL;
  sane_mode.c_oflag |= OPOST | ONLCR;
  sane_mode.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
  tcsetattr(tty, TCSANOW, &sane_mode);

  // The settings: the stick's file, then the kernel's command line over it.
  bool ok;
  if (!results_dir.empty()) {
    const std::string path = results_dir + "/TXBTEST.CFG";
    const std::string text = read_file(path.c_str(), 64 * 1024, ok);
    if (ok) read_settings_file(settings, text, "TXBTEST.CFG");
    else if (access(path.c_str(), F_OK) == 0) settings.errors.push_back("TXBTEST.CFG: cannot be read or is larger than 64 KB");
  }
  const std::string cmdline = read_file(cmdline_path, 64 * 1024, ok);
  if (ok) read_kernel_command_line(settings, cmdline);
  settle_settings(settings);
  screen_size();
  // A trace goes only beside the reports, into a file that may be written.
  if (!settings.trace.empty()) {
    const std::string said = settings.trace_where + ": --trace " + settings.trace + ": ";
    unsigned long long bytes;
    std::string problem;
    if (!reports_saved()) {
      problem = "a trace is written only where the reports are saved, and here they are not (" + why_not_saved() + ")";
    } else {
      const int dir = open(results_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      problem = dir < 0 ? std::string(std::strerror(errno)) : trace_file_problem(dir, settings.trace, bytes);
      if (dir >= 0) close(dir);
      if (!problem.empty()) problem = "TXBTEST/" + settings.trace + " cannot be the trace: " + problem;
    }
    if (!problem.empty()) {
      settings.errors.push_back(printable(said + problem, 200));
      // The menu's runs take none of the refused options.
      settings.options.clear();
      settings.txbtest_words.clear();
      settings.trace.clear();
      settings.passes = 1;
    }
  }

  clear_screen();
  for (const std::string& n : settings.notes) line(printable(n, 200));
  if (!settings.errors.empty()) {
    for (const std::string& e : settings.errors) line(e);
    line("No run was started because of the line(s) above.");
    menu();
  }
  // What follows the runs happens only after runs that went their way; a stop (the
  // ports refused, options refused, a break) leaves its message on the screen, with the
  // menu.
  bool completed = true;
  if (settings.runs > 0) {
    completed = series(settings.runs);
  } else {
    reckon_room(1);
    one_run(true, "", 1, completed);
  }
  if (completed) then_action(settings.then);
  menu();
}

// --find-results: the boot's search for the results partition to mount. Prints the
// device and the medium's word ("/dev/sdb3 stick") and ends with 0, or prints why none
// is used and ends with 1.
bool finding = false;
std::string find_serial;
int find_wait_ms = 15000;

int find_results_partition() {
  const FoundResults found = find_results(MediaPaths{}, find_serial == "-" ? std::string() : find_serial, find_wait_ms);
  if (found.device.empty()) {
    std::printf("%s\n", found.why.c_str());
    return 1;
  }
  std::printf("%s %s\n", found.device.c_str(), found.medium.c_str());
  return 0;
}

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: txbconsole [--screen DEV] [--serial DEV] [--txbtest PATH] [--cmdline FILE]\n"
               "                  [--results DIR [--medium WORD] [--read-only] | --not-saved REASON]\n"
               "                  [--test-mode DIR]\n"
               "       txbconsole --find-results SERIAL|- [--wait MS]\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--screen" && has_value) screen_path = argv[++i];
    else if (a == "--serial" && has_value) serial_path = argv[++i];
    else if (a == "--txbtest" && has_value) txbtest_path = argv[++i];
    else if (a == "--cmdline" && has_value) cmdline_path = argv[++i];
    else if (a == "--results" && has_value) results_dir = argv[++i];
    else if (a == "--not-saved" && has_value) not_saved_why = argv[++i];
    else if (a == "--read-only") results_read_only = true;
    else if (a == "--medium" && has_value) medium = argv[++i];
    else if (a == "--find-results" && has_value) find_serial = argv[++i], finding = true;
    else if (a == "--wait" && has_value) find_wait_ms = std::atoi(argv[++i]);
    else if (a == "--test-mode" && has_value) {
      test_mode = true;
      work_dir = argv[++i];
    }
    else if (a == "--help") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return exit_bad_command_line;
    }
  }
  if (finding) return find_results_partition();
  if (test_mode) {
    report_tmp = work_dir + "/txbtest-report.json";
    last_report = work_dir + "/last-report.json";
    secure_boot_var = work_dir + "/SecureBoot";
  }
  consoles[0] = {open_console(screen_path, false), screen_path};
  consoles[1] = {open_console(serial_path, true), serial_path};
  if (consoles[0].fd < 0 && consoles[1].fd < 0) {
    std::fprintf(stderr, "txbconsole: neither %s nor %s can be opened\n", screen_path, serial_path);
    return 71;
  }
  // The screen never blanks, so that a result stays to be read.
  if (consoles[0].fd >= 0) write_console(consoles[0], "\033[9;0]\033[14;0]", 14);

  int master = -1, slave = -1;
  winsize size{};
  if (consoles[0].fd < 0 || ioctl(consoles[0].fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) {
    size.ws_row = 25;
    size.ws_col = 80;
  }
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    std::fprintf(stderr, "txbconsole: no pseudo-terminal: %s\n", std::strerror(errno));
    return 71;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "txbconsole: fork: %s\n", std::strerror(errno));
    return 71;
  }
  if (pid == 0) {
    close(master);
    if (consoles[0].fd >= 0) screen_fd = fcntl(consoles[0].fd, F_DUPFD_CLOEXEC, 3);
    for (Console& c : consoles) {
      if (c.fd >= 0) close(c.fd);
    }
    session(slave);
  }
  close(slave);
  signal(SIGPIPE, SIG_IGN);
  copy_loop(master);
  for (Console& c : consoles) {
    if (c.fd >= 0) tcdrain(c.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && (WEXITSTATUS(status) == exit_poweroff || WEXITSTATUS(status) == exit_reboot)) {
    if (test_mode) return WEXITSTATUS(status);
    sync();
    reboot(WEXITSTATUS(status) == exit_poweroff ? RB_POWER_OFF : RB_AUTOBOOT);
    std::fprintf(stderr, "txbconsole: cannot %s: %s\n",
                 WEXITSTATUS(status) == exit_poweroff ? "power off" : "reboot", std::strerror(errno));
    return 71;
  }
  std::fprintf(stderr, "txbconsole: the session ended unexpectedly (%s %d)\n",
               WIFSIGNALED(status) ? "signal" : "status",
               WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  return 70;
}
