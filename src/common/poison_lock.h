// Poisoning locks.
//
// A `PoisonMutex` or `PoisonRwLock` is marked poisoned when an internal
// failure (an InternalError, common/check.h) unwinds through a guard that
// holds it exclusively. From then on every attempt to take it fails with an
// InternalError: the data behind it may be half-updated and there is no
// recovery. A Python error unwinding through a guard does not poison: it is a
// user error, raised before anything changed, and the data is intact.
//
// Waiting without deadlocking the interpreter: a thread that holds the
// interpreter lock must never block on a native lock, because the holder of
// that native lock may be waiting for the interpreter lock. Every lock here
// first tries to take the lock; when that fails it calls the process-wide
// blocking-wait hook, which the Python module installs to release the
// interpreter lock (when the calling thread holds it) for the duration of the
// wait. Without a hook (native tests) the wait simply blocks.
//
// A PoisonRwLock is a BiasedRwLock (common/biased_rwlock.h): readers that
// meet no writer write no shared word.
//
// Thread safety: all operations are safe from any thread.
// Guards are move-only RAII objects; they release on destruction.
#ifndef VANTREL_COMMON_POISON_LOCK_H_
#define VANTREL_COMMON_POISON_LOCK_H_

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/biased_rwlock.h"
#include "common/check.h"

namespace vantrel {

// Runs `wait(arg)`, which blocks until a lock is taken. The module's hook
// releases the interpreter lock around the call when the caller holds it.
using BlockingWaitHook = void (*)(void (*wait)(void*), void* arg);
void set_blocking_wait_hook(BlockingWaitHook hook);
void run_blocking_wait(void (*wait)(void*), void* arg);

[[noreturn]] void fail_poisoned();

// The exceptions already unwinding when a guard is made, for its release to
// tell whether an internal failure unwound through it. Asking the runtime
// (a call into its per-thread state) is only worth it while a panic is under
// way: otherwise nothing unwinding can be one, and a count of zero can only
// make a later release poison where the exact count would not, which is the
// safe side.
inline int unwinding_now() {
  return panicking() ? std::uncaught_exceptions() : 0;
}
// At a guard's release: whether an internal failure is unwinding through
// it, given unwinding_now() from when it was made. panicking() first: a
// thread-local read, where uncaught_exceptions() is a call into the
// runtime's per-thread state.
inline bool panic_unwinds_since(int unwinding) {
  return panicking() && std::uncaught_exceptions() > unwinding;
}

class PoisonMutex {
 public:
  PoisonMutex() = default;
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(PoisonMutex& m) : m_(&m), unwinding_(unwinding_now()) {
      m.acquire();
    }
    Guard(Guard&& o) noexcept
        : m_(std::exchange(o.m_, nullptr)), unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
        unwinding_ = o.unwinding_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock();
    bool owns() const { return m_ != nullptr; }

   private:
    friend class PoisonMutex;
    // Takes over a mutex the caller has already locked.
    Guard(PoisonMutex& m, std::adopt_lock_t)
        : m_(&m), unwinding_(unwinding_now()) {}
    PoisonMutex* m_ = nullptr;
    int unwinding_ = 0;
  };

  // A guard for code that only reads the data behind the mutex. A failure
  // under it cannot leave the data half-updated, so releasing it never
  // poisons the mutex and it skips the unwinding bookkeeping of Guard (two
  // fewer calls on the hot path of attribute reads).
  class ReadOnlyGuard {
   public:
    ReadOnlyGuard() = default;
    explicit ReadOnlyGuard(PoisonMutex& m) : m_(&m) { m.acquire(); }
    ReadOnlyGuard(ReadOnlyGuard&& o) noexcept
        : m_(std::exchange(o.m_, nullptr)) {}
    ReadOnlyGuard& operator=(ReadOnlyGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ReadOnlyGuard(const ReadOnlyGuard&) = delete;
    ReadOnlyGuard& operator=(const ReadOnlyGuard&) = delete;
    ~ReadOnlyGuard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->mu_.unlock();
    }

   private:
    PoisonMutex* m_ = nullptr;
  };

