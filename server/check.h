// What an upload to the results service may hold: the bench PC's identity, its status,
// and a run's JSON report of schema 1 as txbtest writes it (README, "The report"). Every
// field is checked for its type, its range and its length; a check that fails names the
// field ("report.tests[2].value: a whole number from 0 to 65535").
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// An upload's body at most (a report of 2,000 kept passes, its most, is about 555 KB).
inline constexpr std::size_t max_upload_bytes = 1024 * 1024;
// A status upload's body at most.
inline constexpr std::size_t max_status_bytes = 4096;

// A bench PC as it names itself: its DMI system serial and UUID where the firmware gives
// them (empty where not), its network card's MAC (lower case, colons). A report imported
// from a stick names no PC: all three are empty.
struct PcIdentity {
  std::string serial;
  std::string uuid;
  std::string mac;
};
inline bool operator==(const PcIdentity& a, const PcIdentity& b) {
  return a.serial == b.serial && a.uuid == b.uuid && a.mac == b.mac;
}

// What a PC says it does: "booted", "testing" (run `run` of `runs`) or "finished".
struct PcStatus {
  std::string state;
  long run = 0;
  long runs = 0;
};

// What the service keeps of a report beside its text, for the pages and their filters.
struct RunSummary {
  std::string started;  // as the report has it; empty when it has none
  std::string outcome;  // "passed", "failed", "no card", "user break"
  long failed = 0;
  long status = 0;
  std::string model;    // the card's model, empty for none
  long address = -1;    // the card's base address, -1 for none
  long passes = 0;      // the passes run (kept ones plus those left out)
  std::string version;  // the program's version
};

// Each returns "" when the value passes, else what is wrong with it, naming the field.
std::string check_pc(const Json& pc, PcIdentity& out);
std::string check_status(const Json& status, PcStatus& out);
std::string check_report(const Json& report, RunSummary& out);

// The envelopes: {"pc": {...}, "report": {...}} and {"pc": {...}, "status": {...}}.
std::string check_report_upload(const Json& body, PcIdentity& pc, RunSummary& summary);
std::string check_status_upload(const Json& body, PcIdentity& pc, PcStatus& status);

// True when the two texts are equal, in a time that depends on the length of `given`
// only, never on where they differ (for the upload token).
bool same_secret(const std::string& given, const std::string& expected);
