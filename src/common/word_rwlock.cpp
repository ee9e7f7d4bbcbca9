#include "common/word_rwlock.h"

namespace vantrel {
namespace {

// A waiter's take: once `is_free(s)` holds of the word, swaps it for
// `taken(s)`. The waiter marks the word (`sleepers`) before it sleeps on
// it: a release that then finds the mark wakes it, and one that came before
// the mark changed the word, so the sleep returns at once.
template <class IsFree, class Taken>
void take_waiting(std::atomic<uint32_t>& state, uint32_t sleepers,
                  IsFree is_free, Taken taken) {
  uint32_t s = state.load(std::memory_order_relaxed);
  for (;;) {
    if (is_free(s)) {
      if (state.compare_exchange_weak(s, taken(s), std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    if ((s & sleepers) == 0 &&
        !state.compare_exchange_weak(s, s | sleepers, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
      continue;
    }
    state.wait(s | sleepers, std::memory_order_relaxed);
    s = state.load(std::memory_order_relaxed);
  }
}

}  // namespace

void WordRwLock::lock_slow() {
  take_waiting(
      state_, kSleepers, [](uint32_t s) { return (s & ~kSleepers) == 0; },
      [](uint32_t s) { return s | kWriter; });
}

void WordRwLock::lock_shared_slow() {
  take_waiting(
      state_, kSleepers, [](uint32_t s) { return (s & kWriter) == 0; },
      [](uint32_t s) { return s + 1; });
}

void WordRwLock::last_reader_left() {
  // Only from "sleepers, nobody holding": a reader that came in since will
  // do this when it leaves, and a writer that took the lock when it
  // releases it.
  uint32_t expected = kSleepers;
  if (state_.compare_exchange_strong(expected, 0, std::memory_order_seq_cst,
                                     std::memory_order_relaxed)) {
    wake_all();
  }
}

void WordRwLock::wake_all() { state_.notify_all(); }

}  // namespace vantrel
