// What the service's tests share: reports written by txbtest itself, a fresh folder, an
// upload's envelope, and txbresults run as a process on a loopback port.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "check.h"

// The report of `txbtest ARGS --report FILE` (simulated bus), written once per ARGS.
std::string txbtest_report(const std::string& args);
// A folder of its own under the test's temporary folder, empty.
std::string fresh_folder(const std::string& name);
// {"pc": pc, "report": report}
std::string envelope(const Json& pc, const Json& report);
Json pc_json(const std::string& mac, const std::string& serial = "", const std::string& uuid = "");

// txbresults serving DB on 127.0.0.1, on a port of the system's choice.
struct Running {
  pid_t pid = -1;
  int port = 0;
  std::string log;  // its standard error
};
Running start_service(const std::string& db, const std::string& token_file, const std::string& log,
                      const std::string& listen = "127.0.0.1:0");
void stop_service(Running& r, int signal = SIGTERM);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
