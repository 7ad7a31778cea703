// The checks of an upload. Unknown keys: a report of schema 1 may gain keys in later
// versions of txbtest (a key whose meaning changes gets another schema number), so a key
// the service does not know is kept, within bounds (a plain name, at most a few of them
// in an object, no deeper than the report's own nesting); every known key is checked.
#include "check.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// Checking throws the first fault found, with its field's path.
struct Fault {
  // The field's path, a colon, and what the field should have held; checked() returns this as the
  // message.
  std::string what;
};

// Throws "path: expectation", for example "report.card.address: a whole number from 0 to 65535".
// The message says what was expected, not what was found.
[[noreturn]] void fault(const std::string& path, const std::string& what) {
  throw Fault{path + ": " + what};
}

// Paths grow one step per level: at(at("report", "tests"), 2) gives "report.tests[2]", so a fault
// names the exact field.
std::string at(const std::string& path, const char* key) { return path + "." + key; }
std::string at(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Returns v unchanged, so a caller can bind a reference and check in one statement.
const Json& object(const Json& v, const std::string& path) {
  if (!v.is_object()) fault(path, "an object");
  return v;
}

// Both bounds are inclusive. When least equals most, the message gives a single count, such as "an
// array of 4".
const Json& array(const Json& v, const std::string& path, std::size_t least, std::size_t most) {
  if (!v.is_array()) fault(path, "an array");
  if (v.size() < least || v.size() > most) {
    if (least == most) fault(path, "an array of " + std::to_string(least));
    fault(path, "an array of " + std::to_string(least) + " to " + std::to_string(most));
  }
  return v;
}

// Only a value the Json type holds as an unsigned integer passes. A negative integer or a number
// with a fraction fails even when it lies in range.
std::uint64_t whole(const Json& v, const std::string& path, std::uint64_t most) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > most)
    fault(path, "a whole number from 0 to " + std::to_string(most));
  return v.get<std::uint64_t>();
}

// A number of microseconds as the report writes them (at least 0), or null where allowed.
void micros(const Json& v, const std::string& path, bool null_allowed) {
  // Integer and fractional values both pass, from 0 to 1e9. Nothing is returned because no caller
  // keeps the value.
  if (null_allowed && v.is_null()) return;
  if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > 1e9)
    fault(path, null_allowed ? "a number of microseconds or null" : "a number of microseconds");
}

// Returns the value, which passes() uses to count the false verdicts.
bool boolean(const Json& v, const std::string& path) {
  if (!v.is_boolean()) fault(path, "true or false");
  return v.get<bool>();
}

// Text of at most `most` bytes with no control characters (the parser has already
// refused text that is not UTF-8).
const std::string& text(const Json& v, const std::string& path, std::size_t most) {
  // The reference returned points into v and stays valid only while that Json lives.
  if (!v.is_string()) fault(path, "a string");
  const std::string& s = v.get_ref<const std::string&>();
  // The limit counts bytes, not characters, so a multi-byte UTF-8 character uses several of them.
  if (s.size() > most) fault(path, "a string of at most " + std::to_string(most) + " bytes");
  // Tab and newline are refused along with the other bytes below 0x20 and DEL. Bytes from 0x80 up
  // pass.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) fault(path, "a string without control characters");
  return s;
}

// Returns the Json's own string, not the list's word. A value that is not a string matches no
// word. The list is built as the loop goes, so a failure quotes every word, as in one of "sim",
// "host".
const std::string& one_of(const Json& v, const std::string& path, std::initializer_list<std::string_view> words) {
  std::string list;
  for (std::string_view w : words) {
    if (v.is_string() && v.get_ref<const std::string&>() == w) return v.get_ref<const std::string&>();
    list += (list.empty() ? "" : ", ") + ("\"" + std::string(w) + "\"");
  }
  fault(path, "one of " + list);
}

