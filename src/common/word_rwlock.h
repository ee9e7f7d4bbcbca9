// WordRwLock: a readers-writer lock in one 32-bit word, preferring readers.
//
// The word under BiasedRwLock (common/biased_rwlock.h): every write to a
// table, and every read that finds the bias off, takes it. A single add
// writes about twenty tables, so what one uncontended hold costs is paid
// twenty times per object. glibc's rwlock spends three to four atomic
// read-modify-writes on a write hold and its release; here a hold is one
// compare-and-swap and its release one exchange (readers: one
// compare-and-swap, one fetch-and-subtract).
//
// Representation (`state_`):
//   bit 31      a writer holds the lock;
//   bit 30      some thread sleeps, or is about to sleep, on the word;
//   bits 0-29   readers holding the lock.
//
// Readers are preferred, as with a std::shared_mutex on glibc: a reader
// waits only while a writer holds the lock, never for a writer that waits.
// A thread may therefore take the lock for reading while it already holds it
// for reading, whatever writers are waiting (BiasedRwLock relies on it).
// Writers may starve while readers keep overlapping.
//
// Invariants: the writer bit and a non-zero reader count never coexist.
// Whoever clears the sleeper bit wakes every sleeper afterwards, so that no
// thread sleeps on a word whose sleeper bit is clear: a sleeper that is woken
// sets the bit again before it sleeps again.
//
// Thread safety: all members are safe from any thread. A hold may be
// released on another thread than the one that took it.
#ifndef VANTREL_COMMON_WORD_RWLOCK_H_
#define VANTREL_COMMON_WORD_RWLOCK_H_

#include <atomic>
#include <cstdint>

namespace vantrel {

class WordRwLock {
 public:
  WordRwLock() = default;
  WordRwLock(const WordRwLock&) = delete;
  WordRwLock& operator=(const WordRwLock&) = delete;

  // Never waits: fails while a writer or a reader holds the lock.
  bool try_lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & ~kSleepers) == 0 &&
           state_.compare_exchange_strong(s, s | kWriter,
                                          std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void lock() {
    if (!try_lock()) lock_slow();
  }
  void unlock() {
    // No reader can be counted while the writer holds the lock. Releases
    // that may wake are sequentially consistent (on x86 the same locked
    // instruction as a release): the wake's look for sleepers must not
    // come before the change it announces.
    if (state_.exchange(0, std::memory_order_seq_cst) & kSleepers) wake_all();
  }

  // Never waits: fails only while a writer holds the lock.
  bool try_lock_shared() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    while ((s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void lock_shared() {
    if (!try_lock_shared()) lock_shared_slow();
  }
  void unlock_shared() {
    uint32_t before = state_.fetch_sub(1, std::memory_order_seq_cst);
    if ((before & kSleepers) != 0 && (before & kReaders) == 1) {
      last_reader_left();
    }
  }

 private:
  static constexpr uint32_t kWriter = uint32_t{1} << 31;
  static constexpr uint32_t kSleepers = uint32_t{1} << 30;
  static constexpr uint32_t kReaders = kSleepers - 1;

  void lock_slow();
  void lock_shared_slow();
  // The last reader left with sleepers on the word: a writer among them
  // can have it now.
  void last_reader_left();
  void wake_all();

  std::atomic<uint32_t> state_{0};
};

}  // namespace vantrel

#endif  // VANTREL_COMMON_WORD_RWLOCK_H_
