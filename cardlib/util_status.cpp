// The library status word and the entry points without effect.
#include <cstdint>

#include "cardlib/util.h"

std::uint16_t lib_status = 0;

std::uint16_t status_take() {
  std::uint16_t value = lib_status;
  lib_status = 0;
  return value;
}

std::uint16_t status_query() { return status_take(); }

std::uint16_t noop_1() { return 0; }
void noop_2() {}
std::uint16_t noop_3() { return 0; }
void noop_4() {}
void noop_5() {}
void noop_6() {}
std::uint16_t noop_7() { return 0; }