// A value under a key the service does not know: bounded in depth, count and length.
void unknown_value(const Json& v, const std::string& path, int depth) {
  // Depth counts nesting from the upload. Trace for a top-level unknown key: report's keys run at
  // depth 1, so the value is at depth 2. It may hold containers down to depth 4, and anything at
  // depth 5 faults. Where an object's keys are checked at depth 5, as for a window, any unknown
  // key is refused whatever its value. Numbers, booleans and null are accepted with no further
  // bound.
  if (depth > 4) fault(path, "nested too deep for a key this service does not know");
  if (v.is_string()) {
    text(v, path, 256);
  } else if (v.is_array()) {
    if (v.size() > 256) fault(path, "an array of at most 256 under a key this service does not know");
    for (std::size_t i = 0; i < v.size(); ++i) unknown_value(v[i], at(path, i), depth + 1);
  } else if (v.is_object()) {
    if (v.size() > 16) fault(path, "an object of at most 16 keys under a key this service does not know");
    for (const auto& [k, value] : v.items()) unknown_value(value, at(path, k.c_str()), depth + 1);
  }
}

// The keys of an object: those required, those it may have, and the rest unknown.
struct Keys {
  // The initializer lists' arrays live only to the end of the full expression that makes them. A
  // Keys is therefore built in the call to keys() and never stored.
  std::initializer_list<const char*> required;
  std::initializer_list<const char*> optional;
};

// Every required key is looked for before any other key, so a missing key is the fault reported
// even when the object also has an unknown key that would fail. Keys in either list are skipped
// here, and their callers check their values.
void keys(const Json& o, const std::string& path, const Keys& k, int depth) {
  for (const char* name : k.required)
    if (!o.contains(name)) fault(at(path, name), "missing");
  int unknown = 0;
  for (const auto& [name, value] : o.items()) {
    bool known = false;
    for (const char* n : k.required) known = known || name == n;
    for (const char* n : k.optional) known = known || name == n;
    if (known) continue;
    // An unknown name must be 1 to 32 bytes of a-z, 0-9 or _. The fault names the object's path,
    // not the key.
    bool plain = !name.empty() && name.size() <= 32;
    for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!plain) fault(path, "a key of letters a-z, digits and _ (at most 32), not this one");
    // The ninth unknown key in one object faults.
    if (++unknown > 8) fault(path, "more than 8 keys this service does not know");
    unknown_value(value, at(path, name.c_str()), depth + 1);
  }
}

// Exactly 256 counts, each from 0 to 65535.
void bins(const Json& v, const std::string& path) {
  array(v, path, 256, 256);
  for (std::size_t i = 0; i < 256; ++i) whole(v[i], at(path, i), 65535);
}

void card_config(const Json& c, const std::string& path) {
  object(c, path);
  keys(c, path, {{"model", "base", "period_us", "faults", "glitch_ns"}, {"ppi"}}, 3);
  // The model is read first because only a txb1 may carry ppi.
  const std::string& model = one_of(c["model"], at(path, "model"), {"txb1", "txb2", "txb3"});
  whole(c["base"], at(path, "base"), 65535);
  micros(c["period_us"], at(path, "period_us"), false);
  const Json& faults = array(c["faults"], at(path, "faults"), 0, 19);
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const std::string f = text(faults[i], at(at(path, "faults"), i), 8);
    // A fault entry is "stuck", "busy", "ready" or "bitN=V" with N from 0 to 7 and V 0 or 1. So
    // "bit3=1" passes and "bit8=0" fails. The 8-byte text limit leaves room for all of these.
    const bool bit = f.size() == 6 && f.compare(0, 3, "bit") == 0 && f[3] >= '0' && f[3] <= '7' &&
                     f[4] == '=' && (f[5] == '0' || f[5] == '1');
    if (!bit && f != "stuck" && f != "busy" && f != "ready")
      fault(at(at(path, "faults"), i), "one of \"stuck\", \"busy\", \"ready\", \"bitN=0\", \"bitN=1\"");
  }
  whole(c["glitch_ns"], at(path, "glitch_ns"), std::numeric_limits<std::uint64_t>::max());
  if (c.contains("ppi")) {
    if (model != "txb1") fault(at(path, "ppi"), "only for a txb1");
    one_of(c["ppi"], at(path, "ppi"), {"ready", "cold"});
  }
}

