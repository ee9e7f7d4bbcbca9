#include "index/interfaces/types.h"

#include <atomic>

#include "binding/gil.h"
#include "common/check.h"
#include "index/interfaces/indexable.h"

namespace vantrel {
namespace {

enum : int { kEmpty = 0, kFilling = 1, kReady = 2 };

std::atomic<int> g_state{kEmpty};
// Written once by the filling thread before g_state becomes kReady.
ValueTypes g_types;
// The built-in half, for a classification made by the filling thread itself
// while the numpy import runs.
ValueTypes g_builtin_only;
std::atomic<unsigned long> g_filler{0};

// A new reference kept for the life of the process, or null.
PyTypeObject* numpy_type(PyObject* numpy, const char* name) {
  if (numpy == nullptr) return nullptr;
  PyObject* attr = PyObject_GetAttrString(numpy, name);
  if (attr == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyType_Check(attr)) {
    Py_DECREF(attr);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(attr);
}

ValueTypes builtin_types() {
  ValueTypes t;
  t.int_types.builtin = &PyLong_Type;
  t.float_types.builtin = &PyFloat_Type;
  t.str_types.builtin = &PyUnicode_Type;
  t.bool_types.builtin = &PyBool_Type;
  PyObject* indexable = indexable_type_object();
  VANTREL_CHECK(indexable != nullptr,
                "the Indexable type could not be created");
  t.indexable_type = reinterpret_cast<PyTypeObject*>(indexable);
  return t;
}

const ValueTypes& fill_or_wait() {
  int expected = kEmpty;
  if (g_state.compare_exchange_strong(expected, kFilling,
                                      std::memory_order_acq_rel)) {
    g_builtin_only = builtin_types();
    g_filler.store(PyThread_get_thread_ident(), std::memory_order_release);
    ValueTypes t = g_builtin_only;
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) PyErr_Clear();
    t.int_types.numpy = numpy_type(numpy, "int64");
    t.float_types.numpy = numpy_type(numpy, "float64");
    t.str_types.numpy = numpy_type(numpy, "str_");
    t.bool_types.numpy = numpy_type(numpy, "bool");
    Py_XDECREF(numpy);
    g_types = t;
    g_state.store(kReady, std::memory_order_release);
    g_state.notify_all();
    return g_types;
  }
  if (expected == kFilling &&
      g_filler.load(std::memory_order_acquire) == PyThread_get_thread_ident()) {
    return g_builtin_only;
  }
  {
    // The filler runs Python code and needs the interpreter lock to finish.
    py::GilRelease release;
    int s;
    while ((s = g_state.load(std::memory_order_acquire)) != kReady) {
      g_state.wait(s, std::memory_order_acquire);
    }
  }
  return g_types;
}

}  // namespace

const ValueTypes& value_types() {
  if (g_state.load(std::memory_order_acquire) == kReady) return g_types;
  return fill_or_wait();
}

}  // namespace vantrel
