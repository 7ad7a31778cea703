// A stand-in for txbtest in the console's tests: it takes the console's command line
// (--bus host --report FILE, the options, --trace FILE) and does what the variable
// TXB_STANDIN says, so that a test sees what the console makes of each way a run ends.
//   pass, failed, nocard   a run: a line, the prompt (an interactive run waits for a
//                          line), a report with that outcome, status 0, 2 or 5
//   help, version          their text, status 0, no report
//   refuse, noports        a refusal on standard error, status 64 or 69, no report
//   badreport              status 0 and a report that is not JSON
//   trace:N                writes N bytes to the trace; if that fails, the report
//                          gives status 74 and the run's own 5, as txbtest's does
//   wait, wait-default     prints "STANDIN WAITING", reads a line, then passes;
//                          wait-default first sets the stop signals to their defaults
//   txbtest:SPEC           the diagnostic itself on the simulated bus with --card SPEC
//                          (none: no card), given the console's options but --bus host
// Every mode first prints its command line after "STANDIN ARGS:" and, on a terminal, the
// terminal's size after "STANDIN SIZE:" (columns x lines).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

std::string report_path, trace_path;

void write_report(const std::string& text) {
  if (report_path.empty()) return;
  std::FILE* f = std::fopen(report_path.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

std::string report(const char* outcome, int status, int run_status, int failed) {
  std::string r = std::string("{\"schema\": 1, \"program\": \"txbtest\", \"card\": null, \"tests\": [], ") +
                  "\"failed\": " + std::to_string(failed) + ", \"outcome\": \"" + outcome +
                  "\", \"status\": " + std::to_string(status);
  if (run_status >= 0) r += ", \"run_status\": " + std::to_string(run_status);
  return r + "}\n";
}

void prompt() {
  std::printf("\nPress <ENTER> to continue...");
  std::fflush(stdout);
  char buf[64];
  (void)!read(0, buf, sizeof buf);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("STANDIN ARGS:");
  for (int i = 1; i < argc; ++i) {
    std::printf(" %s", argv[i]);
    if (std::strcmp(argv[i], "--report") == 0 && i + 1 < argc) report_path = argv[i + 1];
    if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) trace_path = argv[i + 1];
  }
  std::printf("\n");
  winsize size{};
  if (isatty(1) && ioctl(1, TIOCGWINSZ, &size) == 0) std::printf("STANDIN SIZE: %ux%u\n", size.ws_col, size.ws_row);
  std::fflush(stdout);
  const char* m = std::getenv("TXB_STANDIN");
  const std::string mode = m ? m : "pass";
  if (mode.compare(0, 8, "txbtest:") == 0) {
    std::vector<std::string> words = {TXBTEST_PATH, "--card", mode.substr(8)};
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) ++i;
      else words.emplace_back(argv[i]);
    }
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(TXBTEST_PATH);
    return 127;
  }
  if (mode == "help") {
    std::printf("Usage: txbtest [--bus sim|host] ...\n");
    return 0;
  }
  if (mode == "version") {
    std::printf("txbtest 2.10\n");
    return 0;
  }
  if (mode == "refuse") {
    std::fprintf(stderr, "txbtest: unknown option\n");
    return 64;
  }
  if (mode == "noports") {
    std::fprintf(stderr, "txbtest: the kernel's lockdown forbids access to I/O ports\n");
    return 69;
  }
  if (mode == "badreport") {
    write_report("{\"outcome\": \"passed\", \"status\": 0");  // cut short
    return 0;
  }
  if (mode.compare(0, 6, "trace:") == 0) {
    long long left = std::atoll(mode.c_str() + 6);
    int status = 5;
    const int fd = trace_path.empty() ? -1 : open(trace_path.c_str(), O_WRONLY | O_TRUNC);
    static char chunk[4096];
    std::memset(chunk, 'x', sizeof chunk);
    while (fd >= 0 && left > 0) {
      const ssize_t n = write(fd, chunk, left < 4096 ? static_cast<std::size_t>(left) : sizeof chunk);
      if (n <= 0) {
        std::fprintf(stderr, "txbtest: the trace %s: %s\n", trace_path.c_str(), std::strerror(errno));
        status = 74;
        break;
      }
      left -= n;
    }
    if (fd >= 0) close(fd);
    std::printf("Txb card missing or not functional.\n");
    write_report(report("no card", status, status == 74 ? 5 : -1, 0));
    return status;
  }
  if (mode == "wait" || mode == "wait-default") {
    if (mode == "wait-default") {
      for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) std::signal(sig, SIG_DFL);
    }
    std::printf("STANDIN WAITING\n");
    std::fflush(stdout);
    char buf[64];
    (void)!read(0, buf, sizeof buf);
    std::printf("STANDIN GOT A LINE\n");
    write_report(report("passed", 0, -1, 0));
    return 0;
  }
  const int status = mode == "failed" ? 2 : mode == "nocard" ? 5 : 0;
  std::printf("Initializing %s\n", mode == "nocard" ? "\nTxb card missing or not functional." : "TXB-2 card.");
  if (mode != "nocard" && isatty(0)) prompt();
  write_report(report(mode == "failed" ? "failed" : mode == "nocard" ? "no card" : "passed", status, -1,
                      status == 5 ? 0 : status));
  return status;
}
