// The classes of the module, in registration order. Each class's own file
// provides the function that creates its type object once per process.
#ifndef VANTREL_REGISTRY_H_
#define VANTREL_REGISTRY_H_

#include <Python.h>

#include <span>

namespace vantrel {

struct ClassEntry {
  const char* name;
  // Borrowed reference to the type object (created on first call and cached),
  // or null with a Python error set. REQUIRES: interpreter lock held.
  PyObject* (*type_object)();
};

std::span<const ClassEntry> registered_classes();

}  // namespace vantrel

#endif  // VANTREL_REGISTRY_H_
