/*
 * Holds the slow paths of the poisoning locks. Taking one first tries without waiting, then waits
 * through the hook, and checks the poison flag only once the lock is held. Releasing an exclusive
 * guard sets that flag before letting go, so the next taker sees it.
 */
#include "common/poison_lock.h"

#include "common/check.h"

namespace vantrel {
namespace {

std::atomic<BlockingWaitHook> g_wait_hook{nullptr};

}  // namespace

void set_blocking_wait_hook(BlockingWaitHook hook) {
  g_wait_hook.store(hook, std::memory_order_release);
}

void run_blocking_wait(void (*wait)(void*), void* arg) {
  BlockingWaitHook hook = g_wait_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    hook(wait, arg);
  } else {
    wait(arg);
  }
}

void fail_poisoned() {
  panic(
      "a lock was poisoned by an earlier internal failure; the lock result "
      "held an error");
}

void PoisonMutex::acquire() {
  if (!mu_.try_lock()) {
    run_blocking_wait([](void* m) { static_cast<std::mutex*>(m)->lock(); },
                      &mu_);
  }
  if (poisoned_.load(std::memory_order_acquire)) {
    // The guard constructor that called this is left by an exception, so its destructor never runs
    // and the mutex must be given back here.
    mu_.unlock();
    fail_poisoned();
  }
}

void PoisonMutex::Guard::unlock() {
  if (m_ == nullptr) return;
  PoisonMutex* m = std::exchange(m_, nullptr);
  // A guard made during a panic at count 1 poisons only at count 2 or more.
  if (panic_unwinds_since(unwinding_)) {
    m->poisoned_.store(true, std::memory_order_release);
  }
  m->mu_.unlock();
}

void PoisonRwLock::acquire() {
  if (!lock_.try_lock()) {
    run_blocking_wait([](void* l) { static_cast<BiasedRwLock*>(l)->lock(); },
                      &lock_);
  }
  if (poisoned_.load(std::memory_order_acquire)) {
    lock_.unlock();
    fail_poisoned();
  }
}

BiasedRwLock::SharedHold PoisonRwLock::acquire_shared() {
  BiasedRwLock::SharedHold hold = lock_.try_lock_shared();
  if (!hold.held) {
    // The hook passes on a single pointer and returns nothing, so the hold comes back through this
    // struct.
    struct Wait {
      BiasedRwLock* lock;
      BiasedRwLock::SharedHold hold;
    } wait{&lock_, {}};
    run_blocking_wait(
        [](void* w) {
          auto* self = static_cast<Wait*>(w);
          self->hold = self->lock->lock_shared();
        },
        &wait);
    hold = wait.hold;
  }
  if (poisoned_.load(std::memory_order_acquire)) {
    lock_.unlock_shared(hold);
    fail_poisoned();
  }
  return hold;
}

void PoisonRwLock::WriteGuard::unlock() {
  if (l_ == nullptr) return;
  PoisonRwLock* l = std::exchange(l_, nullptr);
  if (panic_unwinds_since(unwinding_)) {
    l->poisoned_.store(true, std::memory_order_release);
  }
  l->lock_.unlock();
}

}  // namespace vantrel
