/*
 * Keeps the results in one SQLite file: one writing connection guarded by write_lock, and a pool
 * of reading connections that Reader hands out and takes back, so reads run beside the writer.
 * store_open must run first, creating the schema and opening the writer; store_close closes the
 * writer and the idle readers. Uploads go through store_report and store_status, each inside a
 * BEGIN IMMEDIATE transaction that rolls back on any early return. The list and page queries read
 * through a Reader and turn rows into PcRow and RunRow by fixed column positions, with Statement
 * binding every value as a parameter.
 */
#include "store.h"

#include <sqlite3.h>

namespace {

// Every statement is IF NOT EXISTS, so running it on each open leaves an existing database's
// tables and rows as they are. pcs.last_run stays NULL until the PC's first stored run, and UNIQUE
// (serial, uuid, mac) is the conflict target that pc_id's upsert needs.
const char* const schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS pcs (
  id INTEGER PRIMARY KEY,
  serial TEXT NOT NULL,
  uuid TEXT NOT NULL,
  mac TEXT NOT NULL,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT '',
  run INTEGER NOT NULL DEFAULT 0,
  runs INTEGER NOT NULL DEFAULT 0,
  state_at TEXT NOT NULL DEFAULT '',
  last_run INTEGER,
  run_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE (serial, uuid, mac)
);
CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY,
  pc INTEGER NOT NULL REFERENCES pcs (id),
  started TEXT NOT NULL,
  received TEXT NOT NULL,
  source TEXT NOT NULL,
  outcome TEXT NOT NULL,
  failed INTEGER NOT NULL,
  status INTEGER NOT NULL,
  model TEXT NOT NULL,
  address INTEGER NOT NULL,
  passes INTEGER NOT NULL,
  version TEXT NOT NULL,
  report TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS runs_by_pc ON runs (pc, started);
CREATE INDEX IF NOT EXISTS runs_by_started ON runs (started);
PRAGMA user_version = 1;
)sql";

// A prepared statement, finalised at the end of its scope.
struct Statement {
  // Null when preparing failed; callers test this through operator bool before they bind or step.
  sqlite3_stmt* s = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) s = nullptr;
  }
  ~Statement() { sqlite3_finalize(s); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return s != nullptr; }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary string may be bound and
  // destroyed before step runs.
  void bind(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  int step() { return sqlite3_step(s); }
  // Clears the bindings as well, so a reused statement carries no value over from its last run.
  void reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  // The text is fetched before the byte count so the count is that of the text form; a NULL column
  // gives an empty string.
  std::string text(int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
  }
  std::int64_t integer(int i) { return sqlite3_column_int64(s, i); }
};

// Runs one or more statements that return no rows; the error is SQLite's own message, or the
// connection's when there is none.
bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// The settings of every connection: WAL, every commit synced, waits for a lock rather
// than fails, foreign keys enforced.
bool configure(sqlite3* db, std::string& error) {
  // Waits up to 10 s while another connection or process holds the lock, for example an import
  // writing to the same file while the service runs.
  sqlite3_busy_timeout(db, 10000);
  return exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", error);
}

