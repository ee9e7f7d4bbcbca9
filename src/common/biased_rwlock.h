// BiasedRwLock: a readers-writer lock whose uncontended readers write no
// shared word.
//
// Every table of an index sits behind a readers-writer lock, and a query
// takes several of them for reading. With a plain rwlock every reader
// atomically updates the lock's count, so readers on two cores pass that
// count's cache line back and forth even though they never wait for each
// other. Here a reader instead claims a slot of a process-wide table
// (hashed from the thread and the lock, so two threads almost never share
// a line) and writes only there; the lock's own line is only read.
//
// When it switches form: the lock starts unbiased (readers take the word,
// `word_`, a WordRwLock: common/word_rwlock.h). A reader that finds it
// unbiased, no writer on its way and the quiet spell over turns the bias on. A
// writer that finds it biased turns it off, waits until no slot names the lock,
// and then takes the word as usual; the bias then stays off for a quiet
// spell in proportion to what turning it off cost (at least a
// millisecond), so alternating reads and writes pay a scan of the slots
// at most once per spell and lock. A reader whose slot is taken (by another
// lock or by this thread's own earlier hold) uses the word.
//
// The writer waits for the slots *before* it takes the word, so readers
// keep the word's preference for readers: a reader never waits for a
// writer that is itself waiting for readers. A thread may therefore take
// the lock for reading while it already holds it for reading, as it may
// with a std::shared_mutex.
//
// Invariants:
//  - While a writer holds the word, the bias is off and no slot names the
//    lock.
//  - A writer that turns the bias off sees, in its scan of the slots, every
//    reader that holds one (a reader that claims a slot and then finds the
//    bias off lets it go). When a try_lock() scan saw one, `draining_` is
//    set until a writer has waited for all of them.
//  - The bias is turned on only by a reader that holds the word shared and
//    saw no writer counted in `writers_`; a writer re-checks it once it
//    holds the word (and starts over when a reader that saw no writer
//    turned it on meanwhile).
//
// Thread safety: all members are safe from any thread. A shared hold is
// released with the SharedHold its taking returned, on any thread.
#ifndef VANTREL_COMMON_BIASED_RWLOCK_H_
#define VANTREL_COMMON_BIASED_RWLOCK_H_

#include <atomic>
#include <cstdint>

#include "common/word_rwlock.h"

namespace vantrel {

class BiasedRwLock {
 public:
  // How a shared hold was taken: through a slot (`slot` set) or through
  // the word. `held` is false for a try that failed.
  struct SharedHold {
    std::atomic<const BiasedRwLock*>* slot = nullptr;
    bool held = false;
  };

  BiasedRwLock() = default;
  BiasedRwLock(const BiasedRwLock&) = delete;
  BiasedRwLock& operator=(const BiasedRwLock&) = delete;

  // Never waits: fails while a writer or a reader holds the lock. A try
  // that finds the bias on turns it off, and leaves it off when it fails.
  bool try_lock();
  // Waits for readers and writers.
  void lock();
  void unlock() { word_.unlock(); }

  // Never waits: fails (held == false) while a writer holds the word.
  SharedHold try_lock_shared();
  SharedHold lock_shared();
  void unlock_shared(const SharedHold& hold) {
    if (hold.slot != nullptr) {
      hold.slot->store(nullptr, std::memory_order_release);
    } else {
      word_.unlock_shared();
    }
  }

  // For tests: whether readers currently take slots.
  bool biased() const { return bias_.load(std::memory_order_acquire); }

 private:
  // Claims this thread's slot for the lock while the bias is on.
  std::atomic<const BiasedRwLock*>* claim_slot();
  // Turns the bias on when the quiet spell is over. REQUIRES: the word is
  // held shared.
  void maybe_bias();
  // Looks for slots that name the lock: waits for each when `wait`, else
  // stops at the first. True when none did. REQUIRES: the bias is off and
  // the caller is counted in `writers_`.
  bool drain_slots(bool wait);
  // Turns the bias off, waits until no slot names the lock, then takes the
  // word. REQUIRES: the calling thread holds no hold of this lock.
  void revoke_and_lock();
  // Keeps the bias off for a quiet spell after a revocation that took from
  // `revoke_start` to `revoke_end` (steady_clock nanoseconds).
  void be_quiet(int64_t revoke_start, int64_t revoke_end);

  WordRwLock word_;
  std::atomic<bool> bias_{false};
  // Writers between turning the bias off and taking the word.
  std::atomic<uint32_t> writers_{0};
  // The bias is off but a failed try_lock() saw a reader in a slot: the next
  // writer must wait for the slots even though the bias is off.
  std::atomic<bool> draining_{false};
  // steady_clock nanoseconds before which no reader turns the bias on.
  std::atomic<int64_t> quiet_until_{0};
};

}  // namespace vantrel

#endif  // VANTREL_COMMON_BIASED_RWLOCK_H_
