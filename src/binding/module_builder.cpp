/*
 * Works directly on the module's dict, which holds both the `__all__` list and the added objects.
 */
#include "binding/module_builder.h"

#include "binding/errors.h"
#include "binding/ref.h"

namespace vantrel::py {

void add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* dict = PyModule_GetDict(module);              // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    Ref fresh = Ref::steal(check_new(PyList_New(0)));
    check_status(PyDict_SetItemString(dict, "__all__", fresh.get()));
    // Stays valid after `fresh` is destroyed, because the dict now holds its own reference to the
    // list.
    all = fresh.get();
  }
  Ref key = Ref::steal(check_new(PyUnicode_FromString(name)));
  check_status(PyList_Append(all, key.get()));
  check_status(PyDict_SetItem(dict, key.get(), obj));
}

}  // namespace vantrel::py
