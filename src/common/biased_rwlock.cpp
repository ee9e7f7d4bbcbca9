#include "common/biased_rwlock.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

namespace vantrel {
namespace {

// 1024 slots of 8 bytes: a writer's scan reads 8 KiB. Two reader threads
// share a slot (and fall back to the word) for about one lock in a
// thousand, and a cache line for one in a hundred and twenty-eight.
constexpr int kSlotBits = 10;
constexpr size_t kSlots = size_t{1} << kSlotBits;

alignas(64) std::atomic<const BiasedRwLock*> g_slots[kSlots];

std::atomic<uint64_t> g_next_thread{1};

uint64_t thread_token() {
  thread_local const uint64_t token =
      g_next_thread.fetch_add(1, std::memory_order_relaxed) *
      0x9E3779B97F4A7C15ull;
  return token;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The same clock as now_ns() as of the last timer tick (a few milliseconds
// behind at most), for the check every read through the word makes: the
// tick is read from memory the kernel shares, where the exact time asks the
// processor's counter. Late by up to a tick, a quiet spell only lasts a
// little longer.
int64_t tick_ns() {
#if defined(CLOCK_MONOTONIC_COARSE)
  timespec t;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) == 0) {
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  }
#endif
  return now_ns();
}

// The bias stays off after a revocation for this many times what it took,
// and never less than kMinQuietNs: a writer then spends at most a
// thirty-second of its time, and a mixed load one scan per millisecond and
// lock, on revocations.
constexpr int64_t kQuietFactor = 32;
constexpr int64_t kMinQuietNs = 1'000'000;

// Waits until `slot` no longer names `lock`. A reader holds a slot for as
// long as it reads (a query may take milliseconds), so the wait spins
// briefly and then sleeps.
void wait_for_slot(const std::atomic<const BiasedRwLock*>& slot,
                   const BiasedRwLock* lock) {
  for (int spins = 0; slot.load(std::memory_order_seq_cst) == lock; ++spins) {
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (spins < 256) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

}  // namespace

std::atomic<const BiasedRwLock*>* BiasedRwLock::claim_slot() {
  uint64_t h = (reinterpret_cast<uintptr_t>(this) >> 6) * 0xC2B2AE3D27D4EB4Full;
  std::atomic<const BiasedRwLock*>* slot =
      &g_slots[(h ^ thread_token()) >> (64 - kSlotBits)];
  const BiasedRwLock* expected = nullptr;
  if (!slot->compare_exchange_strong(expected, this,
                                     std::memory_order_seq_cst)) {
    return nullptr;  // another lock's, or this thread's earlier hold
  }
  // Either a writer that turns the bias off sees the slot in its scan, or
  // this load sees the bias off (both sides are sequentially consistent).
  if (bias_.load(std::memory_order_seq_cst)) return slot;
  slot->store(nullptr, std::memory_order_release);
  return nullptr;
}

void BiasedRwLock::maybe_bias() {
  if (bias_.load(std::memory_order_relaxed)) return;
  if (writers_.load(std::memory_order_seq_cst) != 0) return;
  if (tick_ns() < quiet_until_.load(std::memory_order_relaxed)) return;
  bias_.store(true, std::memory_order_seq_cst);
}

BiasedRwLock::SharedHold BiasedRwLock::try_lock_shared() {
  if (bias_.load(std::memory_order_acquire)) {
    if (auto* slot = claim_slot()) return {slot, true};
  }
  if (!word_.try_lock_shared()) return {};
  maybe_bias();
  return {nullptr, true};
}

BiasedRwLock::SharedHold BiasedRwLock::lock_shared() {
  if (bias_.load(std::memory_order_acquire)) {
    if (auto* slot = claim_slot()) return {slot, true};
  }
  word_.lock_shared();
  maybe_bias();
  return {nullptr, true};
}

void BiasedRwLock::be_quiet(int64_t revoke_start, int64_t revoke_end) {
  quiet_until_.store(
      revoke_end +
          std::max(kMinQuietNs, kQuietFactor * (revoke_end - revoke_start)),
      std::memory_order_relaxed);
}

bool BiasedRwLock::drain_slots(bool wait) {
  for (const auto& slot : g_slots) {
    if (slot.load(std::memory_order_seq_cst) != this) continue;
    if (!wait) return false;
    wait_for_slot(slot, this);
  }
  return true;
}

bool BiasedRwLock::try_lock() {
  if (bias_.load(std::memory_order_acquire) ||
      draining_.load(std::memory_order_acquire)) {
    // Turns the bias off and looks at the slots once, without waiting.
    writers_.fetch_add(1, std::memory_order_seq_cst);
    int64_t start = now_ns();
    bias_.store(false, std::memory_order_seq_cst);
    bool clear = drain_slots(/*wait=*/false);
    // A reader still in a slot: lock() must wait for it, bias or not.
    draining_.store(!clear, std::memory_order_release);
    be_quiet(start, now_ns());
    bool taken = clear && word_.try_lock();
    writers_.fetch_sub(1, std::memory_order_release);
    if (!taken) return false;
  } else if (!word_.try_lock()) {
    return false;
  }
  // Readers cannot turn the bias on while the word is held exclusively,
  // but one that held it shared before may have done so.
  if (!bias_.load(std::memory_order_relaxed)) return true;
  word_.unlock();
  return false;
}

void BiasedRwLock::lock() {
  if (!bias_.load(std::memory_order_acquire) &&
      !draining_.load(std::memory_order_acquire)) {
    word_.lock();
    if (!bias_.load(std::memory_order_relaxed)) return;
    word_.unlock();
  }
  revoke_and_lock();
}

void BiasedRwLock::revoke_and_lock() {
  writers_.fetch_add(1, std::memory_order_seq_cst);
  int64_t start = now_ns();
  for (;;) {
    bias_.store(false, std::memory_order_seq_cst);
    drain_slots(/*wait=*/true);
    draining_.store(false, std::memory_order_release);
    word_.lock();
    // A reader that saw no writer before writers_ counted this one may have
    // turned the bias on again; every later reader sees the count.
    if (!bias_.load(std::memory_order_relaxed)) break;
    word_.unlock();
  }
  be_quiet(start, now_ns());
  writers_.fetch_sub(1, std::memory_order_release);
}

}  // namespace vantrel
