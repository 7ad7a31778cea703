// A program that meets a fatal error on purpose, after starting the platform as every
// program does: TXB_FATAL=divide, TXB_FATAL=stack or TXB_FATAL=null.
#include <cstdlib>
#include <cstring>

#include "platform/pc.h"

namespace {

volatile unsigned divisor = 0;
volatile bool deeper = true;
int* volatile nowhere = nullptr;

unsigned divide(unsigned n) { return n / divisor; }

unsigned recurse(unsigned depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return (deeper ? recurse(depth + 1) : 0) + static_cast<unsigned>(frame[0]);
}

}  // namespace

int main(int argc, char** argv) {
  platform_start(argc, argv);
  const char* what = std::getenv("TXB_FATAL");
  if (what && std::strcmp(what, "divide") == 0) return static_cast<int>(divide(7));
  if (what && std::strcmp(what, "stack") == 0) return static_cast<int>(recurse(0));
  if (what && std::strcmp(what, "null") == 0) return *nowhere;
  process_exit(0);
}
