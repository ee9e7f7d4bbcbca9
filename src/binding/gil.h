// The interpreter lock: release and acquire guards, and releases of Python
// references made by threads that do not hold it.
//
// Deferred releases: native structures (values, stored objects) are shared by
// atomic reference counts and may die on a thread that released the
// interpreter lock. Their Python references then go through `release_ref`,
// which decrements at once when the calling thread holds the lock and
// otherwise queues the decrement. The queue is drained whenever a thread takes
// the lock back through the guards below (and by `drain_deferred_releases`).
//
// Thread safety: all functions may be called from any thread. The queue has
// its own plain mutex, held only to push or swap the vector, never while any
// other lock is taken.
#ifndef VANTREL_BINDING_GIL_H_
#define VANTREL_BINDING_GIL_H_

#include <Python.h>

#include <memory>
#include <utility>

namespace vantrel::py {

// True when the calling thread holds the interpreter lock.
inline bool gil_held() { return PyGILState_Check() != 0; }

// Releases one strong reference now or, without the lock, later.
void release_ref(PyObject* obj) noexcept;

// Applies queued releases. REQUIRES: interpreter lock held.
void drain_deferred_releases() noexcept;

// Installs the blocking-wait hook of the poisoning locks: a thread that holds
// the interpreter lock releases it while it waits for a native lock.
void install_lock_wait_hook();

// Releases the interpreter lock for its lifetime. REQUIRES: held on entry.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    PyEval_RestoreThread(state_);
    drain_deferred_releases();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock for its lifetime (re-entrant). Queued releases
// are not applied here: this guard is taken inside native work that may hold
// native locks, and a release can run arbitrary finalisers.
class GilAcquire {
 public:
  GilAcquire() : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// One strong reference that may be dropped on any thread (deferred release).
// Move-only; share it through std::shared_ptr (`SharedPyHandle`).
class PyHandle {
 public:
  PyHandle() = default;
  // Takes over a new reference.
  explicit PyHandle(PyObject* owned) : p_(owned) {}
  PyHandle(PyHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyHandle& operator=(PyHandle&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyHandle(const PyHandle&) = delete;
  PyHandle& operator=(const PyHandle&) = delete;
  ~PyHandle() { reset(); }

  // REQUIRES (for creating a new reference from it): interpreter lock held.
  PyObject* get() const { return p_; }
  void reset() noexcept {
    if (p_ != nullptr) release_ref(std::exchange(p_, nullptr));
  }

 private:
  PyObject* p_ = nullptr;
};

using SharedPyHandle = std::shared_ptr<const PyHandle>;

}  // namespace vantrel::py

#endif  // VANTREL_BINDING_GIL_H_
