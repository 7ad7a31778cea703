/*
 * Shared helpers for the service tests: text file I/O, per-process temporary folders, txbtest
 * reports cached by argument string, upload envelopes, and txbresults run as a child process.
 * start_service forks and execs the server. Its standard output goes to log + ".out" and its
 * standard error is appended to log. It then polls the .out file until the listening port appears,
 * and stop_service signals and reaps that same pid.
 */
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string fresh_folder(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  // Naming the base by pid keeps concurrently running test processes in separate trees.
  const std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/txbresults-test-" + std::to_string(getpid());
  mkdir(base.c_str(), 0700);
  const std::string dir = base + "/" + name;
  // Deleting first makes each call return an empty folder, even if the name was used earlier in
  // this process.
  std::system(("rm -rf '" + dir + "'").c_str());
  mkdir(dir.c_str(), 0700);
  return dir;
}

std::string txbtest_report(const std::string& args) {
  // Keyed by the exact args string; the cache size numbers the folder, so each new args gets its
  // own reports-N.
  static std::map<std::string, std::string> made;
  auto found = made.find(args);
  if (found != made.end()) return found->second;
  const std::string dir = fresh_folder("reports-" + std::to_string(made.size()));
  const std::string file = dir + "/report.json";
  const std::string command = std::string(TXBTEST_PATH) + " " + args + " --report " + file + " </dev/null >/dev/null 2>&1";
  std::system(command.c_str());
  std::string text = read_text(file);
  if (text.empty()) throw std::runtime_error("txbtest wrote no report for: " + args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  made[args] = text;
  return text;
}

std::string envelope(const Json& pc, const Json& report) {
  Json e;
  e["pc"] = pc;
  e["report"] = report;
  return e.dump();
}

Json pc_json(const std::string& mac, const std::string& serial, const std::string& uuid) {
  Json pc;
  pc["mac"] = mac;
  if (!serial.empty()) pc["serial"] = serial;
  if (!uuid.empty()) pc["uuid"] = uuid;
  return pc;
}

Running start_service(const std::string& db, const std::string& token_file, const std::string& log,
                      const std::string& listen) {
  Running r;
  r.log = log;
  const std::string out = log + ".out";
  // Removing the old file stops the poll below from reading a port left by an earlier run.
  std::remove(out.c_str());
  r.pid = fork();
  if (r.pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<const char*> argv = {TXBRESULTS_PATH, "--db", db.c_str(), "--listen", listen.c_str(), "--quiet"};
    if (!token_file.empty()) {
      argv.push_back("--token-file");
      argv.push_back(token_file.c_str());
    }
    argv.push_back(nullptr);
    execv(TXBRESULTS_PATH, const_cast<char* const*>(argv.data()));
    // Reached only if execv fails; 127 marks that to waitpid.
    _exit(127);
  }
  // The port, from its first line; a busy machine may take a while to start it.
  for (int i = 0; i < 3000 && r.port == 0; ++i) {
    const std::string text = read_text(out);
    const std::size_t at = text.find("127.0.0.1:");
    if (at != std::string::npos && text.find('/', at) != std::string::npos) r.port = std::atoi(text.c_str() + at + 10);
    int status = 0;
    // A child that exited before printing its port leaves port 0 and pid -1; otherwise the loop
    // gives up after about 30 s (3000 × 10 ms).
    if (r.port == 0 && waitpid(r.pid, &status, WNOHANG) == r.pid) {
      r.pid = -1;
      break;
    }
    if (r.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return r;
}

void stop_service(Running& r, int signal) {
  // A failed start or a second stop does nothing.
  if (r.pid <= 0) return;
  kill(r.pid, signal);
  int status = 0;
  waitpid(r.pid, &status, 0);
  r.pid = -1;
}
