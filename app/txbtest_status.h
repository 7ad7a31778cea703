// txbtest's exit statuses: its own below 64, and the platform's (platform/exit_status.h),
// for the program itself and for whatever runs it and reads its status.
#pragma once

#include "platform/exit_status.h"

// A completed run ends with the number of tests failed (with --passes, the most in any
// one pass): 0 to txbtest_most_failed.
inline constexpr int txbtest_most_failed = 4;
// No working card found.
inline constexpr int txbtest_no_card = 5;
// A user break, after the message (and the summary of the passes so far).
inline constexpr int txbtest_user_break = exit_user_break;
