/*
 * Declares the run's entry point, which never returns to its caller.
 */
#pragma once
[[noreturn]] void timer_test_main();
