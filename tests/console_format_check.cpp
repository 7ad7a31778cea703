// A program whose console_print format is a literal: it compiles with the conversions of
// console_print, and does not with TXB_WRONG_CONVERSION defined ("%llu"), which the test
// of the build checks from the compiler's message.
#include "platform/pc.h"

int main(int argc, char** argv) {
  platform_start(argc, argv);
#ifdef TXB_WRONG_CONVERSION
  console_print("%llu samples\n", 4800ull);
#else
  console_print("%u samples at %X hex, %s, 100%%\n", 4800u, 0x238u, "all");
#endif
  process_exit(0);
}
