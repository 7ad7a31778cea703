// Failures of the outputs' system calls made to order (internal/faults.h).
#include "platform/internal/faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The errno each call is made to fail with, indexed by its FaultCall value; 0 leaves the call
// alone.
int injected[fault_calls];

struct Named {
  const char* name;
  int value;
};

constexpr Named calls[] = {
    {"tmpfile", fault_tmpfile}, {"fsync", fault_fsync}, {"linkat", fault_linkat}, {"rename", fault_rename}};
constexpr Named errors[] = {{"EIO", EIO},     {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},         {"EROFS", EROFS},
                            {"EXDEV", EXDEV}, {"EPERM", EPERM},   {"EACCES", EACCES},         {"EOPNOTSUPP", EOPNOTSUPP},
                            {"EISDIR", EISDIR}, {"ENOENT", ENOENT}};

// The value of `name` in `table` for the `size` characters at `text`, or -1.
template <std::size_t N>
int lookup(const Named (&table)[N], const char* text, std::size_t size) {
  for (const Named& n : table) {
    if (std::strlen(n.name) == size && std::strncmp(n.name, text, size) == 0) return n.value;
  }
  return -1;
}

// A name from `errors`, else one to four decimal digits of positive value: "28" gives 28, while
// "0", "12345" or "2x" give -1.
int error_number(const char* text, std::size_t size) {
  const int named = lookup(errors, text, size);
  if (named >= 0) return named;
  if (size == 0 || size > 4) return -1;
  int value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value > 0 ? value : -1;
}

}  // namespace

// Reads TXB_FAIL as comma-separated "call:error" entries, such as "fsync:EIO,rename:28". An entry
// with no colon, an unknown call or a bad error is skipped, and a later entry for the same call
// overrides an earlier one. secure_getenv gives null in a set-user-ID run, so no faults are
// injected then.
void faults_read() {
  for (int& e : injected) e = 0;
  const char* value = secure_getenv("TXB_FAIL");
  if (value == nullptr) return;
  const char* p = value;
  while (*p) {
    const std::size_t entry = std::strcspn(p, ",");
    const char* colon = static_cast<const char*>(std::memchr(p, ':', entry));
    if (colon) {
      const int call = lookup(calls, p, static_cast<std::size_t>(colon - p));
      const int error = error_number(colon + 1, entry - static_cast<std::size_t>(colon + 1 - p));
      if (call >= 0 && error > 0) injected[call] = error;
    }
    // Steps past the entry and its comma, so an empty entry between two commas is passed over.
    p += entry;
    if (*p == ',') ++p;
  }
}

int fault_of(FaultCall call) { return injected[call]; }
