// The Python class Index: builds and queries one index.
//
// A container of its members: len() and count() count them, iteration and
// collect() list them (collect orders and limits as listing.h says), `in`
// tells a member by identity. Pickling and copying treat an index as the
// list of its members, set as state after the new index exists (so pickle's
// memo answers members that refer back to it) and added to it again.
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