// Each comparison of the mode with contains() catches both a missing key and a key that should not
// be there. On the simulated bus, seed and cards are required. On the host bus they are refused.
// On the real clock, realtime is required, and on the virtual clock it is refused. For example,
// bus "host" with clock "real" and realtime true passes, but adding a seed faults with "only on
// the simulated bus".
void platform(const Json& p, const std::string& path) {
  object(p, path);
  keys(p, path, {{"bus", "clock"}, {"seed", "realtime", "cards"}}, 2);
  const bool sim = one_of(p["bus"], at(path, "bus"), {"sim", "host"}) == "sim";
  const bool real = one_of(p["clock"], at(path, "clock"), {"virtual", "real"}) == "real";
  if (sim != p.contains("seed")) fault(at(path, "seed"), sim ? "missing" : "only on the simulated bus");
  if (sim != p.contains("cards")) fault(at(path, "cards"), sim ? "missing" : "only on the simulated bus");
  if (real != p.contains("realtime")) fault(at(path, "realtime"), real ? "missing" : "only on the real clock");
  if (sim) {
    whole(p["seed"], at(path, "seed"), std::numeric_limits<std::uint64_t>::max());
    const Json& cards = array(p["cards"], at(path, "cards"), 0, 8);
    for (std::size_t i = 0; i < cards.size(); ++i) card_config(cards[i], at(at(path, "cards"), i));
  }
  if (real) boolean(p["realtime"], at(path, "realtime"));
}

// A null card passes and leaves out.model and out.address as report() reset them, which is empty
// and -1.
void card(const Json& c, const std::string& path, RunSummary& out) {
  if (c.is_null()) return;
  object(c, path);
  keys(c, path, {{"model", "address", "index"}, {"told_by"}}, 2);
  out.model = text(c["model"], at(path, "model"), 31);
  out.address = static_cast<long>(whole(c["address"], at(path, "address"), 65535));
  whole(c["index"], at(path, "index"), 4);
  if (c.contains("told_by"))
    one_of(c["told_by"], at(path, "told_by"),
           {"ready at once", "ready after the base read", "never ready", "after the mode word", "not told apart"});
}

// At most 16 tests. Each has four whole numbers up to 65535, an optional average and a verdict.
void tests(const Json& t, const std::string& path) {
  array(t, path, 0, 16);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::string p = at(path, i);
    const Json& test = object(t[i], p);
    keys(test, p, {{"number", "name", "value", "lower", "upper", "passed"}, {"average"}}, 3);
    whole(test["number"], at(p, "number"), 65535);
    text(test["name"], at(p, "name"), 47);
    for (const char* k : {"value", "lower", "upper"}) whole(test[k], at(p, k), 65535);
    if (test.contains("average")) whole(test["average"], at(p, "average"), 65535);
    boolean(test["passed"], at(p, "passed"));
  }
}

// Unlike a card's period_us, a window's may be null.
void window(const Json& w, const std::string& path) {
  object(w, path);
  keys(w, path, {{"ticks", "elapsed", "period_us", "measurements"}, {"bins"}}, 5);
  whole(w["ticks"], at(path, "ticks"), 65535);
  whole(w["elapsed"], at(path, "elapsed"), 65535);
  micros(w["period_us"], at(path, "period_us"), true);
  whole(w["measurements"], at(path, "measurements"), 65535);
  if (w.contains("bins")) bins(w["bins"], at(path, "bins"));
}

