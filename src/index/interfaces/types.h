// The type objects that classification compares values against.
//
// Classification (index/interfaces/value.h) decides a value's kind by comparing
// its exact type by identity with at most two types per kind: the built-in type
// and, when numpy can be imported, numpy's matching scalar type
// ("int64", "float64", "str_", "bool"). The numpy types are looked up once,
// by the first classification, never at module import. A numpy attribute
// that is missing or is not a type leaves its slot empty for the life of the
// process; errors raised on the way are cleared.
//
// Filling runs Python code (the numpy import), during which the interpreter
// may switch threads. A second thread that finds the cache being filled waits
// with the interpreter lock released. The filling thread itself, should the
// import classify a value re-entrantly, gets the built-in types only.
//
// Thread safety: value_types() may be called by any thread holding the
// interpreter lock; once filled, the cache never changes.
#ifndef VANTREL_INDEX_INTERFACES_TYPES_H_
#define VANTREL_INDEX_INTERFACES_TYPES_H_

#include <Python.h>

namespace vantrel {

// The built-in type first, then the numpy type or null.
struct TypePair {
  PyTypeObject* builtin = nullptr;
  PyTypeObject* numpy = nullptr;
  bool contains(PyTypeObject* t) const { return t == builtin || t == numpy; }
};

struct ValueTypes {
  TypePair int_types;                      // INT_TYPES
  TypePair float_types;                    // FLOAT_TYPES
  TypePair str_types;                      // STR_TYPES
  TypePair bool_types;                     // BOOL_TYPES
  PyTypeObject* indexable_type = nullptr;  // INDEXABLE_TYPE
};

// REQUIRES: interpreter lock held; no error pending. Never fails: a failure
// to create the Indexable type is an internal failure (it exists once the
// module is imported).
const ValueTypes& value_types();

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_TYPES_H_
