// Adding names to the module: each added object is set as a module attribute
// and its name appended to `__all__` (created on first use), so `__all__`
// lists the names in registration order.
//
// REQUIRES: interpreter lock held. Throws PyErrAlreadySet on failure.
#ifndef VANTREL_BINDING_MODULE_BUILDER_H_
#define VANTREL_BINDING_MODULE_BUILDER_H_

#include <Python.h>

namespace vantrel::py {

// Steals nothing; `obj` is borrowed.
void add_to_module(PyObject* module, const char* name, PyObject* obj);

}  // namespace vantrel::py

#endif  // VANTREL_BINDING_MODULE_BUILDER_H_
