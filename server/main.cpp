// txbresults: the results service of a floor of bench PCs, and its import of the reports
// brought on sticks.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "service.h"

namespace {

// Shown whole by --help on standard output, and after the complaint of each usage error on
// standard error.
const char* const usage =
    "Usage: txbresults [--db FILE] [--listen HOST:PORT] [--token-file FILE] [--quiet]\n"
    "       txbresults import [--db FILE] [--serial S] [--uuid U] [--mac M] FILE...\n"
    "\n"
    "Serves the results of a floor of bench PCs: they upload their status and each run's\n"
    "report; a browser shows the floor at http://HOST:PORT/.\n"
    "  --db FILE          the SQLite database (default results.db; made when missing)\n"
    "  --listen HOST:PORT where to listen (default 127.0.0.1:8080; port 0: any free one)\n"
    "  --token-file FILE  the floor's upload token, the file's first line; without one,\n"
    "                     uploads need no token and the service listens on loopback only\n"
    "  --quiet            no line per upload on standard error\n"
    "import stores reports saved on sticks (RUN00001.JSON, ...) in the database; a report\n"
    "already stored is recognised and not stored again. --serial, --uuid and --mac name\n"
    "the PC the reports come from, where known.\n"
    "See /usr/share/doc/txbtest-server/results-server.md.\n";

// Each usage error in import and serve ends here: the complaint, then the usage, and exit status
// 64.
int bad_usage(const std::string& what) {
  std::fprintf(stderr, "txbresults: %s\n%s", what.c_str(), usage);
  return 64;
}

// Reads in 64 KiB chunks and gives up as soon as more than `most` bytes are held, so an oversized
// file is never read whole. With most 4096 and a 70,000-byte file, the first chunk gives 65,536
// bytes and the read fails at once. On failure `why` says what went wrong, and `out` may hold part
// of the file.
bool read_file(const std::string& path, std::size_t most, std::string& out, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  out.clear();
  char buffer[65536];
  // The last, short chunk makes read() fail, but gcount() still counts its bytes, so it is
  // appended. The loop ends only on a read that yields nothing.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (out.size() > most) {
      why = "larger than " + std::to_string(most) + " bytes";
      return false;
    }
  }
  // End of file also sets the fail bit that ends the loop, so only bad() tells a real read error
  // from a complete read.
  if (in.bad()) {
    why = "cannot be read";
    return false;
  }
  return true;
}

// Judged by the text alone: "localhost", "::1" or anything beginning "127.". Any other name counts
// as not loopback, even one that resolves there.
bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// argv[1] is "import", so options start at argv[2]. A file that cannot be read, parsed or checked
// is reported, counted and skipped. A database failure stops the whole import with 70. The exit
// status is 1 when any file was not imported.
int import(int argc, char** argv) {
  std::string db = "results.db";
  PcIdentity given;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves past it. Returns false when the
    // option is the last argument.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--db") {
      if (!value(db)) return bad_usage("--db needs a file");
    } else if (a == "--serial") {
      if (!value(given.serial)) return bad_usage("--serial needs a value");
    } else if (a == "--uuid") {
      if (!value(given.uuid)) return bad_usage("--uuid needs a value");
    } else if (a == "--mac") {
      if (!value(given.mac)) return bad_usage("--mac needs a value");
    } else if (a == "--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
    } else if (a.rfind("-", 0) == 0 && a != "-") {
      return bad_usage("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) return bad_usage("import needs the report files");
  // The PC given is checked as an upload's would be.
  PcIdentity pc;
  // The mac is always set, even empty, so check_pc judges a PC given only by serial or uuid. With
  // none of the three given, `pc` stays all empty, as for a report from a stick.
  if (!given.mac.empty() || !given.serial.empty() || !given.uuid.empty()) {
    Json p;
    p["mac"] = given.mac;
    if (!given.serial.empty()) p["serial"] = given.serial;
    if (!given.uuid.empty()) p["uuid"] = given.uuid;
    const std::string wrong = check_pc(p, pc);
    if (!wrong.empty()) return bad_usage(wrong);
  }
  Store store;
  std::string error;
  if (!store_open(store, db, error)) {
    std::fprintf(stderr, "txbresults: cannot open the database %s: %s\n", db.c_str(), error.c_str());
    return 70;
  }
  int stored = 0, already = 0, refused = 0;
  for (const std::string& f : files) {
    std::string text, why;
    Json j;
    RunSummary summary;
    // Each file starts from the PC given on the command line. An envelope's check replaces it with
    // the envelope's own PC.
    PcIdentity from = pc;
    if (!read_file(f, max_upload_bytes, text, why)) {
      std::printf("%s: not imported: %s\n", f.c_str(), why.c_str());
      ++refused;
      continue;
    }
    j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      std::printf("%s: not imported: not JSON (or not UTF-8)\n", f.c_str());
      ++refused;
      continue;
    }
    // A bare report, as a stick holds it, or an upload's envelope with its PC.
    const bool envelope = j.is_object() && j.contains("pc") && j.contains("report");
    why = envelope ? check_report_upload(j, from, summary) : check_report(j, summary);
    if (!why.empty()) {
      std::printf("%s: not imported: %s\n", f.c_str(), why.c_str());
      ++refused;
      continue;
    }
    Stored out;
    // Only the report is stored, serialised again from the parsed JSON, with the source "import"
    // and the time of import.
    if (!store_report(store, from, summary, (envelope ? j["report"] : j).dump(), "import", utc_now(), out, error)) {
      std::fprintf(stderr, "txbresults: the database refused %s: %s\n", f.c_str(), error.c_str());
      store_close(store);
      return 70;
    }
    // A duplicate leaves the database as it was, and `out.run` names the run already stored.
    if (out.duplicate) {
      std::printf("%s: already stored as run %lld\n", f.c_str(), static_cast<long long>(out.run));
      ++already;
    } else {
      std::printf("%s: stored as run %lld\n", f.c_str(), static_cast<long long>(out.run));
      ++stored;
    }
  }
  store_close(store);
  std::printf("%d stored, %d already there, %d not imported\n", stored, already, refused);
  return refused ? 1 : 0;
}

