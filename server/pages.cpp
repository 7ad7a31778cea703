/*
 * Turns the store's PC and run rows, plus a run's stored report text, into HTML pages, JSON texts
 * and a CSV export. Each page is one string: head() opens it with the title and nav bar, the page
 * appends its body, and tail closes it, with each text taken from a row passed through html_escape
 * on the way in. The floor, the run pages, the JSON and the CSV all get their wording from
 * verdict_words, verdict_class, doing_words and doing_now, so they agree. page_run takes the text
 * of report_view up to the bin maps and draws the report's histograms with svg_histogram. Times
 * are expected as "YYYY-MM-DDTHH:MM:SSZ"; time_words and epoch fall back when a text has another
 * shape.
 */
#include "pages.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "console_config.h"

namespace {

// With a serial, the result is the serial with the MAC in brackets (serial "X1", MAC "aa" gives
// "X1 (aa)"); otherwise it is the MAC alone, which is empty when only the UUID is known. With none
// of the three, it is a fixed label.
std::string pc_name(const PcIdentity& id) {
  if (id.mac.empty() && id.serial.empty() && id.uuid.empty()) return "from a stick (PC not named)";
  if (!id.serial.empty()) return id.serial + " (" + id.mac + ")";
  return id.mac;
}

// "2026-12-17T09:30:00Z" as "2026-12-17 09:30:00 UTC".
std::string time_words(const std::string& t) {
  // Only the exact 20-character form with 'T' at index 10 and 'Z' at 19 is reworded; any other
  // text is returned as it is, and an empty one becomes "not told".
  if (t.size() == 20 && t[10] == 'T' && t[19] == 'Z') return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
  return t.empty() ? "not told" : t;
}

// body_class goes into the attribute unescaped, so callers pass only fixed words such as "floor"
// or "run". The title is escaped in both the title element and the h1.
std::string head(const std::string& title, const std::string& body_class = "") {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>" +
         html_escape(title) +
         " - TXB results</title><link rel=\"stylesheet\" href=\"/static/txbresults.css\"></head>"
         "<body" +
         (body_class.empty() ? "" : " class=\"" + body_class + "\"") +
         "><nav><a href=\"/\">Floor</a> <a href=\"/runs\">Runs</a> <a href=\"/export.csv\">CSV</a></nav>\n<main>"
         "<h1>" +
         html_escape(title) + "</h1>\n";
}

// Closes the main, body and html elements that head() opened.
const std::string tail = "</main></body></html>\n";

// Both href and text are escaped, so a query's '&' is written as "&amp;", which the browser reads
// back as '&'.
std::string link(const std::string& href, const std::string& text) {
  return "<a href=\"" + html_escape(href) + "\">" + html_escape(text) + "</a>";
}

// A run id of 0 means there is no run to link to (page_floor passes last_run for a PC that has
// none), so the verdict is plain text.
std::string verdict_cell(const std::string& outcome, long failed, std::int64_t run) {
  const std::string words = verdict_words(outcome, failed);
  const std::string cls = "verdict " + verdict_class(outcome);
  if (run == 0) return "<td class=\"" + cls + "\">" + html_escape(words) + "</td>";
  return "<td class=\"" + cls + "\">" + link("/run/" + std::to_string(run), words) + "</td>";
}

// with_pc adds a PC column linked to /pc/<id>. page_runs asks for it; page_pc does not, since all
// of its rows are the same PC.
std::string runs_table(const std::vector<RunRow>& runs, bool with_pc) {
  std::string h = "<table class=\"runs\"><thead><tr><th>Run</th><th>Started</th>";
  if (with_pc) h += "<th>PC</th>";
  h += "<th>Verdict</th><th>Card</th><th>Passes</th><th>Received</th></tr></thead><tbody>\n";
  for (const RunRow& r : runs) {
    h += "<tr><td>" + link("/run/" + std::to_string(r.id), std::to_string(r.id)) + "</td><td>" +
         html_escape(time_words(r.summary.started)) + "</td>";
    if (with_pc) h += "<td>" + link("/pc/" + std::to_string(r.pc), pc_name(r.identity)) + "</td>";
    h += verdict_cell(r.summary.outcome, r.summary.failed, r.id) + "<td>" +
         html_escape(r.summary.model.empty() ? "none" : r.summary.model) + "</td><td>" +
         std::to_string(r.summary.passes) + "</td><td>" + html_escape(time_words(r.received)) + "</td></tr>\n";
  }
  // The colspan of 7 matches the table with the PC column.
  if (runs.empty()) h += "<tr><td colspan=\"7\">No runs.</td></tr>\n";
  return h + "</tbody></table>\n";
}

// The indent of -1 gives compact output. With the replace handler, invalid UTF-8 in a string
// becomes the replacement character instead of throwing.
std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Seconds since the epoch of "2026-12-17T09:30:00Z"; -1 for another text.
long long epoch(const std::string& t) {
  // tm is zeroed, so fields that strptime leaves alone stay 0. The size check matters because
  // strptime accepts a valid prefix followed by trailing text.
  std::tm tm{};
  if (t.size() != 20 || !strptime(t.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
  // timegm reads the fields as UTC, so "1970-01-01T00:01:40Z" gives 100.
  return static_cast<long long>(timegm(&tm));
}

}  // namespace

// The silent note is added only for "booted" or "testing", when status_at parses and more than
// silent_after_s seconds have passed. With status_at 09:30:00, a now of 09:32:01 is 121 seconds,
// which adds the note, while 09:32:00 is exactly 120 and does not. A now that does not parse gives
// -1, so the difference is negative and no note is added.
std::string doing_now(const PcRow& p, const std::string& now) {
  std::string words = doing_words(p.status);
  const long long said = epoch(p.status_at), at = epoch(now);
  if ((p.status.state == "booted" || p.status.state == "testing") && said >= 0 && at - said > silent_after_s)
    words += " (silent since " + time_words(p.status_at) + ")";
  return words;
}

namespace {

// The object behind floor_json and pc_json. last_started_words is empty when the PC has no run
// (last_run is 0).
Json pc_object(const PcRow& p, const std::string& now) {
  Json o;
  o["id"] = p.id;
  o["serial"] = p.identity.serial;
  o["uuid"] = p.identity.uuid;
  o["mac"] = p.identity.mac;
  o["name"] = pc_name(p.identity);
  o["first_seen"] = p.first_seen;
  o["last_seen"] = p.last_seen;
  o["state"] = p.status.state;
  o["run"] = p.status.run;
  o["runs"] = p.status.runs;
  o["state_at"] = p.status_at;
  o["doing"] = doing_now(p, now);
  o["run_count"] = p.run_count;
  o["verdict"] = verdict_words(p.last_outcome, p.last_failed);
  o["verdict_class"] = verdict_class(p.last_outcome);
  o["last_run"] = p.last_run;
  o["last_started"] = p.last_started;
  o["last_started_words"] = p.last_run ? time_words(p.last_started) : "";
  o["last_outcome"] = p.last_outcome;
  o["last_model"] = p.last_model;
  return o;
}

// Carries the run's own fields, the same set the CSV exports plus the PC id; run_json adds the
// report to it.
Json run_object(const RunRow& r) {
  Json o;
  o["id"] = r.id;
  o["pc"] = r.pc;
  o["serial"] = r.identity.serial;
  o["uuid"] = r.identity.uuid;
  o["mac"] = r.identity.mac;
  o["started"] = r.summary.started;
  o["received"] = r.received;
  o["source"] = r.source;
  o["outcome"] = r.summary.outcome;
  o["verdict"] = verdict_words(r.summary.outcome, r.summary.failed);
  o["failed"] = r.summary.failed;
  o["status"] = r.summary.status;
  o["model"] = r.summary.model;
  o["passes"] = r.summary.passes;
  o["version"] = r.summary.version;
  return o;
}

// The histograms a report keeps: the search's checks, and the windows of its passes.
std::vector<std::pair<std::string, std::vector<unsigned>>> histograms(const Json& r) {
  std::vector<std::pair<std::string, std::vector<unsigned>>> out;
  // Takes a histogram only from an object whose "bins" is an array. A bin that is not an unsigned
  // number is counted as 0, so the positions of the bins stay in place.
  auto take = [&](const Json& holder, const std::string& what) {
    if (!holder.is_object() || !holder.contains("bins") || !holder["bins"].is_array()) return;
    std::vector<unsigned> bins;
    for (const Json& b : holder["bins"]) bins.push_back(b.is_number_unsigned() ? b.get<unsigned>() : 0);
    out.emplace_back(what, std::move(bins));
  };
  if (r.contains("checks") && r["checks"].is_array())
    for (const Json& c : r["checks"]) {
      char base[16];
      // A check without "base" shows 0. Sixteen bytes hold any unsigned value in hex, and base 255
      // is written as "FF".
      std::snprintf(base, sizeof base, "%X", c.value("base", 0u));
      take(c, std::string("The search's check at ") + base + " hex" +
                  (c.value("after_mode_word", false) ? " after the mode word" : ""));
    }
  if (r.contains("passes") && r["passes"].is_array()) {
    // The pass number goes into the caption only when the report has more than one pass.
    const bool several = r["passes"].size() > 1;
    for (const Json& p : r["passes"]) {
      if (!p.contains("windows") || !p["windows"].is_array()) continue;
      // Only the first two windows of each pass are drawn; the first is captioned one-tick and the
      // second three-tick.
      for (std::size_t w = 0; w < p["windows"].size() && w < 2; ++w)
        take(p["windows"][w], std::string(w == 0 ? "One-tick window" : "Three-tick window") +
                                  (several ? " of pass " + std::to_string(p.value("number", 0u)) : ""));
    }
  }
  return out;
}

std::string csv_field(const std::string& s) {
  // Quoted where needed; a leading =, +, - or @ is kept from being read as a formula.
  std::string v = s;
  // A text such as "=SUM(A1)" or "-5" is written as "'=SUM(A1)" or "'-5".
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) v = "'" + v;
  // A field without a comma, quote, CR or LF goes out bare; otherwise it is quoted, with each
  // quote doubled, so a"b becomes "a""b".
  if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
  std::string q = "\"";
  for (char c : v) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

// Escaping these five characters makes the text fit both element content and an attribute in
// either kind of quotes. For example, "a<b" becomes "a&lt;b".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The failed count matters only for the outcome "failed": 1 gives the singular, 3 gives "3 tests
// failed", and 0 or a negative count gives just "failed". Any outcome not listed, including an
// empty one, gives "not tested".
std::string verdict_words(const std::string& outcome, long failed) {
  if (outcome == "passed") return "PASS";
  if (outcome == "failed") {
    if (failed == 1) return "1 test failed";
    if (failed > 1) return std::to_string(failed) + " tests failed";
    return "failed";
  }
  if (outcome == "no card") return "no card";
  if (outcome == "user break") return "broken off";
  return "not tested";
}

// Outcomes that are not listed share the class "v-none", just as they share "not tested" in
// verdict_words.
std::string verdict_class(const std::string& outcome) {
  if (outcome == "passed") return "v-pass";
  if (outcome == "failed") return "v-fail";
  if (outcome == "no card") return "v-nocard";
  if (outcome == "user break") return "v-break";
  return "v-none";
}

// A runs value of 0 or less means the total is not known, so run 3 gives "testing run 3" with no
// "of".
std::string doing_words(const PcStatus& s) {
  if (s.state == "booted") return "booted";
  if (s.state == "testing")
    return "testing run " + std::to_string(s.run) + (s.runs > 0 ? " of " + std::to_string(s.runs) : "");
  if (s.state == "finished") return "finished";
  return "not told";
}

// open_uploads adds the note about running without a token. The ids on the status line and the
// table body are there for the script loaded at the end of the page.
std::string page_floor(const std::vector<PcRow>& pcs, const std::string& now, bool open_uploads) {
  std::string h = head("The floor", "floor");
  h += "<p class=\"live\" id=\"live\">As of " + html_escape(time_words(now)) +
       " (this page updates itself while its script runs).</p>\n";
  if (open_uploads)
    h += "<p class=\"note\">No upload token is configured: this service listens on loopback only.</p>\n";
  h += "<table class=\"floor\"><thead><tr><th>PC</th><th>MAC</th><th>UUID</th><th>Doing now</th><th>Last verdict</th>"
       "<th>Run's time</th><th>Runs</th><th>Last seen</th></tr></thead><tbody id=\"floor-rows\">\n";
  for (const PcRow& p : pcs) {
    // A PC that has a serial shows only the serial here, because the MAC has its own column;
    // otherwise the cell falls back to pc_name.
    h += "<tr><td>" + link("/pc/" + std::to_string(p.id), p.identity.serial.empty() ? pc_name(p.identity) : p.identity.serial) +
         "</td><td>" + html_escape(p.identity.mac) + "</td><td>" + html_escape(p.identity.uuid) + "</td><td>" +
         html_escape(doing_now(p, now)) + "</td>" + verdict_cell(p.last_outcome, p.last_failed, p.last_run) + "<td>" +
         html_escape(p.last_run ? time_words(p.last_started) : "") + "</td><td>" + std::to_string(p.run_count) +
         "</td><td>" + html_escape(time_words(p.last_seen)) + "</td></tr>\n";
  }
  // The colspan of 8 matches the eight headers.
  if (pcs.empty()) h += "<tr><td colspan=\"8\">No PC has sent anything yet.</td></tr>\n";
  h += "</tbody></table>\n<script src=\"/static/txbresults.js\"></script>\n";
  return h + tail;
}

// Uses doing_words rather than doing_now, so this page never shows the silent note; it shows the
// time of the status instead, when one is known. Empty identity fields read "not given".
std::string page_pc(const PcRow& p, const std::vector<RunRow>& runs) {
  std::string h = head("PC " + pc_name(p.identity));
  h += "<dl class=\"facts\"><dt>DMI serial</dt><dd>" + html_escape(p.identity.serial.empty() ? "not given" : p.identity.serial) +
       "</dd><dt>DMI UUID</dt><dd>" + html_escape(p.identity.uuid.empty() ? "not given" : p.identity.uuid) +
       "</dd><dt>MAC</dt><dd>" + html_escape(p.identity.mac.empty() ? "not given" : p.identity.mac) +
       "</dd><dt>Doing now</dt><dd>" + html_escape(doing_words(p.status)) +
       (p.status_at.empty() ? "" : " (said at " + html_escape(time_words(p.status_at)) + ")") +
       "</dd><dt>First seen</dt><dd>" + html_escape(time_words(p.first_seen)) + "</dd><dt>Last seen</dt><dd>" +
       html_escape(time_words(p.last_seen)) + "</dd><dt>Runs stored</dt><dd>" + std::to_string(p.run_count) +
       "</dd></dl>\n<p>" + link("/api/v1/pcs/" + std::to_string(p.id), "As JSON") + "</p>\n";
  h += "<h2>Runs</h2>\n" + runs_table(runs, false);
  return h + tail;
}

std::string page_run(const RunRow& run, const std::string& report) {
  const std::string verdict = verdict_words(run.summary.outcome, run.summary.failed);
  std::string h = head("Run " + std::to_string(run.id) + ": " + verdict, "run");
  h += "<p class=\"verdict-line verdict " + verdict_class(run.summary.outcome) + "\">" + html_escape(verdict) + "</p>\n";
  h += "<dl class=\"facts\"><dt>PC</dt><dd>" + link("/pc/" + std::to_string(run.pc), pc_name(run.identity)) +
       "</dd><dt>Started</dt><dd>" + html_escape(time_words(run.summary.started)) +
       " (the PC's clock)</dd><dt>Received</dt><dd>" + html_escape(time_words(run.received)) +
       (run.source == "import" ? " (imported from a stick)" : "") + "</dd></dl>\n";
  // The bench console's view of the report, as one page: the explanation first for a
  // run that failed or found no card; the bin maps left to the pictures below.
  ViewContext context;
  context.saved_as = "run " + std::to_string(run.id);
  const auto pages = report_view(report, context, 96, 100000);
  std::string view;
  // Lines are dropped up to and including the first one that holds "page 1 of ". If no line holds
  // it, nothing is kept.
  bool title = true;
  for (const auto& page : pages)
    for (const std::string& line : page) {
      if (title) {
        title = line.find("page 1 of ") == std::string::npos;
        continue;
      }
      // The view stops at the first line that starts with "Bins of the ", with or without a
      // two-space indent. The goto leaves both loops at once.
      if (line.rfind("  Bins of the ", 0) == 0 || line.rfind("Bins of the ", 0) == 0) goto done;
      view += line + "\n";
    }
done:
  while (!view.empty() && view.front() == '\n') view.erase(view.begin());
  h += "<section class=\"view\"><h2>The report</h2><pre>" + html_escape(view) + "</pre></section>\n";
  // Parsing without exceptions turns a report that does not parse into a discarded value.
  // histograms finds no keys in it, so no section is drawn.
  const Json r = Json::parse(report, nullptr, false);
  const auto pictures = histograms(r);
  if (!pictures.empty()) {
    h += "<section class=\"histograms\"><h2>Histograms</h2>\n";
    for (const auto& [what, bins] : pictures)
      h += "<figure class=\"histogram\">" + svg_histogram(bins, what) + "<figcaption>" + html_escape(what) +
           "</figcaption></figure>\n";
    h += "</section>\n";
  }
  h += "<p>" + link("/api/v1/runs/" + std::to_string(run.id), "As JSON") + " · " +
       link("/api/v1/runs/" + std::to_string(run.id) + "/report", "The report as txbtest wrote it") + "</p>\n";
  return h + tail;
}

std::string page_runs(const RunFilter& f, const std::vector<RunRow>& runs, const std::vector<std::string>& models) {
  std::string h = head("Runs");
  // Marks as selected the option whose value equals the filter's current value, so the form shows
  // what was asked for.
  auto option = [](const std::string& value, const std::string& words, const std::string& chosen) {
    return "<option value=\"" + html_escape(value) + "\"" + (value == chosen ? " selected" : "") + ">" +
           html_escape(words) + "</option>";
  };
  h += "<form class=\"filters\" method=\"get\" action=\"/runs\"><label>Verdict <select name=\"verdict\">" +
       option("", "any", f.verdict) + option("passed", "PASS", f.verdict) + option("failed", "tests failed", f.verdict) +
       option("no card", "no card", f.verdict) + option("user break", "broken off", f.verdict) +
       "</select></label> <label>Model <select name=\"model\">" + option("", "any", f.model);
  for (const std::string& m : models) h += option(m, m, f.model);
  h += "</select></label> <label>From <input type=\"date\" name=\"from\" value=\"" + html_escape(f.from) +
       "\"></label> <label>To <input type=\"date\" name=\"to\" value=\"" + html_escape(f.to) +
       "\"></label> <button type=\"submit\">Show</button></form>\n";
  // When the count equals the filter's limit, the list may have been cut, so it is labelled as the
  // latest runs.
  h += "<p>" + std::to_string(runs.size()) + (runs.size() == static_cast<std::size_t>(f.limit) ? " (the latest)" : "") +
       " runs. ";
  h += "</p>\n" + runs_table(runs, true);
  return h + tail;
}

// The whole page for an error: the status and title in the heading, and the text as a single
// paragraph.
std::string page_message(int status, const std::string& title, const std::string& text) {
  return head(std::to_string(status) + " " + title) + "<p>" + html_escape(text) + "</p>\n" + tail;
}

std::string svg_histogram(const std::vector<unsigned>& bins, const std::string& title) {
  // most starts at 1, so bins that are all zero, or no bins at all, never divide by zero.
  unsigned most = 1;
  unsigned filled = 0;
  for (unsigned b : bins) {
    most = std::max(most, b);
    filled += b > 0;
  }
  // 256 bins of 3 units each, 100 units high above a strip that marks the empty ones.
  const int height = 100;
  // Each bin is 3 units wide. The view is 116 units high: 100 for the bars, and 16 for the
  // empty-bin strip and the axis labels.
  std::string s = "<svg class=\"bins\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                  std::to_string(bins.size() * 3) + " " + std::to_string(height + 16) +
                  "\" role=\"img\" data-filled=\"" + std::to_string(filled) + "\" data-bins=\"" +
                  std::to_string(bins.size()) + "\"><title>" + html_escape(title) + ": " + std::to_string(filled) +
                  " of " + std::to_string(bins.size()) + " bins filled</title>";
  s += "<rect class=\"frame\" x=\"0\" y=\"0\" width=\"" + std::to_string(bins.size() * 3) + "\" height=\"" +
       std::to_string(height) + "\" fill=\"#f6f6f6\"/>";
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const int x = static_cast<int>(i) * 3;
    if (bins[i] > 0) {
      // The bar height is rounded up and is at least 1, with the product taken at unsigned long
      // width. With most = 300, a bin of 1 gives (100+299)/300 = 1 and a bin of 150 gives
      // (15000+299)/300 = 50.
      const int h = std::max(1, static_cast<int>((bins[i] * static_cast<unsigned long>(height) + most - 1) / most));
      s += "<rect class=\"filled\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height - h) +
           "\" width=\"3\" height=\"" + std::to_string(h) + "\" fill=\"#1f5fa8\"/>";
    } else {
      // An empty bin gets a 6-unit mark just below the frame, at y 102.
      s += "<rect class=\"empty\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height + 2) +
           "\" width=\"3\" height=\"6\" fill=\"#c0392b\"/>";
    }
  }
  // Labels go at 0, 64, 128 and 192, placed at v×3, and a final label reads 255 at the right edge,
  // placed from bins.size().
  for (int v = 0; v <= 256; v += 64)
    s += "<text x=\"" + std::to_string(v == 256 ? static_cast<int>(bins.size()) * 3 : v * 3) + "\" y=\"" +
         std::to_string(height + 16) + "\" font-size=\"8\"" + (v == 256 ? " text-anchor=\"end\"" : "") + ">" +
         std::to_string(v == 256 ? 255 : v) + "</text>";
  return s + "</svg>";
}

// now is sent both as the raw timestamp and in the words time_words makes of it.
std::string floor_json(const std::vector<PcRow>& pcs, const std::string& now) {
  Json o;
  o["now"] = now;
  o["now_words"] = time_words(now);
  o["pcs"] = Json::array();
  for (const PcRow& p : pcs) o["pcs"].push_back(pc_object(p, now));
  return json_text(o);
}

// The same object that floor_json uses for each PC, sent on its own.
std::string pc_json(const PcRow& p, const std::string& now) { return json_text(pc_object(p, now)); }

std::string runs_json(const std::vector<RunRow>& runs) {
  Json o = Json::array();
  for (const RunRow& r : runs) o.push_back(run_object(r));
  return json_text(o);
}

// The report is embedded as parsed JSON rather than as text.
std::string run_json(const RunRow& run, const std::string& report) {
  Json o = run_object(run);
  o["report"] = Json::parse(report, nullptr, false);
  return json_text(o);
}

std::string runs_csv(const std::vector<RunRow>& runs) {
  // Lines end in CRLF. Each row has the fourteen header columns in this order, and every field,
  // numbers included, goes through csv_field.
  std::string out = "run,started,received,source,serial,uuid,mac,outcome,verdict,failed,status,model,passes,version\r\n";
  for (const RunRow& r : runs) {
    const std::string fields[] = {std::to_string(r.id),  r.summary.started, r.received,
                                  r.source,              r.identity.serial, r.identity.uuid,
                                  r.identity.mac,        r.summary.outcome, verdict_words(r.summary.outcome, r.summary.failed),
                                  std::to_string(r.summary.failed), std::to_string(r.summary.status), r.summary.model,
                                  std::to_string(r.summary.passes), r.summary.version};
    bool first = true;
    for (const std::string& f : fields) {
      out += (first ? "" : ",") + csv_field(f);
      first = false;
    }
    out += "\r\n";
  }
  return out;
}
