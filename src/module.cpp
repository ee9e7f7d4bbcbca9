// The module entry: creates `Vantrel` once per process and registers its
// public names in their fixed order.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/module_builder.h"
#include "binding/ref.h"
#include "registry.h"

// Set by the build from the project's version (CMakeLists.txt).
#ifndef VANTREL_VERSION
#define VANTREL_VERSION "0+unknown"
#endif

namespace vantrel {
namespace {

// -1 means that no interpreter has claimed the module yet; init_module replaces it with the id of
// the first one to import it.
std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // the once-only cell; holds one reference

// The method table is left null because register_names adds the function and the classes itself,
// which keeps their order in one place.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "Vantrel",
    "Vantrel: in-memory attribute indexes over live Python objects, written "
    "in C++ as a native extension module.\n"
    "\n"
    "Objects derived from Indexable are added to an Index, which answers\n"
    "queries by attribute value: keyword equalities (Index.reduced,\n"
    "Index.get_by_attribute) and PyQueryExpr expressions (comparisons,\n"
    "ranges, membership, string matching, and/or/not, dotted paths into\n"
    "nested objects). Assignments to an object's attributes reach every\n"
    "index that holds it.\n"
    "\n"
    ">>> from Vantrel import Index, Indexable, PyQueryExpr as Q\n"
    ">>> idx = Index()\n"
    ">>> for name, age in [(\"ada\", 36), (\"alan\", 41)]:\n"
    "...     idx.add_object(Indexable(name=name, age=age))\n"
    ">>> [p.name for p in idx.reduced_query(Q.gt(\"age\", 40)).collect()]\n"
    "['alan']\n",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// PyNumber_Index accepts ints and objects with __index__ and refuses floats, so 2.0 is an error
// rather than being truncated. `param` names the argument that the error concerns.
size_t convert_pointer_width(PyObject* obj, const char* param) {
  py::Ref index = py::Ref::steal(PyNumber_Index(obj));
  if (!index) py::convert_error(param);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The largest 64-bit value, 2**64 - 1, has the same bits as the failure result, so only a
  // pending error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    py::convert_error(param);
  }
  // Matters where size_t is narrower than unsigned long long: with a 32-bit size_t, 2**32 passes
  // the conversion above and the cast below would turn it into 0.
  if constexpr (sizeof(size_t) < sizeof(unsigned long long)) {
    if (v > SIZE_MAX) {
      py::raise(PyExc_OverflowError, "int too big to convert");
    }
  }
  return static_cast<size_t>(v);
}

PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"a", "b"};
    static const py::Signature kSig{"sum_as_string", kParams, 2, 2, false};
    PyObject* argv[2];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    // `a` is converted before `b`, so when both are unusable the error is about `a`.
    size_t a = convert_pointer_width(argv[0], "a");
    size_t b = convert_pointer_width(argv[1], "b");
    // Wraps modulo the pointer width, like the unsigned addition it is.
    size_t sum = a + b;
    // With a 64-bit size_t, 18446744073709551615 and 2 give "1".
    return PyUnicode_FromFormat("%zu", sum);
  });
}

// The cast hides the real signature, so the flags must keep matching it: CPython relies on them to
// pass an argument array, a count and keyword names. The function object keeps a pointer to this
// definition, which therefore has to outlive it.
PyMethodDef g_sum_as_string_def = {
    "sum_as_string", reinterpret_cast<PyCFunction>(sum_as_string),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string.\n"
    "\n"
    "a and b are non-negative integers (or objects with __index__) that fit\n"
    "in a pointer-sized unsigned integer; the sum wraps around at that\n"
    "width, like the unsigned addition it is.\n"
    "\n"
    ">>> sum_as_string(2, 3)\n"
    "'5'\n"};

void register_names(PyObject* module) {
  py::Ref name = py::Ref::steal(py::check_new(PyModule_GetNameObject(module)));
  // The module's name is passed on so that the function reports it as its __module__.
  py::Ref fn = py::Ref::steal(py::check_new(
      PyCFunction_NewEx(&g_sum_as_string_def, module, name.get())));
  py::add_to_module(module, "sum_as_string", fn.get());
  for (const ClassEntry& entry : registered_classes()) {
    PyObject* type = entry.type_object();  // borrowed, created once
    if (type == nullptr) py::throw_error_already_set();
    py::add_to_module(module, entry.name, type);
  }
  // Reachable for `except`, but not part of the public name list.
  PyObject* panic_type = py::panic_exception_type();
  if (panic_type == nullptr) py::throw_error_already_set();
  py::check_status(PyModule_AddObjectRef(module, "PanicException", panic_type));
  // Not in `__all__` either: metadata, not an exported name.
  py::check_status(
      PyModule_AddStringConstant(module, "__version__", VANTREL_VERSION));
}

PyObject* init_module() {
  int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return nullptr;
  int64_t expected = -1;
  // On the first import the exchange replaces -1 and succeeds. Later it fails and loads the stored
  // id into `expected`: with 0 stored, interpreter 0 passes the second test, while interpreter 1
  // gets the ImportError.
  if (!g_interpreter_id.compare_exchange_strong(expected, current) &&
      expected != current) {
    PyErr_SetString(PyExc_ImportError,
                    "Vantrel does not support sub-interpreters: it was already "
                    "imported by another interpreter of this process");
    return nullptr;
  }
  // A repeated import by the same interpreter gets the existing module with a new reference, and
  // nothing is registered twice.
  if (g_module != nullptr) return Py_NewRef(g_module);
  return py::guard_entry<PyObject*>(nullptr, [] {
    py::Ref module = py::Ref::steal(
        py::check_new(PyModule_Create2(&g_module_def, PYTHON_API_VERSION)));
    py::install_engine_hooks();
    register_names(module.get());
    // Set only after every name is registered, so a failure above leaves the cell null and a later
    // import builds the module afresh. The cell takes its own reference; the one held by `module`
    // goes to the caller.
    g_module = Py_NewRef(module.get());
    return module.release();
  });
}

}  // namespace
}  // namespace vantrel

// The import system finds this function by its symbol, PyInit_ followed by the module name, so the
// two must change together.
PyMODINIT_FUNC PyInit_Vantrel(void) { return vantrel::init_module(); }
