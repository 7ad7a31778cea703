/*
 * Attaches the results service's routes to a cpp-httplib server and holds the two upload handlers.
 * An upload goes through the token check, a size limit, JSON parsing and check_report_upload or
 * check_status_upload before the store sees it, and each refusal becomes a JSON error with its
 * status. The page and API routes read rows through the Service's store and pass them to the
 * functions of pages.h. The lambdas keep the Service's address, so the Service must outlive the
 * server. Every reply carries the same default headers.
 */
#include "service.h"

#include <httplib.h>

#include <cstdio>
#include <ctime>

#include "pages.h"

// Lets the browser load scripts, styles and images, make fetches and send forms only to this
// service, and forbids framing. This is why the pages load their script and style sheet from the
// /static routes.
const char* const content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

namespace {

// The body is {"error": what}; invalid UTF-8 in what is replaced rather than thrown.
Reply error(int status, const std::string& what) {
  Json o;
  o["error"] = what;
  return {status, o.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Checks the token; an empty reply's status 0 when it is right (or none is configured).
Reply authorised(const Service& service, const std::string& authorization) {
  // With no token configured, every upload is accepted.
  if (service.token.empty()) return {0, ""};
  static const std::string bearer = "Bearer ";
  // The header must begin with exactly "Bearer ", with that case and a single space. A shorter
  // header fails here too.
  if (authorization.compare(0, bearer.size(), bearer) != 0)
    return error(401, "an upload needs the floor's token (Authorization: Bearer TOKEN)");
  if (!same_secret(authorization.substr(bearer.size()), service.token)) return error(401, "the token is not the floor's");
  return {0, ""};
}

// A now function set on the Service replaces the clock; without one, the time is the system time
// in UTC.
std::string now_of(const Service& s) { return s.now ? s.now() : utc_now(); }

void log_line(const Service& s, const std::string& line) {
  if (!s.quiet) std::fprintf(stderr, "txbresults: %s\n", line.c_str());
}

// Parses without exceptions. Text that is not JSON, or not valid UTF-8, gives a discarded value,
// which is reported as false.
bool parse(const std::string& body, Json& out) {
  out = Json::parse(body, nullptr, false);
  return !out.is_discarded();
}

}  // namespace

std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm utc{};
  char text[24] = "";
  // The 24-byte buffer holds the 20-character form and its terminator. If gmtime_r fails, the
  // result is an empty string.
  if (gmtime_r(&t, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Reply upload_report(Service& service, const std::string& authorization, const std::string& body) {
  // The order of checks is token, size, JSON, then the report's fields; only an upload that passes
  // all of them reaches the store.
  Reply refused = authorised(service, authorization);
  if (refused.status) return refused;
  if (body.size() > max_upload_bytes)
    return error(413, "an upload of at most " + std::to_string(max_upload_bytes) + " bytes");
  Json upload;
  if (!parse(body, upload)) return error(400, "not JSON (or not UTF-8)");
  PcIdentity pc;
  RunSummary summary;
  const std::string wrong = check_report_upload(upload, pc, summary);
  if (!wrong.empty()) return error(422, wrong);
  Stored stored;
  std::string db_error;
  const std::string now = now_of(service);
  // Only the "report" member is stored, dumped again as text, together with the checked identity
  // and summary.
  if (!store_report(*service.store, pc, summary, upload["report"].dump(), "upload", now, stored, db_error)) {
    log_line(service, "the database refused a report: " + db_error);
    return error(503, "the database refused the report; send it again");
  }
  // A duplicate is answered with 200 and the run id already stored, and a new run with 201.
  log_line(service, (stored.duplicate ? "a report already stored as run " : "stored run ") +
                        std::to_string(stored.run) + " from " + pc.mac);
  Json o;
  o["run"] = stored.run;
  o["duplicate"] = stored.duplicate;
  return {stored.duplicate ? 200 : 201, o.dump()};
}

Reply upload_status(Service& service, const std::string& authorization, const std::string& body) {
  Reply refused = authorised(service, authorization);
  if (refused.status) return refused;
  // The same order as upload_report. A status is stored with the current time and answered with
  // 200.
  if (body.size() > max_status_bytes)
    return error(413, "a status of at most " + std::to_string(max_status_bytes) + " bytes");
  Json upload;
  if (!parse(body, upload)) return error(400, "not JSON (or not UTF-8)");
  PcIdentity pc;
  PcStatus status;
  const std::string wrong = check_status_upload(upload, pc, status);
  if (!wrong.empty()) return error(422, wrong);
  std::string db_error;
  if (!store_status(*service.store, pc, status, now_of(service), db_error)) {
    log_line(service, "the database refused a status: " + db_error);
    return error(503, "the database refused the status; send it again");
  }
  return {200, "{\"stored\": true}"};
}

namespace {

bool day(const std::string& s) {
  // An empty value means no bound. Only the shape is checked: any ten characters with digits
  // around dashes at positions 4 and 7 pass.
  if (s.empty()) return true;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The filter a request's query gives; false (and a reason) for a value out of bounds.
bool filter_of(const httplib::Request& req, RunFilter& f, std::string& why) {
  // A parameter that is missing reads as empty, so it does not filter.
  f.verdict = req.get_param_value("verdict");
  f.model = req.get_param_value("model");
  f.from = req.get_param_value("from");
  f.to = req.get_param_value("to");
  if (!f.verdict.empty() && f.verdict != "passed" && f.verdict != "failed" && f.verdict != "no card" &&
      f.verdict != "user break") {
    why = "verdict: one of passed, failed, no card, user break";
    return false;
  }
  if (f.model.size() > 31) {
    why = "model: at most 31 bytes";
    return false;
  }
  if (!day(f.from) || !day(f.to)) {
    why = "from, to: days as 2026-12-17";
    return false;
  }
  return true;
}

std::int64_t id_of(const httplib::Request& req) {
  const std::string s = req.matches[1];
  // The route's pattern admits only digits. Up to 15 of them fit in a long long, so stoll cannot
  // overflow; an empty or longer text gives 0 instead.
  if (s.empty() || s.size() > 15) return 0;
  return std::stoll(s);
}

void html(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/html; charset=utf-8");
}

void json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

void not_found(httplib::Response& res, bool as_json) {
  if (as_json) json(res, 404, "{\"error\": \"no such thing here\"}");
  else html(res, 404, page_message(404, "Not found", "Nothing of that number is stored here."));
}

}  // namespace

void service_routes(httplib::Server& server, Service& service) {
  Service* s = &service;
  server.set_default_headers({{"Content-Security-Policy", content_security_policy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});
  // httplib refuses a larger body itself with 413, before any handler runs, and the error handler
  // below words it.
  server.set_payload_max_length(max_upload_bytes);

  // Adapts an upload handler to a route: it passes the Authorization header and the body, logs any
  // status of 400 or more with the client's address, and sends the reply as JSON.
  auto upload = [s](Reply (*handler)(Service&, const std::string&, const std::string&)) {
    return [s, handler](const httplib::Request& req, httplib::Response& res) {
      const Reply r = handler(*s, req.get_header_value("Authorization"), req.body);
      if (r.status >= 400) log_line(*s, "refused an upload from " + req.remote_addr + ": " + std::to_string(r.status));
      json(res, r.status, r.body);
    };
  };
  server.Post("/api/v1/reports", upload(upload_report));
  server.Post("/api/v1/status", upload(upload_status));

  server.Get("/", [s](const httplib::Request&, httplib::Response& res) {
    // An empty token tells the floor page to show its note about open uploads.
    html(res, 200, page_floor(store_floor(*s->store), now_of(*s), s->token.empty()));
  });
  server.Get(R"(/pc/(\d+))", [s](const httplib::Request& req, httplib::Response& res) {
    PcRow pc;
    if (!store_pc(*s->store, id_of(req), pc)) return not_found(res, false);
    RunFilter f;
    f.pc = pc.id;
    html(res, 200, page_pc(pc, store_runs(*s->store, f)));
  });
  server.Get(R"(/run/(\d+))", [s](const httplib::Request& req, httplib::Response& res) {
    RunRow run;
    std::string report;
    if (!store_run(*s->store, id_of(req), run, report)) return not_found(res, false);
    html(res, 200, page_run(run, report));
  });
  server.Get("/runs", [s](const httplib::Request& req, httplib::Response& res) {
    RunFilter f;
    std::string why;
    if (!filter_of(req, f, why)) return html(res, 400, page_message(400, "Bad filter", why));
    html(res, 200, page_runs(f, store_runs(*s->store, f), store_models(*s->store)));
  });
  server.Get("/static/txbresults.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(floor_script), "text/javascript; charset=utf-8");
  });
  server.Get("/static/txbresults.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(style_sheet), "text/css; charset=utf-8");
  });

  server.Get("/api/v1/floor", [s](const httplib::Request&, httplib::Response& res) {
    json(res, 200, floor_json(store_floor(*s->store), now_of(*s)));
  });
  server.Get(R"(/api/v1/pcs/(\d+))", [s](const httplib::Request& req, httplib::Response& res) {
    PcRow pc;
    if (!store_pc(*s->store, id_of(req), pc)) return not_found(res, true);
    RunFilter f;
    f.pc = pc.id;
    // The PC's JSON is parsed back so the PC's runs can be added under runs_list.
    Json o = Json::parse(pc_json(pc, now_of(*s)));
    o["runs_list"] = Json::parse(runs_json(store_runs(*s->store, f)));
    json(res, 200, o.dump());
  });
  server.Get("/api/v1/runs", [s](const httplib::Request& req, httplib::Response& res) {
    RunFilter f;
    std::string why;
    if (!filter_of(req, f, why)) return json(res, 400, Json{{"error", why}}.dump());
    json(res, 200, runs_json(store_runs(*s->store, f)));
  });
  server.Get(R"(/api/v1/runs/(\d+))", [s](const httplib::Request& req, httplib::Response& res) {
    RunRow run;
    std::string report;
    if (!store_run(*s->store, id_of(req), run, report)) return not_found(res, true);
    json(res, 200, run_json(run, report));
  });
  server.Get(R"(/api/v1/runs/(\d+)/report)", [s](const httplib::Request& req, httplib::Response& res) {
    RunRow run;
    std::string report;
    if (!store_run(*s->store, id_of(req), run, report)) return not_found(res, true);
    // The report is sent as the text that was stored, followed by a newline.
    json(res, 200, report + "\n");
  });
  server.Get("/export.csv", [s](const httplib::Request& req, httplib::Response& res) {
    RunFilter f;
    std::string why;
    if (!filter_of(req, f, why)) return html(res, 400, page_message(400, "Bad filter", why));
    f.limit = -1;  // every run of the period
    res.set_header("Content-Disposition", "attachment; filename=\"txbresults.csv\"");
    res.set_content(runs_csv(store_runs(*s->store, f)), "text/csv; charset=utf-8");
  });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Runs only when nothing has been written yet. API paths and 413 replies get a JSON error; any
    // other status gets an HTML page titled "Not found".
    if (!res.body.empty()) return;
    const bool api = req.path.rfind("/api/", 0) == 0;
    const std::string what = res.status == 413 ? "an upload of at most " + std::to_string(max_upload_bytes) + " bytes"
                                               : "no such page";
    if (api || res.status == 413) json(res, res.status, Json{{"error", what}}.dump());
    else html(res, res.status, page_message(res.status, "Not found", what));
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    // An exception thrown by any handler becomes a fixed JSON 500, and what was thrown is not sent
    // to the client.
    json(res, 500, "{\"error\": \"the service met an error\"}");
  });
}
