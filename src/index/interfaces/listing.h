// Query results as Python lists.
//
// REQUIRES: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_LISTING_H_
#define VANTREL_INDEX_INTERFACES_LISTING_H_

#include <Python.h>

#include "index/core/filtered_index.h"

namespace vantrel {

// A new list of the objects of `view`, in ascending id order; ids whose
// objects the index has let go of since the view was made are left out.
PyObject* collect_objects(const FilteredIndex& view);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_LISTING_H_
