// The results service over HTTP: the uploads (a run's report, a PC's status), the pages,
// the JSON and the CSV. The uploads' handling is in plain functions over the request's
// parts, so that the tests run every refusal without a socket.
#pragma once

#include <string>

#include "store.h"

namespace httplib {
class Server;
}

struct Service {
  Store* store = nullptr;
  std::string token;   // the floor's upload token; empty: none (loopback only)
  bool quiet = false;  // no line per upload on standard error
  // The server's time as ISO 8601 UTC; tests set their own.
  std::string (*now)() = nullptr;
};

struct Reply {
  int status = 200;
  std::string body;  // JSON: {"run": 12, "duplicate": false} or {"error": "..."}
};

// `authorization` is the request's Authorization header ("Bearer TOKEN"), empty for none.
Reply upload_report(Service& service, const std::string& authorization, const std::string& body);
Reply upload_status(Service& service, const std::string& authorization, const std::string& body);

// The time now, as the store keeps it ("2026-12-17T09:30:00Z").
std::string utc_now();

// The headers every answer carries: the pages' security policy (scripts, styles and
// fetches from the service itself only, no inline script, no frames, no plugins).
extern const char* const content_security_policy;

// Puts every route on the server.
void service_routes(httplib::Server& server, Service& service);
