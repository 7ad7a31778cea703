// libFuzzer target for pattern_match and pattern_search.
//
// Input: text NUL pattern [NUL mode]. Text and pattern go into heap buffers of
// exactly their size plus the NUL, so that AddressSanitizer catches any read
// past either string. A mode byte with bit 5 set stretches the text to a
// length around the 32,767-character limit (32,766 to 32,769: bits 0 and 1),
// by repeating the text (bit 2) or its last byte; bits 3 and 4 repeat the
// pattern 1, 3, 10 or 40 times, which makes patterns of many repetitions; bit 6
// escapes the pattern's special characters, which makes it plain text, and
// bit 7 then keeps its last element as it was (plain text in front of a rest).
//
// Both results are compared with two references:
// - the library's earlier matcher (tests/pattern_oracle.h), which defines the
//   results exactly, limit rule included; it runs under a step budget, and an
//   input it cannot finish within the budget is not compared with it. The
//   matcher is also run with its table forced, where that is cheap enough, so
//   that both of its ways of computing a result meet the reference;
// - a plain model of the matcher: a direct recursive reading of the rules
//   over the whole text with unbounded lengths. Within the limit the results
//   must be equal; past it a result is either the model's or no match, and
//   never a match that ends past the limit;
// - for plain text (a pattern of literal characters only), the leftmost
//   occurrence that ends within the limit, found by std::string_view::find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cardlib/util.h"
#include "cardlib/util_testing_private.h"
#include "tests/pattern_oracle.h"

namespace {

constexpr int wildcard = 0x100;

struct Element {
  int atom;        // a byte, or wildcard
  int rep;         // '*', '+' or 0
  std::size_t at;  // offset of the element in the pattern
};

std::vector<Element> parse(const unsigned char* p) {
  std::vector<Element> elements;
  for (std::size_t i = 0; p[i];) {
    Element e{wildcard, 0, i};
    if (p[i] == '*' || p[i] == '+') {
      e.rep = p[i++];
    } else {
      if (p[i] == '\\' && p[i + 1])
        e.atom = p[++i];
      else if (p[i] != '?')
        e.atom = p[i];
      ++i;
      if (p[i] == '*' || p[i] == '+') e.rep = p[i++];
    }
    elements.push_back(e);
  }
  return elements;
}

struct Model {
  const unsigned char* pattern;
  std::vector<Element> elements;
};

bool accepts(int atom, unsigned char c) { return atom == wildcard || atom == c; }

// One attempt of elements[i..] on t[0..n); the length, or -1 on failure.
long attempt(const Model& m, std::size_t i, const unsigned char* t, std::size_t n) {
  std::size_t pos = 0;
  for (; i < m.elements.size(); ++i) {
    const Element& e = m.elements[i];
    if (!e.rep) {
      if (pos < n && accepts(e.atom, t[pos])) {
        ++pos;
        continue;
      }
      if (e.atom == wildcard && pos == n) {
        for (std::size_t j = e.at; m.pattern[j]; ++j)
          if (m.pattern[j] != '?') return -1;
        return static_cast<long>(pos);
      }
      return -1;
    }
    if (e.rep == '+') {
      if (pos == n || !accepts(e.atom, t[pos])) return -1;
      ++pos;
    }
    std::size_t s = pos, end = s;
    if (e.atom == wildcard)
      end = n;
    else
      while (end < n && t[end] == e.atom) ++end;
    for (std::size_t k = end + 1; k-- > s;) {
      long r = attempt(m, i + 1, t + k, n - k);
      if (r >= 0) return static_cast<long>(k) + r;
    }
    return -1;
  }
  return static_cast<long>(pos);
}

long model_match(const Model& m, const unsigned char* t, std::size_t n) {
  long r = attempt(m, 0, t, n);
  return r > 0 ? r : 0;
}

// Rough upper bound of the steps one match takes: the pattern's length for each
// combination of the run lengths its repetitions may try.
double match_cost(const Model& m, const std::size_t (&longest_run)[257], std::size_t pattern_size) {
  double cost = static_cast<double>(pattern_size + 1);
  for (const Element& e : m.elements)
    if (e.rep) cost *= static_cast<double>(longest_run[e.atom == wildcard ? 256 : e.atom] + 1);
  return cost;
}

// The pattern that stands for the bytes of s literally; with `keep_last`, its last byte stays
// as it was (a repetition mark there then follows plain text).
std::string escaped(const std::string& s, bool keep_last) {
  std::string p;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c == '?' || c == '*' || c == '+' || c == '\\') && !(keep_last && i + 1 == s.size()))
      p += '\\';
    p += c;
  }
  return p;
}

// True when the pattern is plain text: literal characters only; `needle` receives them.
bool plain(const Model& m, std::string& needle) {
  for (const Element& e : m.elements) {
    if (e.rep || e.atom == wildcard) return false;
    needle += static_cast<char>(e.atom);
  }
  return true;
}

constexpr double budget = 2e7;
constexpr long oracle_budget = 1'000'000;
constexpr double table_budget = 4e6;  // cells x columns for a forced table
constexpr std::size_t limit = pattern_max_length;

