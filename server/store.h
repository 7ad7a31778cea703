// The results database: one SQLite file in WAL mode. Every report is stored in one
// transaction that is synced to disk before the call returns (synchronous=FULL with WAL:
// the WAL is fsynced at each commit, so a commit survives a crash of the process and a
// loss of power alike); a PC's status likewise. One connection writes (under a mutex,
// as SQLite writes one at a time anyway); readers take connections of their own, which
// WAL lets read beside the writer. Every value reaches SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "check.h"

struct sqlite3;

struct Store {
  std::string path;
  sqlite3* writer = nullptr;
  std::mutex write_lock;
  std::vector<sqlite3*> idle_readers;  // connections for reading, not in use
  std::mutex reader_lock;
};

// Opens (creating it where there is none) the database; false with `error` set when it
// cannot. The store must be closed with store_close.
bool store_open(Store& store, const std::string& path, std::string& error);
void store_close(Store& store);

// Where a report went: a new run, or the run already stored with the same PC, the same
// `started` and the same content.
struct Stored {
  std::int64_t run = 0;
  bool duplicate = false;
};

// Stores a checked report (its canonical text, as Json::dump gives it). A report from a
// stick names no PC (every field of `pc` empty): it is a duplicate of a run of any PC
// with the same `started` and content. `received` is the server's time, ISO 8601 UTC.
// False with `error` set when the database refuses.
bool store_report(Store& store, const PcIdentity& pc, const RunSummary& summary, const std::string& report,
                  const std::string& source, const std::string& received, Stored& out, std::string& error);

// Records what a PC says it does now.
bool store_status(Store& store, const PcIdentity& pc, const PcStatus& status, const std::string& received,
                  std::string& error);

// A PC as the floor shows it.
struct PcRow {
  std::int64_t id = 0;
  PcIdentity identity;
  std::string first_seen, last_seen;
  PcStatus status;
  std::string status_at;
  std::int64_t run_count = 0;
  // Its last run (by the report's `started`), run 0 for none.
  std::int64_t last_run = 0;
  std::string last_started, last_outcome, last_model;
  long last_failed = 0;
};

// A stored run, without its report's text.
struct RunRow {
  std::int64_t id = 0;
  std::int64_t pc = 0;
  PcIdentity identity;
  std::string received, source;
  RunSummary summary;
};

// Which runs a list shows: each empty or 0 for any.
struct RunFilter {
  std::string verdict;  // "passed", "failed", "no card", "user break"
  std::string model;    // the card's model as the report names it
  std::string from, to; // days, 2026-12-17, inclusive, on the report's `started`
  std::int64_t pc = 0;
  std::int64_t limit = 500;
};

std::vector<PcRow> store_floor(Store& store);
bool store_pc(Store& store, std::int64_t id, PcRow& out);
std::vector<RunRow> store_runs(Store& store, const RunFilter& filter);
bool store_run(Store& store, std::int64_t id, RunRow& out, std::string& report);
// The models of card seen in any run, for the filters.
std::vector<std::string> store_models(Store& store);
// Counts, for tests and the import's summary.
std::int64_t store_run_count(Store& store);
// A setting of the writing connection as PRAGMA NAME answers it ("wal", "2").
std::string store_setting(Store& store, const std::string& pragma);
// PRAGMA integrity_check's answer: "ok" for a sound database.
std::string store_integrity(Store& store);
