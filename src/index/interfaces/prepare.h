// The prepare step of adding objects: everything an add needs from Python.
//
// prepare_add walks, with the interpreter lock held and no lock of the
// index held, the objects an add reaches and turns them into an AddPlan
// (index/core/add_plan.h) that the engine files without Python. The walk is
// iterative: deep chains of objects and deeply nested lists cost heap, not
// native stack. Each object is copied once (under its store's lock, released
// before any Python code runs); each distinct container object is walked
// once per value; each distinct element is planned once per value.
// Objects the index already files are not walked (what they hold is filed
// too).
//
// Classifying an element may run Python code (a user __hash__, numpy
// conversions); that code may use this very index, which is free: no native
// lock is held. A value that cannot be classified raises here, and the add
// then changes nothing.
//
// REQUIRES: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_PREPARE_H_
#define VANTREL_INDEX_INTERFACES_PREPARE_H_

#include <Python.h>

#include "index/core/add_plan.h"
#include "index/core/index.h"

namespace vantrel {

// The plan for adding `obj` (an Indexable) as a member of `index`. Throws
// py::PyErrAlreadySet when a reached value cannot be classified.
AddPlan prepare_add(PyObject* obj, const IndexAPI& index);

// The plan for adding `objs[0 .. n-1]` (Indexables) as members of `index`,
// each reached object planned once. Throws as prepare_add.
AddPlan prepare_add_many(PyObject* const* objs, size_t n,
                         const IndexAPI& index);

// The plan for `index` of assigning `value` (classified) to attribute
// `attribute_id` of `obj`: the value's entries and the objects it reaches
// that the index does not file. Throws as prepare_add.
UpdatePlan prepare_update(PyObject* obj, uint32_t attribute_id,
                          const PyValue& value, const IndexAPI& index);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_PREPARE_H_
