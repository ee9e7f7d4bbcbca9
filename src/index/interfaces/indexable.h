// The Python class Indexable: objects whose attributes live in a native
// attribute store (the record, index/core/indexable.h), so that indexes can
// read and file them without the interpreter.
//
// Subclassable; no instance dictionary of its own (a Python subclass gets
// one, but attribute writes never use it). Every attribute write goes to the
// store; a read looks in the store first and falls back to the generic
// lookup (class attributes, methods, a subclass's dictionary). Deletion is
// refused. Instances of the base class itself are recycled through a free
// list of 512. The class takes part in cyclic garbage collection: traversal
// visits the Python objects that stored values hold for this object alone,
// and never blocks (a store locked by another thread is skipped, which the
// collector treats as reachable).
//
// Pickling and copying: an object is its class and its stored attributes
// (__getstate__, a dict of them as reads return them). __reduce__ makes the
// new object with its class's __new__ and restores the attributes with
// __setstate__ afterwards, so objects that reach themselves round-trip
// through pickle's and deepcopy's memo. A new object is in no index.
//
// Attribute write: the value is classified before any lock is taken, so a
// value that cannot be made leaves the object and its indexes as they were;
// then the store and every index that files the object
// (attribute_write.h).
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_INDEXABLE_H_
#define VANTREL_INDEX_INTERFACES_INDEXABLE_H_

#include <Python.h>

#include <memory>

#include "index/core/indexable.h"

namespace vantrel {

// Python instance layout.
struct PyIndexable {
  PyObject_HEAD Indexable record;
};

// The Python type object (borrowed), created on first call; null with a
// Python error set if creating it failed.
PyObject* indexable_type_object();

// True for instances of Indexable and its subclasses. REQUIRES: the type
// exists (the module is imported).
bool is_indexable(PyObject* obj);

// The record embedded in `obj`. REQUIRES: is_indexable(obj); the reference is
// valid while `obj` lives.
inline Indexable& record_of(PyObject* obj) {
  return reinterpret_cast<PyIndexable*>(obj)->record;
}

// A shared copy of the record of `obj` (does not own the id), as values keep
// it next to their strong reference to the object. REQUIRES: is_indexable.
std::shared_ptr<Indexable> shared_record(PyObject* obj);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_INDEXABLE_H_
