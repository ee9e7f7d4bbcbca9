// The Python class FilteredIndex: a narrowed view of an index, made only by
// the narrowing methods of Index and FilteredIndex.
//
// A view holds the Python Index it was narrowed from (a view of a view, the
// same Index), and reports that reference alone to the cycle collector: the
// tables it shares with the index hold objects the index reports. So while
// a view is reachable its index is, and with it everything the view can
// list.
//
// A container of the objects it lists, as Index is (len, count, iteration,
// `in`, collect with order and limit: listing.h). Views are not pickled:
// their ids mean something only over their index's tables, so pickling or
// deep-copying one raises TypeError; copy.copy returns the view itself,
// whose ids never change.
//
// rebase() makes a new, independent Index of the objects the view lists,
// added through the add path (add_members.h) from their current values.
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_FILTERED_INDEX_H_
#define VANTREL_INDEX_INTERFACES_FILTERED_INDEX_H_

#include <Python.h>

#include "index/core/filtered_index.h"

namespace vantrel {

// Borrowed type object, created once; null with an error set on failure.
PyObject* filtered_index_type_object();

// A new FilteredIndex object holding `view`, narrowed from the Index
// object `index` (a new reference to it is taken). Throws
// py::PyErrAlreadySet.
PyObject* new_filtered_index(FilteredIndex view, PyObject* index);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_FILTERED_INDEX_H_
