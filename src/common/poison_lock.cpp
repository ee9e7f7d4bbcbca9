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
    mu_.unlock();
    fail_poisoned();
  }
}

void PoisonMutex::Guard::unlock() {
  if (m_ == nullptr) return;
  PoisonMutex* m = std::exchange(m_, nullptr);
  // panicking() first: a thread-local flag, where uncaught_exceptions() is
  // a call into the runtime's per-thread state, on every release.
  if (panicking() && std::uncaught_exceptions() > unwinding_) {
    m->poisoned_.store(true, std::memory_order_release);
  }
  m->mu_.unlock();
}

void PoisonRwLock::acquire() {
  if (!mu_.try_lock()) {
    run_blocking_wait(
        [](void* m) { static_cast<std::shared_mutex*>(m)->lock(); }, &mu_);
  }
  if (poisoned_.load(std::memory_order_acquire)) {
    mu_.unlock();
    fail_poisoned();
  }
}

void PoisonRwLock::acquire_shared() {
  if (!mu_.try_lock_shared()) {
    run_blocking_wait(
        [](void* m) { static_cast<std::shared_mutex*>(m)->lock_shared(); },
        &mu_);
  }
  if (poisoned_.load(std::memory_order_acquire)) {
    mu_.unlock_shared();
    fail_poisoned();
  }
}

void PoisonRwLock::WriteGuard::unlock() {
  if (l_ == nullptr) return;
  PoisonRwLock* l = std::exchange(l_, nullptr);
  if (panicking() && std::uncaught_exceptions() > unwinding_) {
    l->poisoned_.store(true, std::memory_order_release);
  }
  l->mu_.unlock();
}

}  // namespace vantrel