// Returns the number of passes kept, at most 2000, which report() adds to passes_left_out.
std::size_t passes(const Json& ps, const std::string& path) {
  array(ps, path, 0, 2 * 1000);
  std::size_t with_bins = 0;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const std::string p = at(path, i);
    const Json& pass = object(ps[i], p);
    keys(pass, p, {{"number", "values", "passed", "failed", "disturbed", "windows"}, {}}, 3);
    whole(pass["number"], at(p, "number"), std::numeric_limits<std::uint32_t>::max());
    const Json& values = array(pass["values"], at(p, "values"), 4, 4);
    for (std::size_t v = 0; v < 4; ++v) whole(values[v], at(at(p, "values"), v), 65535);
    const Json& verdicts = array(pass["passed"], at(p, "passed"), 4, 4);
    std::uint64_t failed = 0;
    for (std::size_t v = 0; v < 4; ++v) failed += !boolean(verdicts[v], at(at(p, "passed"), v));
    // The stated count must match the verdicts: passed [true, false, true, false] requires failed
    // 2.
    if (whole(pass["failed"], at(p, "failed"), 4) != failed) fault(at(p, "failed"), "the count of false in passed");
    boolean(pass["disturbed"], at(p, "disturbed"));
    const Json& windows = array(pass["windows"], at(p, "windows"), 2, 2);
    for (std::size_t w = 0; w < 2; ++w) {
      window(windows[w], at(at(p, "windows"), w));
      // The windows with bins are counted across all passes. The limit is checked only once every
      // pass has been checked.
      with_bins += windows[w].contains("bins");
    }
  }
  // The report keeps the bins of two passes at most, four windows.
  if (with_bins > 4) fault(path, "bins in at most four windows");
  return ps.size();
}

// At most five checks. stuck_at_0 and stuck_at_1 each hold up to eight bit numbers from 0 to 7.
void checks(const Json& cs, const std::string& path) {
  array(cs, path, 0, 5);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const std::string p = at(path, i);
    const Json& c = object(cs[i], p);
    keys(c, p,
         {{"base", "after_mode_word", "ready_after_reset", "score", "measurements", "filled", "elapsed",
           "period_us", "finding", "stuck_at_0", "stuck_at_1"},
          {"bins"}},
         3);
    whole(c["base"], at(p, "base"), 65535);
    boolean(c["after_mode_word"], at(p, "after_mode_word"));
    boolean(c["ready_after_reset"], at(p, "ready_after_reset"));
    for (const char* k : {"score", "measurements", "filled", "elapsed"}) whole(c[k], at(p, k), 65535);
    micros(c["period_us"], at(p, "period_us"), true);
    one_of(c["finding"], at(p, "finding"), {"counter runs", "nothing answers", "counter stands", "stuck bits", "rate"});
    for (const char* k : {"stuck_at_0", "stuck_at_1"}) {
      const Json& bits = array(c[k], at(p, k), 0, 8);
      for (std::size_t b = 0; b < bits.size(); ++b) whole(bits[b], at(at(p, k), b), 7);
    }
    if (c.contains("bins")) bins(c["bins"], at(p, "bins"));
  }
}

void host(const Json& h, const std::string& path) {
  object(h, path);
  keys(h, path,
       {{"late_ticks", "worst_late_ns", "stalls", "worst_stall_ns", "skewed_windows", "worst_skew_ns",
         "windows_measured_again", "disturbed_windows"},
        {}},
       2);
  // This loop runs over every key present, including up to eight unknown ones. Any value here,
  // known key or not, must therefore be a whole number.
  for (const auto& [k, v] : h.items())
    whole(v, at(path, k.c_str()), std::numeric_limits<std::uint64_t>::max());
}

// "2026-12-17T09:30:00Z", each field in its range.
bool iso_time(const std::string& s) {
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (s[i] < '0' || s[i] > '9') return false;
  auto n = [&](int i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); };
  return n(5) >= 1 && n(5) <= 12 && n(8) >= 1 && n(8) <= 31 && n(11) <= 23 && n(14) <= 59 && n(17) <= 60;
}

