// txbtest: the TXB card Timer Test on the simulated PC.
#include "diagnostic.h"
#include "platform/pc.h"

int main(int argc, char** argv) {
  platform_start(argc, argv, timer_test_identity(argc, argv));
  timer_test_main();
}