// Parses the options, settles host, port and token, opens the store, then serves until SIGTERM or
// SIGINT. Exit statuses: 64 for usage, 66 for the token file, 70 for the database, 69 when it
// cannot listen.
int serve(int argc, char** argv) {
  std::string db = "results.db", listen = "127.0.0.1:8080", token_file;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    if (a == "--db") {
      if (!value(db)) return bad_usage("--db needs a file");
    } else if (a == "--listen") {
      if (!value(listen)) return bad_usage("--listen needs HOST:PORT");
    } else if (a == "--token-file") {
      if (!value(token_file)) return bad_usage("--token-file needs a file");
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return bad_usage("unknown argument " + a);
    }
  }
  // The last colon splits the port off, so IPv6 colons stay in the host: "[::1]:8080" gives host
  // "[::1]", then "::1" once the brackets are stripped, and port 8080.
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size())
    return bad_usage("--listen needs HOST:PORT, e.g. 0.0.0.0:8080");
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  // The port must be digits only. It is checked before each multiplication, so it cannot overflow.
  // "70000" passes here at 7000 and is refused after the loop.
  for (char c : listen.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return bad_usage("--listen: the port is a number from 0 to 65535");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return bad_usage("--listen: the port is a number from 0 to 65535");

  Service service;
  service.quiet = quiet;
  if (!token_file.empty()) {
    std::string text, why;
    if (!read_file(token_file, 4096, text, why)) {
      std::fprintf(stderr, "txbresults: cannot read the token file %s: %s\n", token_file.c_str(), why.c_str());
      return 66;
    }
    // The token is the first line, with trailing spaces and tabs removed. An empty first line
    // gives length 0 and is refused, so a token file always yields a token.
    const std::size_t end = text.find_first_of("\r\n");
    service.token = text.substr(0, end);
    while (!service.token.empty() && (service.token.back() == ' ' || service.token.back() == '\t')) service.token.pop_back();
    if (service.token.size() < 16) {
      std::fprintf(stderr, "txbresults: the token in %s is shorter than 16 characters\n", token_file.c_str());
      return 66;
    }
  }
  if (service.token.empty() && !loopback(host)) {
    std::fprintf(stderr,
                 "txbresults: no upload token configured (--token-file): listening on 127.0.0.1 only, "
                 "not on %s\n",
                 host.c_str());
    host = "127.0.0.1";
  } else if (service.token.empty()) {
    std::fprintf(stderr, "txbresults: no upload token configured: uploads from this machine need none\n");
  }

  Store store;
  std::string error;
  if (!store_open(store, db, error)) {
    std::fprintf(stderr, "txbresults: cannot open the database %s: %s\n", db.c_str(), error.c_str());
    return 70;
  }
  // The service keeps only a pointer to the store. The store is closed after the server and the
  // stopper thread have ended.
  service.store = &store;

  // SIGTERM and SIGINT end the service by a thread that waits for them, not in a handler.
  sigset_t stop_signals;
  // The mask is set before any thread exists, so the server's workers and the stopper inherit it.
  // The signals then stay pending for sigwait. SIGPIPE is ignored, so a write to a closed
  // connection fails instead of ending the process.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  // A connection holds a worker while it is open, so each takes one request: 250 PCs
  // that send every second would otherwise keep every worker waiting on their idle
  // connections, and the floor page behind them. Loopback and a bench network make a
  // connection a request cheap.
  server.new_task_queue = [] { return new httplib::ThreadPool(128); };
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(10);
  server.set_write_timeout(10);
  service_routes(server, service);

  // The listening socket, kept to widen its queue of connections not yet accepted: the
  // library's is 5, and 250 PCs that send at the same moment would overflow it.
  int listening = -1;
  // Records the descriptor of the socket created at bind time, so a second listen() can raise its
  // backlog to 1024.
  server.set_socket_options([&listening](int sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  // With port 0, bind_to_any_port returns the port chosen. Otherwise it is the port asked for, or
  // -1 when the bind fails.
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound >= 0 && listening >= 0) ::listen(listening, 1024);
  if (bound < 0) {
    std::fprintf(stderr, "txbresults: cannot listen on %s:%d\n", host.c_str(), port);
    store_close(store);
    return 69;
  }
  // An IPv6 host is shown in brackets so the printed URL is valid.
  std::printf("txbresults: listening on http://%s:%d/ (database %s)\n",
              host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(), bound, db.c_str());
  std::fflush(stdout);

  // Tells a stop by signal from listen_after_bind returning for another reason. In that case the
  // stopper is still in sigwait, and the SIGTERM sent to it, blocked there, is taken by sigwait.
  std::atomic<bool> signalled{false};
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    signalled = true;
    server.stop();
  });
  server.listen_after_bind();
  // Ended otherwise than by a signal: the waiting thread is woken by one.
  if (!signalled) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  store_close(store);
  std::fprintf(stderr, "txbresults: stopped\n");
  return 0;
}

}  // namespace

// --help, --version and import count only as the first argument. Anything else goes to serve,
// which refuses what it does not know.
int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("txbresults %s\n", TXB_VERSION);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "import") == 0) return import(argc, argv);
  return serve(argc, argv);
}