// The checks run in this order, so an earlier field's fault is the one reported. out's fields are
// reset before their optional parts, so a reused RunSummary keeps nothing from an earlier report.
// After a fault, out may be partly filled.
void report(const Json& r, const std::string& path, RunSummary& out) {
  object(r, path);
  keys(r, path,
       {{"schema", "program", "version", "platform", "card", "tests", "failed", "outcome", "status"},
        {"started", "passes", "passes_left_out", "checks", "run_status", "host"}},
       1);
  // Only the integer 1 held as unsigned passes. Any other value faults before the rest of the
  // report is looked at.
  if (!r["schema"].is_number_unsigned() || r["schema"].get<std::uint64_t>() != 1)
    fault(at(path, "schema"), "1 (the only schema this service reads)");
  text(r["program"], at(path, "program"), 63);
  out.version = text(r["version"], at(path, "version"), 31);
  out.started.clear();
  if (r.contains("started")) {
    out.started = text(r["started"], at(path, "started"), 20);
    if (!iso_time(out.started)) fault(at(path, "started"), "a UTC time as 2026-12-17T09:30:00Z");
  }
  platform(r["platform"], at(path, "platform"));
  out.model.clear();
  out.address = -1;
  card(r["card"], at(path, "card"), out);
  tests(r["tests"], at(path, "tests"));
  // The number of passes is 0 with no card and 1 otherwise. When passes is present, it becomes
  // kept plus left out instead: 2000 kept and 5 left out gives 2005.
  out.passes = r["card"].is_null() ? 0 : 1;
  // The fault names whichever of the two keys is missing.
  if (r.contains("passes") != r.contains("passes_left_out"))
    fault(at(path, r.contains("passes") ? "passes_left_out" : "passes"), "missing (passes and passes_left_out go together)");
  if (r.contains("passes")) {
    const std::size_t kept = passes(r["passes"], at(path, "passes"));
    const std::uint64_t left = whole(r["passes_left_out"], at(path, "passes_left_out"), std::numeric_limits<std::uint32_t>::max());
    out.passes = static_cast<long>(kept + left);
  }
  if (r.contains("checks")) checks(r["checks"], at(path, "checks"));
  out.failed = static_cast<long>(whole(r["failed"], at(path, "failed"), 16));
  out.outcome = one_of(r["outcome"], at(path, "outcome"), {"passed", "failed", "no card", "user break"});
  out.status = static_cast<long>(whole(r["status"], at(path, "status"), 255));
  if (r.contains("run_status")) whole(r["run_status"], at(path, "run_status"), 255);
  if (r.contains("host")) host(r["host"], at(path, "host"));
  // These consistency rules run last, after every field has passed its own check.
  if (out.outcome == "no card" && !r["card"].is_null()) fault(at(path, "card"), "null for the outcome \"no card\"");
  if (out.outcome == "passed" && out.failed != 0) fault(at(path, "failed"), "0 for the outcome \"passed\"");
}

