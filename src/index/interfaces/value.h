// Values from Python objects, and back.
//
// The engine's values (index/core/value.h) hold their Python object
// opaquely; this is the side that knows what the object is: it classifies a
// Python object into a PyValue by its exact type, hands a stored value back
// to Python, and reports the references a value holds to the cycle
// collector.
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_VALUE_H_
#define VANTREL_INDEX_INTERFACES_VALUE_H_

#include <Python.h>

#include <optional>

#include "index/core/planned_value.h"
#include "index/core/value.h"

namespace vantrel {

// Classifies `o` (see the table in index/core/value.h). REQUIRES: no error
// pending. Throws py::PyErrAlreadySet, with nothing changed, when the value
// cannot be made: OverflowError for an int outside signed 64 bits,
// UnicodeEncodeError for a str with lone surrogates, TypeError for an Unknown
// object that is unhashable (bytearray, dict or list subclass instances), and
// whatever a numpy float conversion or bool truth test raises. Hashing an
// Unknown object runs its class's __hash__, which may be any Python code.
PyValue new_value(PyObject* o);

// The digest new_value(o) would file, when it classifies `o` as an Int,
// Float, Str or Bool, made without making the value; nullopt for any other
// class; a long text is copied into `keep`. Throws as new_value. REQUIRES:
// as new_value, and the caller keeps `o` referenced (a numpy conversion may
// run Python code).
std::optional<PlannedValue> planned_scalar(PyObject* o, PlanKeep& keep);

// The Python object of a value (borrowed; lives as long as the value).
inline PyObject* py_object(const PyValue& v) {
  return static_cast<PyObject*>(v.obj());
}

// The Python object an attribute read returns (new reference): Int, Float,
// Str and Bool as built-in int, float, str and bool (numpy scalars come back
// as built-ins), everything else as the object itself.
PyObject* to_python(const PyValue& v);

// Visits the strong references that the record of `v` owns: its object
// and, for an Indexable, the object's handle.
//
// The cycle collector must see each reference at most once, so every record
// has exactly one reporter: the Python object whose store or query leaf
// made it (new_value makes a fresh record each time, and no record is ever
// copied into another store or leaf). Its other copies (an index's maps, a
// plan, a value being replaced) never report it. An index's copies exist
// only while the index also holds the store's object: either the index
// reports that object, so the reporter is reachable whenever the index is,
// or it does not, and the object counts as referenced from outside. An
// index reports only the references its slots own
// (IndexAPI::try_for_each_item), never a value's.
// REQUIRES: the caller is that reporter and holds what keeps `v` in place
// (the store's mutex; a query leaf never changes).
int traverse_value(const PyValue& v, visitproc visit, void* arg);

// The Indexable form of `obj` as values and stored items hold it.
// REQUIRES: `obj` is an instance of Indexable or of a subclass.
StoredIndexable stored_indexable(PyObject* obj);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_VALUE_H_
