// A 64-bit figure that the tick's signal writes and the main line reads, lock-free on
// every processor the program runs on.
//
// Where a 64-bit atomic is lock-free (x86-64, and 32-bit x86 from the Pentium on, with
// CMPXCHG8B) it is simply std::atomic<std::int64_t>. On a 486 it is not: GCC would call
// libatomic, whose lock a signal handler must never take. There the value is two 32-bit
// halves under a sequence count (a seqlock): the writer makes the count odd, writes the
// halves and makes it even again; a reader takes the halves only between two equal even
// counts, and reads again otherwise.
//
// That holds for one writer at a time, which is how the real clock uses these figures:
// each is written either by the tick's signal or by the main line, and the main line
// resets the signal's figures only while the timer is stopped. A writer's own reads never
// wait (nothing writes under it), so the signal never spins; a main-line read that the
// signal interrupts mid-way reads again once the handler has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

class SeqlockInt64 {
 public:
  constexpr SeqlockInt64() noexcept = default;
  SeqlockInt64(const SeqlockInt64&) = delete;
  SeqlockInt64& operator=(const SeqlockInt64&) = delete;

  std::int64_t load(std::memory_order = std::memory_order_seq_cst) const noexcept {
    for (;;) {
      const std::uint32_t before = count_.load(std::memory_order_acquire);
      const std::uint32_t low = low_.load(std::memory_order_relaxed);
      const std::uint32_t high = high_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && count_.load(std::memory_order_relaxed) == before)
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    }
  }
  void store(std::int64_t value, std::memory_order = std::memory_order_seq_cst) noexcept {
    const std::uint32_t count = count_.load(std::memory_order_relaxed);
    count_.store(count + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    low_.store(static_cast<std::uint32_t>(value), std::memory_order_relaxed);
    high_.store(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32),
                std::memory_order_relaxed);
    count_.store(count + 2, std::memory_order_release);
  }
  SeqlockInt64& operator=(std::int64_t value) noexcept {
    store(value);
    return *this;
  }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> low_{0};
  std::atomic<std::uint32_t> high_{0};
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

using SignalInt64 = std::conditional_t<std::atomic<std::int64_t>::is_always_lock_free,
                                       std::atomic<std::int64_t>, SeqlockInt64>;
