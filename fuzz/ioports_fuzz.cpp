// libFuzzer target for the reading of /proc/ioports: hostio_find_claim.
//
// Input: the file's text (up to a NUL byte), in a heap block of exactly its size so that
// AddressSanitizer catches a read past it. A model written here from the file's format
// ("  0238-023f : name": two spaces a level of nesting, the range in hexadecimal, then
// " : " and the name) gives the answer:
// - a claim is found exactly when some entry, at any nesting, holds a card port
//   (hostio_card_port) and names a driver: not a bus's window ("PCI Bus ..."), not a
//   range hidden as 0000-0000;
// - the one reported is the first such entry or, where entries nested inside it hold a
//   card port too, the first of those, and so on inward; its range is the entry's (the
//   end no higher than FFFF), its name the entry's, without trailing blanks, cut to 63
//   bytes, with control characters shown escaped;
// - `hidden` says whether a 0000-0000 entry came before the reading stopped (at the
//   entry after the reported one that is not nested inside it, or at the end).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/internal/hostio.h"

namespace {

using fuzz::check;

struct Entry {
  std::size_t depth;
  unsigned long first, last;
  std::string name;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One to eight hexadecimal digits (the file's widest field) at `at`.
bool number(const std::string& line, std::size_t& at, unsigned long* value) {
  const std::size_t start = at;
  *value = 0;
  while (at < line.size() && hex_digit(line[at]) >= 0) *value = *value * 16 + hex_digit(line[at++]);
  return at > start && at - start <= 8;
}

bool entry(const std::string& line, Entry* e) {
  std::size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) return false;
  e->depth = at;
  if (!number(line, at, &e->first) || at == line.size() || line[at++] != '-') return false;
  if (!number(line, at, &e->last) || e->last < e->first) return false;
  if (line.compare(at, 3, " : ") != 0) return false;
  e->name = line.substr(at + 3);
  const std::size_t kept = e->name.find_last_not_of(" \r\t");
  e->name.resize(kept == std::string::npos ? 0 : kept + 1);
  return true;
}

bool holds_card_port(const Entry& e) {
  // Every card port is below 0x400.
  for (unsigned long port = e.first; port <= e.last && port < 0x400; ++port)
    if (hostio_card_port(static_cast<std::uint16_t>(port))) return true;
  return false;
}

bool hidden(const Entry& e) { return e.first == 0 && e.last == 0; }

bool claims(const Entry& e) {
  return !hidden(e) && e.name.rfind("PCI Bus", 0) != 0 && holds_card_port(e);
}

// The index of the claim reported among entries [from, to), or `to` for none.
std::size_t reported(const std::vector<Entry>& entries, std::size_t from, std::size_t to) {
  std::size_t i = from;
  while (i < to && !claims(entries[i])) ++i;
  if (i == to) return to;
  std::size_t inside_end = i + 1;  // the entries nested inside it
  while (inside_end < to && entries[inside_end].depth > entries[i].depth) ++inside_end;
  const std::size_t inner = reported(entries, i + 1, inside_end);
  return inner < inside_end ? inner : i;
}

// The name as the claim keeps it: control characters escaped, cut to 63 bytes at a whole
// escape.
std::string kept_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    const std::string piece = fuzz::shown(std::string(1, c));
    if (out.size() + piece.size() > 63) break;
    out += piece;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const fuzz::Word word(text);
  HostioClaim claim;
  std::memset(&claim, 0x5A, sizeof claim);
  const bool found = hostio_find_claim(word.get(), &claim);

  std::vector<Entry> entries;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    Entry e;
    if (entry(text.substr(start, end - start), &e)) entries.push_back(e);
    start = end + 1;
  }

  const std::size_t r = reported(entries, 0, entries.size());
  check(found == (r < entries.size()));
  std::size_t stop = entries.size();
  if (found) {
    const Entry& e = entries[r];
    check(claim.first == e.first);
    check(claim.last == (e.last > 0xFFFF ? 0xFFFF : e.last));
    check(claim.name == kept_name(e.name));
    check(fuzz::one_line(claim.name) || claim.name[0] == '\0');
    for (stop = r + 1; stop < entries.size() && entries[stop].depth > e.depth;) ++stop;
  }
  bool any_hidden = false;
  for (std::size_t i = 0; i < stop; ++i) any_hidden = any_hidden || hidden(entries[i]);
  check(claim.hidden == any_hidden);
  return 0;
}