// hex accepts either case. lower folds only ASCII A-Z, which is enough for the hex text that
// reaches it.
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void pc(const Json& p, const std::string& path, PcIdentity& out) {
  object(p, path);
  keys(p, path, {{"mac"}, {"serial", "uuid"}}, 1);
  // out is reset first, so keys left out of this upload take PcIdentity's defaults.
  out = {};
  const std::string& mac = text(p["mac"], at(path, "mac"), 17);
  bool ok = mac.size() == 17;
  // The separators sit at every third place (2, 5, 8 and so on), and each may be ':' or '-', even
  // mixed. "52-54-00-AB-CD-EF" passes and is kept as "52:54:00:ab:cd:ef".
  for (std::size_t i = 0; ok && i < 17; ++i) ok = i % 3 == 2 ? (mac[i] == ':' || mac[i] == '-') : hex(mac[i]);
  if (!ok) fault(at(path, "mac"), "a MAC address as 52:54:00:12:34:56");
  out.mac = lower(mac);
  for (char& c : out.mac)
    if (c == '-') c = ':';
  if (p.contains("serial")) out.serial = text(p["serial"], at(path, "serial"), 64);
  if (p.contains("uuid")) {
    const std::string& u = text(p["uuid"], at(path, "uuid"), 36);
    // An empty uuid passes and is kept empty. Otherwise it needs 36 characters, with hyphens at 8,
    // 13, 18 and 23 and hex everywhere else.
    bool good = u.size() == 36 || u.empty();
    for (std::size_t i = 0; good && i < u.size(); ++i)
      good = (i == 8 || i == 13 || i == 18 || i == 23) ? u[i] == '-' : hex(u[i]);
    if (!good) fault(at(path, "uuid"), "a UUID as 4c4c4544-0042-3510-8052-b3c04f4d3732");
    out.uuid = lower(u);
  }
}

void status(const Json& s, const std::string& path, PcStatus& out) {
  object(s, path);
  keys(s, path, {{"state"}, {"run", "runs"}}, 1);
  // A key that is absent keeps PcStatus's default value.
  out = {};
  out.state = one_of(s["state"], at(path, "state"), {"booted", "testing", "finished"});
  if (s.contains("runs")) out.runs = static_cast<long>(whole(s["runs"], at(path, "runs"), 999));
  if (s.contains("run")) out.run = static_cast<long>(whole(s["run"], at(path, "run"), 999));
  // A PC that is testing must give a run from 1. When runs is 0 or absent, run is bounded only by
  // 999.
  if (out.state == "testing" && (!s.contains("run") || out.run < 1)) fault(at(path, "run"), "the run's number, from 1");
  if (out.runs > 0 && out.run > out.runs) fault(at(path, "run"), "at most runs");
}

// Turns a thrown Fault into its message. An empty string means the value was accepted. Only Fault
// is caught, so any other exception reaches the caller.
template <typename F>
std::string checked(F f) {
  try {
    f();
    return "";
  } catch (const Fault& e) {
    return e.what;
  }
}

}  // namespace

std::string check_pc(const Json& p, PcIdentity& out) {
  return checked([&] { pc(p, "pc", out); });
}

std::string check_status(const Json& s, PcStatus& out) {
  return checked([&] { status(s, "status", out); });
}

std::string check_report(const Json& r, RunSummary& out) {
  return checked([&] { report(r, "report", out); });
}

// The object may carry up to eight unknown keys besides pc and report. pc is checked before
// report, so a faulty pc is the fault reported. The paths start at "pc" and "report", not
// "upload".
std::string check_report_upload(const Json& body, PcIdentity& id, RunSummary& summary) {
  return checked([&] {
    object(body, "upload");
    keys(body, "upload", {{"pc", "report"}, {}}, 0);
    pc(body["pc"], "pc", id);
    report(body["report"], "report", summary);
  });
}

std::string check_status_upload(const Json& body, PcIdentity& id, PcStatus& st) {
  return checked([&] {
    object(body, "upload");
    keys(body, "upload", {{"pc", "status"}, {}}, 0);
    pc(body["pc"], "pc", id);
    status(body["status"], "status", st);
  });
}

// An empty expected never matches, even an empty given, so a missing secret accepts no request.
// The loop runs once per byte of given, whatever expected holds.
bool same_secret(const std::string& given, const std::string& expected) {
  // Every byte of `given` is compared with a byte of `expected` (cycled), and the lengths
  // too, so that neither the place of the first difference nor the token's length shows
  // in the time taken.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  const std::size_t n = expected.size();
  for (std::size_t i = 0; i < given.size(); ++i) {
    const unsigned char e = n ? static_cast<unsigned char>(expected[i % n]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(given[i]) ^ e);
  }
  return n > 0 && diff == 0;
}
