// Decimal digits two at a time, for the writers that format numbers themselves (the
// trace, the report's JSON): a number below 100 is one copy from a table.
#pragma once

// Every number below 100 as its two decimal digits.
struct DigitPairs {
  char pair[100][2];
};
inline constexpr DigitPairs digit_pairs = [] {
  DigitPairs d{};
  for (int v = 0; v < 100; ++v) {
    d.pair[v][0] = static_cast<char>('0' + v / 10);
    d.pair[v][1] = static_cast<char>('0' + v % 10);
  }
  return d;
}();
