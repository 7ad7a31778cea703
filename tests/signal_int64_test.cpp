// The tick's 64-bit figures on processors without a lock-free 64-bit atomic: the
// seqlock's halves always read back as one value.
#include "platform/internal/signal_int64.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

// Where 64-bit atomics are lock-free the figures are plain atomics: the same
// instructions as before.
#if defined(__x86_64__)
static_assert(std::is_same_v<SignalInt64, std::atomic<std::int64_t>>);
#endif

TEST(SeqlockInt64, EveryValueReadsBackWhole) {
  const std::int64_t values[] = {0, 1, -1, 0xFFFFFFFFLL, 0x100000000LL, 0x123456789ABCDEFLL,
                                 INT64_MAX, INT64_MIN, -0x100000000LL};
  SeqlockInt64 v;
  EXPECT_EQ(v.load(), 0);
  for (std::int64_t x : values) {
    v.store(x, std::memory_order_relaxed);
    EXPECT_EQ(v.load(std::memory_order_relaxed), x);
    v = ~x;
    EXPECT_EQ(v.load(), ~x);
  }
}

// A writer flips between two values that differ in both halves; a reader never sees a
// low half of one with the high half of the other.
TEST(SeqlockInt64, AReaderNeverSeesHalvesOfTwoValues) {
  constexpr std::int64_t a = 0x00000000FFFFFFFFLL, b = 0x0000000100000000LL;
  SeqlockInt64 v;
  v.store(a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(std::memory_order_relaxed); ++i) v.store(i % 2 ? a : b);
  });
  int torn = 0;
  for (int i = 0; i < 2000000; ++i) {
    const std::int64_t x = v.load();
    if (x != a && x != b) ++torn;
  }
  done = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