void check(bool ok) {
  if (!ok) std::abort();
}

// The matcher against the earlier one, through its usual paths and its table.
void check_against_oracle(const char* text, const char* pattern, bool table_too) {
  oracle::Outcome match = oracle::match(text, pattern, oracle_budget);
  oracle::Outcome search = oracle::search(text, pattern, oracle_budget);
  for (bool table : {false, true}) {
    if (table && !table_too) break;
    pattern_table_only = table;
    if (match.finished) check(pattern_match(text, pattern) == match.length);
    if (search.finished) {
      const char* position = "stale";
      std::uint16_t length = pattern_search(text, pattern, &position);
      check(length == search.length && position == search.position);
    }
    pattern_table_only = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  const std::uint8_t* text_end = std::find(data, end, 0);
  const std::uint8_t* pattern_begin = text_end == end ? end : text_end + 1;
  const std::uint8_t* pattern_end = std::find(pattern_begin, end, 0);
  bool stretch = pattern_end != end && pattern_end + 1 != end;

  std::size_t text_size = static_cast<std::size_t>(text_end - data);
  std::size_t n = text_size;
  std::uint8_t mode = stretch ? pattern_end[1] : 0;
  if ((mode & 0x20) && text_size > 0) n = limit - 1 + (mode & 3);
  std::unique_ptr<char[]> text(new char[n + 1]);
  for (std::size_t i = 0; i < n; ++i)  // the text, then repeated or its last byte
    text[i] = static_cast<char>(data[i < text_size ? i
                                     : (mode & 4)  ? i % text_size
                                                   : text_size - 1]);
  text[n] = 0;

  // The pattern, repeated. Each input must stay quick whatever the pattern: the model nests a
  // call per repetition, and the matcher's cost grows with text x pattern.
  const std::size_t times[] = {1, 3, 10, 40};
  std::string source(reinterpret_cast<const char*>(pattern_begin),
                     static_cast<std::size_t>(pattern_end - pattern_begin));
  if (mode & 0x40) source = escaped(source, (mode & 0x80) != 0);
  std::string repeated;
  for (std::size_t i = 0; i < times[(mode >> 3) & 3]; ++i) repeated += source;
  if (repeated.size() > 4096 || (n > 4096 && repeated.size() > 128)) return 0;
  std::size_t pattern_size = repeated.size();
  std::unique_ptr<char[]> pattern(new char[pattern_size + 1]);
  std::memcpy(pattern.get(), repeated.data(), pattern_size);
  pattern[pattern_size] = 0;

  check_against_oracle(text.get(), pattern.get(),
                       static_cast<double>(n + 1) * static_cast<double>(pattern_size + 1) <=
                           table_budget);

  const auto* t = reinterpret_cast<const unsigned char*>(text.get());
  Model model{reinterpret_cast<const unsigned char*>(pattern.get()),
              parse(reinterpret_cast<const unsigned char*>(pattern.get()))};

  // Longest run of each byte in the text; entry 256 is the wildcard's, the whole text.
  std::size_t longest_run[257] = {};
  for (std::size_t i = 0, run = 0; i < n; ++i) {
    run = (i > 0 && t[i] == t[i - 1]) ? run + 1 : 1;
    longest_run[t[i]] = std::max(longest_run[t[i]], run);
  }
  longest_run[256] = n;
  double cost = match_cost(model, longest_run, pattern_size);

  if (cost <= budget) {
    std::uint16_t ours = pattern_match(text.get(), pattern.get());
    long expected = model_match(model, t, n);
    if (n <= limit)
      check(ours == expected);
    else
      check(ours == 0 || (ours == expected && expected <= static_cast<long>(limit)));
  }

  std::string needle;
  if (plain(model, needle)) {
    const std::size_t at = std::string_view(text.get(), n).find(needle);
    const bool found = !needle.empty() && at != std::string_view::npos && at + needle.size() <= limit;
    const char* position = "stale";
    std::uint16_t length = pattern_search(text.get(), pattern.get(), &position);
    check(found ? position == text.get() + at && length == needle.size()
                : position == nullptr && length == 0);
  }

  if (cost * static_cast<double>(n + 1) <= budget) {
    const char* position = "stale";
    std::uint16_t length = pattern_search(text.get(), pattern.get(), &position);
    if (position == nullptr) {
      check(length == 0);
    } else {
      check(position >= text.get() && position < text.get() + n);
      std::size_t p = static_cast<std::size_t>(position - text.get());
      check(length > 0 && p + length <= n && p + length <= limit);
    }

    // The model's search: the first start position with a non-empty match.
    std::size_t p = 0;
    long r = 0;
    for (; p <= n && (r = model_match(model, t + p, n - p)) == 0; ++p) {
    }
    const char* expected_position = r ? text.get() + p : nullptr;
    if (n <= limit)
      check(position == expected_position && length == r);
    else
      check(position == nullptr ||
            (position == expected_position && length == r && p + r <= limit));
  }
  return 0;
}