  // REQUIRES: the calling thread does not hold this mutex.
  Guard lock() { return Guard(*this); }
  // As lock(), for a holder that does not modify the data.
  ReadOnlyGuard lock_for_reading() { return ReadOnlyGuard(*this); }

  // Takes the mutex only when it is free at once: never waits and never runs
  // the blocking-wait hook, so it is safe where blocking is not allowed (the
  // cycle collector's traversal, printing a record). nullopt when the mutex is
  // held, including by the calling thread (POSIX defines a trylock of a mutex
  // the caller holds as busy). Poisoning is not checked: callers only inspect
  // the data and read is_poisoned() themselves.
  std::optional<Guard> try_lock() {
    if (!mu_.try_lock()) return std::nullopt;
    return std::optional<Guard>(Guard(*this, std::adopt_lock));
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the data behind the mutex broken without holding it: for a failure
  // found after the holder let go (every later taker fails).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  void acquire();
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
};

class PoisonRwLock {
 public:
  PoisonRwLock() = default;
  PoisonRwLock(const PoisonRwLock&) = delete;
  PoisonRwLock& operator=(const PoisonRwLock&) = delete;

  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(PoisonRwLock& l) : l_(&l), hold_(l.acquire_shared()) {}
    ReadGuard(ReadGuard&& o) noexcept
        : l_(std::exchange(o.l_, nullptr)), hold_(o.hold_) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
        hold_ = o.hold_;
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() {
      if (l_ != nullptr) std::exchange(l_, nullptr)->lock_.unlock_shared(hold_);
    }

   private:
    friend class PoisonRwLock;
    // Takes over a shared hold the caller has already taken.
    ReadGuard(PoisonRwLock& l, BiasedRwLock::SharedHold hold)
        : l_(&l), hold_(hold) {}
    PoisonRwLock* l_ = nullptr;
    BiasedRwLock::SharedHold hold_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(PoisonRwLock& l) : l_(&l), unwinding_(unwinding_now()) {
      l.acquire();
    }
    WriteGuard(WriteGuard&& o) noexcept
        : l_(std::exchange(o.l_, nullptr)), unwinding_(o.unwinding_) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        l_ = std::exchange(o.l_, nullptr);
        unwinding_ = o.unwinding_;
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    PoisonRwLock* l_ = nullptr;
    int unwinding_ = 0;
  };

  // REQUIRES: the calling thread holds neither mode of this lock.
  ReadGuard read() { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }
  // Takes the lock for reading only when that is possible at once: never
  // waits and never runs the blocking-wait hook (as PoisonMutex::try_lock).
  // nullopt while a writer holds it. Poisoning is not checked: callers read
  // is_poisoned() themselves.
  std::optional<ReadGuard> try_read() {
    BiasedRwLock::SharedHold hold = lock_.try_lock_shared();
    if (!hold.held) return std::nullopt;
    return std::optional<ReadGuard>(ReadGuard(*this, hold));
  }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // As PoisonMutex::poison.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  void acquire();
  BiasedRwLock::SharedHold acquire_shared();
  BiasedRwLock lock_;
  std::atomic<bool> poisoned_{false};
};

// Data guarded by a lock, the way the structures hold their tables: the only
// way to the value is through a guard.
template <class T>
class RwLocked {
 public:
  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Read {
   public:
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }
    const T* get() const { return v_; }

   private:
    friend class RwLocked;
    template <class>
    friend class LazyRwLocked;
    Read(PoisonRwLock& l, const T* v) : g_(l), v_(v) {}
    Read(PoisonRwLock::ReadGuard g, const T* v) : g_(std::move(g)), v_(v) {}
    // Reads a value no writer can reach: nothing to lock.
    explicit Read(const T* v) : v_(v) {}
    PoisonRwLock::ReadGuard g_;
    const T* v_;
  };
  class Write {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    T* get() const { return v_; }

   private:
    friend class RwLocked;
    Write(PoisonRwLock& l, T* v) : g_(l), v_(v) {}
    PoisonRwLock::WriteGuard g_;
    T* v_;
  };

  Read read() { return Read(lock_, &value_); }
  Write write() { return Write(lock_, &value_); }
  // As PoisonRwLock::try_read: never waits; nullopt while a writer holds it.
  std::optional<Read> try_read() {
    std::optional<PoisonRwLock::ReadGuard> g = lock_.try_read();
    if (!g) return std::nullopt;
    return std::optional<Read>(Read(std::move(*g), &value_));
  }
  bool is_poisoned() const { return lock_.is_poisoned(); }
  void poison() { lock_.poison(); }

 private:
  PoisonRwLock lock_;
  T value_;
};

