// Keyword queries: `get_by_attribute(color="red", year=2020)` and friends,
// where every keyword is an equality and all of them must hold.
//
// REQUIRES: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_KEYWORDS_H_
#define VANTREL_INDEX_INTERFACES_KEYWORDS_H_

#include <Python.h>

#include <vector>

#include "index/core/query/query_ops.h"

namespace vantrel {

// One Eq per keyword of `kwargs` (may be null), each value classified; a
// repeated keyword keeps its last value. Throws py::PyErrAlreadySet, before
// any query runs, when a value cannot be made.
Conditions keyword_conditions(PyObject* kwargs);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_KEYWORDS_H_
