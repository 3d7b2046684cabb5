#pragma once
// The short spin lock of the xlog log buffer: it guards only the few instructions that read or
// move a ring position. A waiter re-reads the word with a pause count that starts at 1 and
// doubles after each look up to 64.

#include <atomic>
#include <cstdint>

namespace xlog {

class SpinLock {
 public:
  void lock() noexcept {
    while (word_.exchange(1, std::memory_order_acquire) == 1) {
      unsigned pauses = 1;
      while (word_.load(std::memory_order_relaxed) == 1) {
        for (unsigned i = 0; i < pauses; ++i) pause();
        if (pauses < 64) pauses *= 2;
      }
    }
  }
  void unlock() noexcept { word_.store(0, std::memory_order_release); }

 private:
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace xlog
