#include "app/timer_test.h"
#include "cardlib/tick.h"
#include "platform/pc.h"
void timer_test_main() {
  console_print("\n\n%s %s version %s, %s", "Quorvane", "TXB card Timer Test", "2.10", "01/26/88");
  tick_install();
  tick_remove();
  process_exit(0);
}
