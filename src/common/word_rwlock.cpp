#include "common/word_rwlock.h"

namespace vantrel {

// Both waits mark the word before they sleep on it: a release that then
// finds the mark wakes them, and one that came before the mark changed the
// word, so the sleep returns at once.
void WordRwLock::lock_slow() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s & ~kSleepers) == 0) {
      if (state_.compare_exchange_weak(s, s | kWriter,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((s & kSleepers) == 0 && !state_.compare_exchange_weak(
                                    s, s | kSleepers, std::memory_order_relaxed,
                                    std::memory_order_relaxed)) {
      continue;
    }
    state_.wait(s | kSleepers, std::memory_order_relaxed);
    s = state_.load(std::memory_order_relaxed);
  }
}

void WordRwLock::lock_shared_slow() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    if ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((s & kSleepers) == 0 && !state_.compare_exchange_weak(
                                    s, s | kSleepers, std::memory_order_relaxed,
                                    std::memory_order_relaxed)) {
      continue;
    }
    state_.wait(s | kSleepers, std::memory_order_relaxed);
    s = state_.load(std::memory_order_relaxed);
  }
}

void WordRwLock::last_reader_left() {
  // Only from "sleepers, nobody holding": a reader that came in since will
  // do this when it leaves, and a writer that took the lock when it
  // releases it.
  uint32_t expected = kSleepers;
  if (state_.compare_exchange_strong(expected, 0, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
    wake_all();
  }
}

void WordRwLock::wake_all() { state_.notify_all(); }

}  // namespace vantrel
