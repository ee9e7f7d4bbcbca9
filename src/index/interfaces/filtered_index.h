// The Python class FilteredIndex: a narrowed view of an index, made only by
// the narrowing methods of Index and FilteredIndex.
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_FILTERED_INDEX_H_
#define VANTREL_INDEX_INTERFACES_FILTERED_INDEX_H_

#include <Python.h>

#include "index/core/filtered_index.h"

namespace vantrel {

// Borrowed type object, created once; null with an error set on failure.
PyObject* filtered_index_type_object();

// A new FilteredIndex object holding `view`. Throws py::PyErrAlreadySet.
PyObject* new_filtered_index(FilteredIndex view);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_FILTERED_INDEX_H_
