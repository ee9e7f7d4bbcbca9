#include "binding/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/host_ref.h"
#include "common/poison_lock.h"

namespace vantrel::py {
namespace {

std::mutex g_pending_mu;
std::vector<PyObject*>* g_pending = new std::vector<PyObject*>();
std::atomic<bool> g_has_pending{false};

void gil_aware_wait(void (*wait)(void*), void* arg) {
  if (Py_IsInitialized() && gil_held()) {
    PyThreadState* state = PyEval_SaveThread();
    wait(arg);
    PyEval_RestoreThread(state);
  } else {
    wait(arg);
  }
}

}  // namespace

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
}

}  // namespace vantrel::py
