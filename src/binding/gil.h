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
// Leaving the interpreter with threads inside the module: when the
// interpreter finalises, CPython ends every thread but the finalising one as
// soon as it asks for the lock back (PyEval_RestoreThread, PyGILState_Ensure,
// the evaluation loop's periodic hand-over), by pthread_exit, which glibc
// implements as a forced unwind. Through this module's frames that unwind is
// fatal or worse: destructors are noexcept (std::terminate), a catch-all
// handler swallows it (abort), references would be released without the
// lock, and a native lock taken by the waiting thread would stay held for the
// finaliser to block on. Rather than make every frame survive it, no thread
// other than the finalising one is inside the module once finalisation
// starts (the exit gate):
//   * every entry from the interpreter (guard_entry, the deallocators, the
//     collector's tp_clear) holds an EntryScope; the outermost one on a
//     thread counts the thread as inside;
//   * an `atexit` callback, which runs on the finalising thread before the
//     interpreter marks itself finalising, closes the gate and waits, with
//     the interpreter lock released, until no other thread is inside. Those
//     inside finish their calls normally: nothing is finalising yet;
//   * after that, an outermost entry on any other thread parks it: it lets
//     go of the interpreter lock and sleeps until the process ends, the way
//     CPython 3.14 itself hangs such threads. At an outermost entry a thread
//     holds no native lock and nothing of the module's is half done, so
//     neither the finaliser nor the exit can wait on it. A nested entry (the
//     module ran Python code that called back into it) proceeds: its thread
//     is inside, and the callback waits for it.
// Only daemon threads meet the gate: the others are joined before the atexit
// callbacks run. The count and the gate are guarded by the interpreter lock,
// which entries, exits and the callback hold (atomics with relaxed order only
// so that a scope unwound without the lock is no data race).
//
// Thread safety: all functions may be called from any thread. The queue has
// its own plain mutex, held only to push or swap the vector, never while any
// other lock is taken.
#ifndef VANTREL_BINDING_GIL_H_
#define VANTREL_BINDING_GIL_H_

#include <Python.h>

#include <atomic>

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
// while it waits for a native lock), the release of host references
// (release_ref) and the exit gate's atexit callback. Throws PyErrAlreadySet
// when the callback cannot be registered. REQUIRES: interpreter lock held.
void install_engine_hooks();

namespace exit_gate {
// How many of this thread's entries are in progress.
extern thread_local constinit int t_depth;
// Threads inside the module: outermost entries in progress.
extern std::atomic<long> g_inside;
extern std::atomic<bool> g_closed;
// Returns on the finalising thread only; parks every other.
void park_unless_finalising();
}  // namespace exit_gate

// Brackets every entry from the interpreter into the module (see the header
// comment); its constructor does not return on a thread that the exit gate
// parks. REQUIRES: interpreter lock held, no native lock held.
class EntryScope {
 public:
  EntryScope() : depth_(&exit_gate::t_depth) {
    using namespace exit_gate;
    if ((*depth_)++ != 0) return;
    if (g_closed.load(std::memory_order_relaxed)) [[unlikely]] {
      park_unless_finalising();
    }
    g_inside.store(g_inside.load(std::memory_order_relaxed) + 1,
                   std::memory_order_relaxed);
  }
  ~EntryScope() {
    using namespace exit_gate;
    if (--*depth_ != 0) return;
    g_inside.store(g_inside.load(std::memory_order_relaxed) - 1,
                   std::memory_order_relaxed);
  }
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  // The thread's depth, looked up once: in a module loaded at run time each
  // lookup of a thread-local variable is a call.
  int* depth_;
};

// Releases the interpreter lock for its lifetime. REQUIRES: held on entry.
//
// Taking the lock back can still end the thread by forced unwind should the
// exit gate have been bypassed (the atexit callbacks cleared, or its wait
// given up on a call that never returned); the destructor is noexcept(false)
// so that the unwind goes on to end the thread instead of std::terminate.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) {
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
// native locks, and a release can run arbitrary finalisers. REQUIRES: within
// a call into the module (EntryScope); on any other thread, taking the lock
// during finalisation ends the thread.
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