template <class T>
class LazyRwLocked;

// A RwLocked<T> that comes into being at its first write, for tables most
// owners never fill: until then it costs one pointer. Reads of a table that
// does not exist yet see a shared empty T without taking any lock (a read
// that races with the first write sees the table either before or after
// it, as a read racing with any write does).
//
// Thread safety: as RwLocked. Creation is lock-free (one compare-and-swap);
// the table lives until the owner is destroyed. REQUIRES: T() is empty and
// its const members are safe to call from several threads at once.
template <class T>
class LazyRwLocked {
 public:
  using Read = typename RwLocked<T>::Read;
  using Write = typename RwLocked<T>::Write;

  LazyRwLocked() = default;
  LazyRwLocked(const LazyRwLocked&) = delete;
  LazyRwLocked& operator=(const LazyRwLocked&) = delete;
  ~LazyRwLocked() { delete cell_.load(std::memory_order_acquire); }

  Read read() {
    if (RwLocked<T>* c = cell_.load(std::memory_order_acquire)) {
      return c->read();
    }
    return Read(&empty());
  }
  // Makes the table when absent; a failed allocation changes nothing.
  Write write() { return made().write(); }
  // Write access to the table if it exists: removals never make one.
  std::optional<Write> write_existing() {
    RwLocked<T>* c = cell_.load(std::memory_order_acquire);
    if (c == nullptr) return std::nullopt;
    return c->write();
  }
  bool exists() const {
    return cell_.load(std::memory_order_acquire) != nullptr;
  }
  bool is_poisoned() const {
    RwLocked<T>* c = cell_.load(std::memory_order_acquire);
    return c != nullptr && c->is_poisoned();
  }

 private:
  static const T& empty() {
    static const T* const kEmpty = new T();
    return *kEmpty;
  }
  RwLocked<T>& made() {
    if (RwLocked<T>* c = cell_.load(std::memory_order_acquire)) return *c;
    auto fresh = std::make_unique<RwLocked<T>>();
    RwLocked<T>* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, fresh.get(),
                                      std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *expected;  // another writer made it first
  }

  std::atomic<RwLocked<T>*> cell_{nullptr};
};

template <class T>
class MutexLocked {
 public:
  template <class... Args>
  explicit MutexLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    T* get() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class MutexLocked;
    Access(PoisonMutex& m, T* v) : g_(m), v_(v) {}
    Access(PoisonMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    PoisonMutex::Guard g_;
    T* v_;
  };

  // Read-only access: never poisons the mutex (PoisonMutex::ReadOnlyGuard).
  class ReadAccess {
   public:
    const T& operator*() const { return *v_; }
    const T* operator->() const { return v_; }
    const T* get() const { return v_; }
    void unlock() { g_.unlock(); }

   private:
    friend class MutexLocked;
    ReadAccess(PoisonMutex& m, const T* v) : g_(m), v_(v) {}
    PoisonMutex::ReadOnlyGuard g_;
    const T* v_;
  };

  Access lock() { return Access(mu_, &value_); }
  ReadAccess read() { return ReadAccess(mu_, &value_); }
  // As PoisonMutex::try_lock: never waits; nullopt when the mutex is held.
  std::optional<Access> try_lock() {
    std::optional<PoisonMutex::Guard> g = mu_.try_lock();
    if (!g) return std::nullopt;
    return std::optional<Access>(Access(std::move(*g), &value_));
  }
  bool is_poisoned() const { return mu_.is_poisoned(); }

 private:
  PoisonMutex mu_;
  T value_;
};

}  // namespace vantrel

#endif  // VANTREL_COMMON_POISON_LOCK_H_