// With create false the file must already exist, as it does for readers once store_open made it.
// NOMUTEX drops SQLite's own locking, so each connection must be used by one thread at a time: the
// writer under write_lock, a reader by the one Reader holding it.
sqlite3* open_connection(const std::string& path, bool create, std::string& error) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // Only when allocation failed is there no handle to ask for a message.
    error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  if (!configure(db, error)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// A reader connection for the length of a scope.
struct Reader {
  Store& store;
  sqlite3* db = nullptr;
  // Takes an idle connection under reader_lock but opens a new one outside it, so a slow open
  // holds up no other reader. The pool grows to as many connections as readers ever ran at once.
  explicit Reader(Store& s) : store(s) {
    {
      std::lock_guard<std::mutex> lock(store.reader_lock);
      if (!store.idle_readers.empty()) {
        db = store.idle_readers.back();
        store.idle_readers.pop_back();
      }
    }
    std::string error;
    // A failed open leaves db null; each caller tests r.db and answers empty, false or -1.
    if (!db) db = open_connection(store.path, false, error);
  }
  ~Reader() {
    if (!db) return;
    std::lock_guard<std::mutex> lock(store.reader_lock);
    store.idle_readers.push_back(db);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

// The PC's row, made when it is new; 0 when the database refuses.
std::int64_t pc_id(sqlite3* db, const PcIdentity& pc, const std::string& now) {
  // The upsert makes the row on first sight and otherwise only moves last_seen forward: ISO 8601
  // UTC strings sort as times, so max keeps the later one and an older report imported late leaves
  // it. first_seen is set only by the insert.
  Statement insert(db,
                   "INSERT INTO pcs (serial, uuid, mac, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?4) "
                   "ON CONFLICT (serial, uuid, mac) DO UPDATE SET last_seen = max(last_seen, ?4)");
  if (!insert) return 0;
  insert.bind(1, pc.serial);
  insert.bind(2, pc.uuid);
  insert.bind(3, pc.mac);
  insert.bind(4, now);
  if (insert.step() != SQLITE_DONE) return 0;
  // The upsert's update branch gives no new rowid, so the id is looked up by the identity in both
  // cases.
  Statement select(db, "SELECT id FROM pcs WHERE serial = ?1 AND uuid = ?2 AND mac = ?3");
  if (!select) return 0;
  select.bind(1, pc.serial);
  select.bind(2, pc.uuid);
  select.bind(3, pc.mac);
  return select.step() == SQLITE_ROW ? select.integer(0) : 0;
}

// A transaction that rolls back unless committed.
struct Transaction {
  sqlite3* db;
  bool done = false;
  std::string error;
  bool ok;
  // BEGIN IMMEDIATE takes the write lock at once, so a duplicate check and the insert after it see
  // no other writer's commit in between. When ok is false no transaction began and the destructor
  // issues no ROLLBACK.
  explicit Transaction(sqlite3* d) : db(d) { ok = exec(db, "BEGIN IMMEDIATE", error); }
  bool commit() {
    done = exec(db, "COMMIT", error);
    return done;
  }
  // Rolls back after any early return before commit, and after a COMMIT that failed.
  ~Transaction() {
    std::string ignored;
    if (ok && !done) exec(db, "ROLLBACK", ignored);
  }
};

// Ends with a space so the caller's WHERE or ORDER BY can follow directly. The LEFT JOIN keeps PCs
// with no run, and coalesce gives them run 0 and empty texts, as PcRow expects.
const char* const pc_columns =
    "p.id, p.serial, p.uuid, p.mac, p.first_seen, p.last_seen, p.state, p.run, p.runs, p.state_at, "
    "p.run_count, coalesce(r.id, 0), coalesce(r.started, ''), "
    "coalesce(r.outcome, ''), coalesce(r.model, ''), coalesce(r.failed, 0) "
    "FROM pcs p LEFT JOIN runs r ON r.id = p.last_run ";

// The indexes follow pc_columns' order; a change to one must be made to the other.
PcRow pc_row(Statement& s) {
  PcRow p;
  p.id = s.integer(0);
  p.identity = {s.text(1), s.text(2), s.text(3)};
  p.first_seen = s.text(4);
  p.last_seen = s.text(5);
  p.status.state = s.text(6);
  p.status.run = static_cast<long>(s.integer(7));
  p.status.runs = static_cast<long>(s.integer(8));
  p.status_at = s.text(9);
  p.run_count = s.integer(10);
  p.last_run = s.integer(11);
  p.last_started = s.text(12);
  p.last_outcome = s.text(13);
  p.last_model = s.text(14);
  p.last_failed = static_cast<long>(s.integer(15));
  return p;
}

// Fifteen columns, 0 to 14; store_run appends the report as column 15.
const std::string run_columns =
    "r.id, r.pc, p.serial, p.uuid, p.mac, r.received, r.source, r.started, r.outcome, r.failed, r.status, "
    "r.model, r.address, r.passes, r.version";
const std::string run_from = " FROM runs r JOIN pcs p ON p.id = r.pc ";

RunRow run_row(Statement& s) {
  RunRow r;
  r.id = s.integer(0);
  r.pc = s.integer(1);
  r.identity = {s.text(2), s.text(3), s.text(4)};
  r.received = s.text(5);
  r.source = s.text(6);
  r.summary.started = s.text(7);
  r.summary.outcome = s.text(8);
  r.summary.failed = static_cast<long>(s.integer(9));
  r.summary.status = static_cast<long>(s.integer(10));
  r.summary.model = s.text(11);
  r.summary.address = static_cast<long>(s.integer(12));
  r.summary.passes = static_cast<long>(s.integer(13));
  r.summary.version = s.text(14);
  return r;
}

}  // namespace

// Sets path first, as readers open their connections from it. A schema that fails closes the
// writer again, leaving the store with no connection.
bool store_open(Store& store, const std::string& path, std::string& error) {
  store.path = path;
  store.writer = open_connection(path, true, error);
  if (!store.writer) return false;
  if (!exec(store.writer, schema_sql, error)) {
    store_close(store);
    return false;
  }
  return true;
}

// Only idle readers are in the pool; a connection still held by a Reader is not closed here.
void store_close(Store& store) {
  for (sqlite3* db : store.idle_readers) sqlite3_close(db);
  store.idle_readers.clear();
  sqlite3_close(store.writer);
  store.writer = nullptr;
}

bool store_report(Store& store, const PcIdentity& pc, const RunSummary& summary, const std::string& report,
                  const std::string& source, const std::string& received, Stored& out, std::string& error) {
  // write_lock serialises threads on the one writer connection; the transaction keeps other
  // processes out.
  std::lock_guard<std::mutex> lock(store.write_lock);
  sqlite3* db = store.writer;
  Transaction t(db);
  if (!t.ok) {
    error = t.error;
    return false;
  }
  // All three identity fields empty marks a report read from a stick.
  const bool from_stick = pc.serial.empty() && pc.uuid.empty() && pc.mac.empty();
  // The same report already stored: from this PC, or for a stick's report from any PC.
  {
    // Without a PC the match is on started and report text alone, so a stick's copy of a run a PC
    // already sent returns that run; with a PC, the same report from another PC is a new run.
    Statement same(db, from_stick ? "SELECT id FROM runs WHERE started = ?1 AND report = ?2 LIMIT 1"
                                  : "SELECT r.id FROM runs r JOIN pcs p ON p.id = r.pc WHERE r.started = ?1 "
                                    "AND r.report = ?2 AND p.serial = ?3 AND p.uuid = ?4 AND p.mac = ?5 LIMIT 1");
    if (!same) {
      error = sqlite3_errmsg(db);
      return false;
    }
    same.bind(1, summary.started);
    same.bind(2, report);
    if (!from_stick) {
      same.bind(3, pc.serial);
      same.bind(4, pc.uuid);
      same.bind(5, pc.mac);
    }
    const int rc = same.step();
    if (rc == SQLITE_ROW) {
      // A duplicate returns before anything is written, and the uncommitted transaction rolls
      // back.
      out = {same.integer(0), true};
      return true;
    }
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db);
      return false;
    }
  }
  // The PC row is made or refreshed only after the duplicate check, so a duplicate does not move
  // last_seen.
  const std::int64_t id = pc_id(db, pc, received);
  if (id == 0) {
    error = sqlite3_errmsg(db);
    return false;
  }
  Statement insert(db,
                   "INSERT INTO runs (pc, started, received, source, outcome, failed, status, model, address, passes, "
                   "version, report) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!insert) {
    error = sqlite3_errmsg(db);
    return false;
  }
  insert.bind(1, id);
  insert.bind(2, summary.started);
  insert.bind(3, received);
  insert.bind(4, source);
  insert.bind(5, summary.outcome);
  insert.bind(6, static_cast<std::int64_t>(summary.failed));
  insert.bind(7, static_cast<std::int64_t>(summary.status));
  insert.bind(8, summary.model);
  insert.bind(9, static_cast<std::int64_t>(summary.address));
  insert.bind(10, static_cast<std::int64_t>(summary.passes));
  insert.bind(11, summary.version);
  insert.bind(12, report);
  if (insert.step() != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  // Read right after the insert on the same connection under write_lock, so it is this run's id.
  const std::int64_t run = sqlite3_last_insert_rowid(db);
  // The PC's last run is the one that started last (a stick's older report imported
  // later does not take its place).
  Statement last(db,
                 "UPDATE pcs SET run_count = run_count + 1, last_run = CASE WHEN last_run IS NULL OR "
                 "(SELECT started FROM runs WHERE id = pcs.last_run) <= ?3 THEN ?1 ELSE last_run END WHERE id = ?2");
  if (!last) {
    error = sqlite3_errmsg(db);
    return false;
  }
  // run_count counts every stored run. The CASE keeps the current last run unless it started no
  // later than this one: with a last run started at T2, a report started earlier at T1 adds to the
  // count but leaves last_run, while one started at T2 or after takes its place, a tie going to
  // the newer row.
  last.bind(1, run);
  last.bind(2, id);
  last.bind(3, summary.started);
  if (last.step() != SQLITE_DONE || !t.commit()) {
    // A failed COMMIT leaves its message in t.error; otherwise the failing step's message is the
    // connection's.
    error = t.error.empty() ? sqlite3_errmsg(db) : t.error;
    return false;
  }
  out = {run, false};
  return true;
}

bool store_status(Store& store, const PcIdentity& pc, const PcStatus& status, const std::string& received,
                  std::string& error) {
  // The same lock as store_report, so the NORMAL setting below is never in force while a report
  // commits.
  std::lock_guard<std::mutex> lock(store.write_lock);
  sqlite3* db = store.writer;
  // A status is committed without its own sync (synchronous=NORMAL: a loss of power may
  // lose the last of them, a crash of the service none), as the next comes a second
  // later; the next report's synced commit takes it to disk with it. 250 PCs a second
  // would otherwise be 250 syncs a second.
  struct Normal {
    sqlite3* db;
    explicit Normal(sqlite3* d) : db(d) {
      std::string ignored;
      exec(db, "PRAGMA synchronous = NORMAL", ignored);
    }
    ~Normal() {
      std::string ignored;
      exec(db, "PRAGMA synchronous = FULL", ignored);
    }
  } normal(db);
  // normal was made before t, so t is destroyed first: the commit or rollback happens under
  // NORMAL, and FULL returns only after it.
  Transaction t(db);
  if (!t.ok) {
    error = t.error;
    return false;
  }
  // Refreshes last_seen as well as finding the row; a status from an unknown PC makes its row.
  const std::int64_t id = pc_id(db, pc, received);
  Statement update(db, "UPDATE pcs SET state = ?1, run = ?2, runs = ?3, state_at = ?4 WHERE id = ?5");
  if (id == 0 || !update) {
    error = sqlite3_errmsg(db);
    return false;
  }
  update.bind(1, status.state);
  update.bind(2, static_cast<std::int64_t>(status.run));
  update.bind(3, static_cast<std::int64_t>(status.runs));
  update.bind(4, received);
  update.bind(5, id);
  if (update.step() != SQLITE_DONE || !t.commit()) {
    error = t.error.empty() ? sqlite3_errmsg(db) : t.error;
    return false;
  }
  return true;
}

// A connection that cannot be opened or a query that fails gives an empty floor, the same as no
// PCs. Rows are ordered by serial, then mac, then uuid.
std::vector<PcRow> store_floor(Store& store) {
  Reader r(store);
  std::vector<PcRow> rows;
  if (!r.db) return rows;
  Statement s(r.db, (std::string("SELECT ") + pc_columns + "ORDER BY p.serial, p.mac, p.uuid").c_str());
  while (s && s.step() == SQLITE_ROW) rows.push_back(pc_row(s));
  return rows;
}

bool store_pc(Store& store, std::int64_t id, PcRow& out) {
  Reader r(store);
  if (!r.db) return false;
  Statement s(r.db, (std::string("SELECT ") + pc_columns + "WHERE p.id = ?1").c_str());
  if (!s) return false;
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return false;
  out = pc_row(s);
  return true;
}

std::vector<RunRow> store_runs(Store& store, const RunFilter& f) {
  Reader r(store);
  std::vector<RunRow> rows;
  if (!r.db) return rows;
  // Each condition holds when its parameter is empty (or 0): one statement for every filter.
  Statement s(r.db, ("SELECT " + run_columns + run_from +
                     "WHERE (?1 = '' OR r.outcome = ?1) AND (?2 = '' OR r.model = ?2) "
                     "AND (?3 = '' OR r.started >= ?3) AND (?4 = '' OR r.started < (?4 || 'U')) "
                     "AND (?5 = 0 OR r.pc = ?5) ORDER BY r.started DESC, r.id DESC LIMIT ?6")
                        .c_str());
  if (!s) return rows;
  // Empty strings and 0 switch a condition off. The upper bound appends 'U' to the day: 'U' sorts
  // after 'T', so every started of that day, the day followed by T and a time, is below it, making
  // to inclusive. Ties in started fall back to id, newest first, and at most limit rows come back.
  s.bind(1, f.verdict);
  s.bind(2, f.model);
  s.bind(3, f.from);
  s.bind(4, f.to);
  s.bind(5, f.pc);
  s.bind(6, f.limit);
  while (s.step() == SQLITE_ROW) rows.push_back(run_row(s));
  return rows;
}

bool store_run(Store& store, std::int64_t id, RunRow& out, std::string& report) {
  Reader r(store);
  if (!r.db) return false;
  Statement s(r.db, ("SELECT " + run_columns + ", r.report" + run_from + "WHERE r.id = ?1").c_str());
  if (!s) return false;
  s.bind(1, id);
  if (s.step() != SQLITE_ROW) return false;
  out = run_row(s);
  // Column 15 is the r.report added after run_columns.
  report = s.text(15);
  return true;
}

std::vector<std::string> store_models(Store& store) {
  Reader r(store);
  std::vector<std::string> models;
  if (!r.db) return models;
  // Runs with no model name are left out, so the filter offers no empty choice.
  Statement s(r.db, "SELECT DISTINCT model FROM runs WHERE model != '' ORDER BY model");
  while (s && s.step() == SQLITE_ROW) models.push_back(s.text(0));
  return models;
}

// -1 tells a failure apart from an empty table's 0.
std::int64_t store_run_count(Store& store) {
  Reader r(store);
  if (!r.db) return -1;
  Statement s(r.db, "SELECT count(*) FROM runs");
  return s && s.step() == SQLITE_ROW ? s.integer(0) : -1;
}

std::string store_integrity(Store& store) {
  Reader r(store);
  if (!r.db) return "cannot open the database";
  // The check answers one row, "ok", when sound, and otherwise one row per problem, joined here by
  // newlines; an empty answer means the check could not run.
  Statement s(r.db, "PRAGMA integrity_check");
  std::string answer;
  while (s && s.step() == SQLITE_ROW) answer += (answer.empty() ? "" : "\n") + s.text(0);
  return answer;
}

std::string store_setting(Store& store, const std::string& pragma) {
  // Uses the writer connection, so it takes write_lock like every other use of it.
  std::lock_guard<std::mutex> lock(store.write_lock);
  std::string name;
  for (char c : pragma)
    if ((c >= 'a' && c <= 'z') || c == '_') name += c;  // a pragma's name only, never SQL
  // Only lowercase letters and underscores survive: "journal_mode" stays as it is, while
  // "journal_mode = DELETE" becomes "journal_mode", a query rather than a change.
  Statement s(store.writer, ("PRAGMA " + name).c_str());
  return s && s.step() == SQLITE_ROW ? s.text(0) : "";
}
