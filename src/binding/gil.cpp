#include "binding/gil.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/errors.h"
#include "binding/ref.h"
#include "common/host_ref.h"
#include "common/poison_lock.h"

namespace vantrel::py {
namespace {

std::mutex g_pending_mu;
std::vector<PyObject*>* g_pending = new std::vector<PyObject*>();
std::atomic<bool> g_has_pending{false};

// Native locks are only taken within calls into the module (EntryScope), so
// once the exit gate has closed only the finalising thread gets here, and
// taking the interpreter lock back cannot end it.
void gil_aware_wait(void (*wait)(void*), void* arg) {
  if (Py_IsInitialized() && gil_held()) {
    PyThreadState* state = PyEval_SaveThread();
    wait(arg);
    PyEval_RestoreThread(state);
  } else {
    wait(arg);
  }
}

// The exit gate (see gil.h).

// The thread that closed the gate, which goes on to finalise.
std::atomic<unsigned long> g_finalising_thread{0};

// Calls into the module are short (one add, one query, one listing). One
// still in progress after this long is stuck on something outside the module
// (a finaliser run under it that waits forever); the exit then goes ahead
// rather than hang, and that thread is left to the backstop of guard_entry
// and GilRelease.
constexpr std::chrono::seconds kExitWait{5};

// The atexit callback: closes the gate and waits for the threads inside to
// leave. Runs on the finalising thread with the interpreter lock held, before
// the interpreter is marked finalising, so taking the lock back here is safe.
PyObject* close_exit_gate(PyObject*, PyObject*) noexcept {
  using namespace exit_gate;
  g_finalising_thread.store(PyThread_get_thread_ident(),
                            std::memory_order_relaxed);
  g_closed.store(true, std::memory_order_relaxed);
  // The callback is no entry and must not wait for itself, should an
  // embedder finalise from within a call into the module.
  const long own = t_depth > 0 ? 1 : 0;
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_inside.load(std::memory_order_relaxed) > own &&
         std::chrono::steady_clock::now() < deadline) {
    PyThreadState* state = PyEval_SaveThread();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    PyEval_RestoreThread(state);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_close_exit_gate_def = {
    "_close_exit_gate", close_exit_gate, METH_NOARGS,
    "Parks the module's other threads before the interpreter finalises."};

// A child process has one thread, the one that forked: the entries the
// others had in progress will never end there, and its exit must not wait
// for them.
void forget_other_threads_after_fork() {
  exit_gate::g_inside.store(exit_gate::t_depth > 0 ? 1 : 0,
                            std::memory_order_relaxed);
}

void register_exit_gate() {
  if (pthread_atfork(nullptr, nullptr, &forget_other_threads_after_fork) != 0) {
    raise(PyExc_RuntimeError, "cannot register the exit gate's fork handler");
  }
  Ref fn = Ref::steal(
      check_new(PyCFunction_NewEx(&g_close_exit_gate_def, nullptr, nullptr)));
  Ref atexit = Ref::steal(check_new(PyImport_ImportModule("atexit")));
  Ref done = Ref::steal(
      check_new(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())));
}

}  // namespace

namespace exit_gate {

thread_local constinit int t_depth = 0;
std::atomic<long> g_inside{0};
std::atomic<bool> g_closed{false};

void park_unless_finalising() {
  if (PyThread_get_thread_ident() ==
      g_finalising_thread.load(std::memory_order_relaxed)) {
    return;
  }
  // For good: the thread state stays as it is, never to be used again, and
  // finalisation deletes it like any other thread's.
  PyEval_SaveThread();
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace exit_gate

void release_ref(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  if (gil_held()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard<std::mutex> lock(g_pending_mu);
  g_pending->push_back(obj);
  g_has_pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(g_pending_mu);
    batch.swap(*g_pending);
    g_has_pending.store(false, std::memory_order_release);
  }
  // A decrement may run a finaliser that queues more releases (it holds the
  // lock, so they happen at once); none of them touches `batch`.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

void install_engine_hooks() {
  set_blocking_wait_hook(&gil_aware_wait);
  set_host_release_hook([](void* object) noexcept {
    release_ref(static_cast<PyObject*>(object));
  });
  register_exit_gate();
}

}  // namespace vantrel::py
