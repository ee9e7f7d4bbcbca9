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

namespace vantrel::py {

// True when the calling thread holds the interpreter lock. Not
// PyGILState_Check: once a sub-interpreter has been created, that answers
// true on every thread.
inline bool gil_held() {
  PyThreadState* mine = PyGILState_GetThisThreadState();
#if PY_VERSION_HEX >= 0x030D0000
  return mine != nullptr && mine == PyThreadState_GetUnchecked();
#else
  return mine != nullptr && mine == _PyThreadState_UncheckedGet();
#endif
}

// Releases one strong reference now or, without the lock, later.
void release_ref(PyObject* obj) noexcept;

// Applies queued releases. REQUIRES: interpreter lock held.
void drain_deferred_releases() noexcept;

// Installs the engine's hooks into the interpreter: the blocking-wait hook of
// the poisoning locks (a thread that holds the interpreter lock releases it
// while it waits for a native lock) and the release of host references
// (release_ref).
void install_engine_hooks();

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

}  // namespace vantrel::py

#endif  // VANTREL_BINDING_GIL_H_
