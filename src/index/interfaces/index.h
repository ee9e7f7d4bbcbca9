// The Python class Index: builds and queries one index.
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_INDEX_H_
#define VANTREL_INDEX_INTERFACES_INDEX_H_

#include <Python.h>

namespace vantrel {

// Borrowed type object, created once (with the engine's placeholders); null
// with an error set on failure.
PyObject* index_type_object();

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_INDEX_H_
