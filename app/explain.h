// What the Timer Test's measurement says about the card (--explain), and what the search
// saw at each address: the words on the screen and the findings the JSON report keeps.
#pragma once

#include <cstdint>

#include "diagnostic.h"
#include "cardlib/detect.h"

// What one check of the search saw, from its window's bins.
enum class Finding : std::uint8_t {
  counter_runs,     // a card's counter runs here (the check scored 2)
  nothing_answers,  // every read gives 0xFF and the status never reads ready
  counter_stands,   // one value only: the card answers, its counter does not move
  stuck_bits,       // some counter bit never changes while the others run through
  odd_rate,         // the counter runs, at a rate no model has
};
struct CheckFinding {
  Finding finding;
  std::uint8_t stuck_low, stuck_high;  // the bits stuck at 0 and at 1
  std::uint8_t value;                  // counter_stands: the value it reads
};
CheckFinding check_finding(const CardCheck& check);
// The report's word for a finding ("nothing answers", "stuck bits", ...).
const char* finding_word(Finding finding);

// Tells the JSON report (--report) what the search saw at each address and how the model was told.
void json_report_search();

// Tells the JSON report whether a disturbance of the host's timing could have hidden the card:
// only where some check saw a counter run at a rate no model has. Nothing answering, a
// standing counter and a stuck bit are not a disturbance's doing.
void json_report_no_card_basis();

// After the missing-card message: why no card was found, address by address.
void explain_no_card();

// After the summary: the counter's period in each window against the model's and the
// limits', the map of each window's bins and the empty ones, and how the model was told.
// `pass` is the pass explained.
void explain_measurement(const PassFigures& pass);
