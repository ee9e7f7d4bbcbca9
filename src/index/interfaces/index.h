// The Python class Index: builds and queries one index.
//
// A container of its members: len() and count() count them, iteration and
// collect() list them (collect orders and limits as listing.h says), `in`
// tells a member by identity. Pickling and copying treat an index as the
// list of its members, set as state after the new index exists (so pickle's
// memo answers members that refer back to it) and added to it again.
//
// union_with(other) adds other's members to this index through the add path
// (add_members.h), as listed beforehand: each object is filed exactly as an
// add files it. Only one index's locks are held at any time: other's while
// its members are listed, this one's while they are added.
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_INDEX_H_
#define VANTREL_INDEX_INTERFACES_INDEX_H_

#include <Python.h>

#include <memory>

#include "index/core/index.h"

namespace vantrel {

// Borrowed type object, created once (with the engine's placeholders); null
// with an error set on failure.
PyObject* index_type_object();

// A new Index object over `inner`, which no other Index object wraps (for
// methods that build an index natively, such as FilteredIndex.rebase()).
// Throws py::PyErrAlreadySet.
PyObject* new_index(std::shared_ptr<IndexAPI> inner);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_INDEX_H_
