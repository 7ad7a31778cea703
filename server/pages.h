// The service's pages (HTML, every text escaped), their script and style sheet, the same
// data as JSON, and the CSV export. Functions over the store's rows and a report's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store.h"

// Text for HTML, in an element or an attribute's quotes.
std::string html_escape(std::string_view text);

// The verdict as the floor shows it ("PASS", "2 tests failed", "no card", "broken off",
// "not tested") and the word for its CSS class.
std::string verdict_words(const std::string& outcome, long failed);
std::string verdict_class(const std::string& outcome);
// What a PC does now, in words ("testing run 3 of 10").
std::string doing_words(const PcStatus& status);
// The same on the floor at `now`: a PC booted or testing that has said nothing for more
// than silent_after_s is "testing run 3 of 10 (silent since 2026-12-17 09:30:00 UTC)".
inline constexpr long long silent_after_s = 120;
std::string doing_now(const PcRow& pc, const std::string& now);

std::string page_floor(const std::vector<PcRow>& pcs, const std::string& now, bool open_uploads);
std::string page_pc(const PcRow& pc, const std::vector<RunRow>& runs);
std::string page_run(const RunRow& run, const std::string& report);
std::string page_runs(const RunFilter& filter, const std::vector<RunRow>& runs, const std::vector<std::string>& models);
std::string page_message(int status, const std::string& title, const std::string& text);

// A histogram of 256 bins as an SVG picture: a bar a filled bin, a mark under each empty one.
std::string svg_histogram(const std::vector<unsigned>& bins, const std::string& title);

std::string floor_json(const std::vector<PcRow>& pcs, const std::string& now);
std::string pc_json(const PcRow& pc, const std::string& now);
std::string runs_json(const std::vector<RunRow>& runs);
std::string run_json(const RunRow& run, const std::string& report);
std::string runs_csv(const std::vector<RunRow>& runs);

// The script and style sheet the pages load (no inline script: the pages' security
// policy allows scripts from the service only).
extern const std::string_view floor_script;
extern const std::string_view style_sheet;
