// Query results as Python objects: lists, counts, membership, and the
// ordered listing behind collect(order_by=, descending=, limit=).
//
// Ordered listing answers exactly as
//   sorted(view.collect(), key=lambda o: getattr(o, order_by),
//          reverse=descending)[:limit]
// does, exceptions included. Two ways get there:
//   * when every object of the view holds a plain number (int or float, not
//     NaN) in the attribute, the index's ordered run of that attribute
//     gives the order, read without the interpreter lock and only as far as
//     the limit needs (NumericalBitmap::ordered_ids). Numbers compare there
//     exactly as Python compares int and float (equal values tie, -0.0 with
//     0.0, 1 with 1.0; ints past 2**53 keep their order), ties keep
//     ascending id order, the order collect() lists;
//   * when every object holds a str, the index's strings give the order
//     the same way (PositionalBitmap::ordered_ids): byte order of UTF-8 is
//     Python's order of str;
//   * otherwise (bools, NaN, missing attributes, mixed kinds, a small view
//     scattered over a large run, strings the index cannot tell apart by
//     their first bytes alone), the values are read with the
//     interpreter lock and sorted by Python's own sorted(), on the values in
//     collect() order: the same comparisons, so the same order and the same
//     exceptions.
//
// REQUIRES for every function: interpreter lock held, no native lock held.
#ifndef VANTREL_INDEX_INTERFACES_LISTING_H_
#define VANTREL_INDEX_INTERFACES_LISTING_H_

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "index/core/filtered_index.h"

namespace vantrel {

// A new list of the objects of `view`, in ascending id order, at most
// `limit` of them; ids whose objects the index has let go of since the view
// was made are left out. A long listing lets go of the interpreter lock
// between its rounds and, taking it back, applies the releases queued
// meanwhile (finalisers run): the caller keeps no borrowed reference across
// the call.
PyObject* collect_objects(const FilteredIndex& view, size_t limit = SIZE_MAX);

// The same objects in a new tuple, for callers that run Python code while
// they read them (attribute reads, the prepare step of an add): a list can
// be reached through the collector and emptied meanwhile, a tuple cannot.
PyObject* collect_objects_fixed(const FilteredIndex& view);

// The keyword arguments of collect(); `order_by` is borrowed from the call.
struct CollectOptions {
  PyObject* order_by = nullptr;  // a str, or null for collect() order
  bool descending = false;
  size_t limit = SIZE_MAX;

  bool plain() const { return order_by == nullptr && limit == SIZE_MAX; }
};

// Parses collect(*, order_by=None, descending=False, limit=None) called as
// `name` ("Index.collect"). Throws py::PyErrAlreadySet: TypeError for a
// positional argument, an unknown keyword, an order_by that is not a str,
// a descending that is not a bool and a limit that is not an int;
// ValueError for a negative limit and for descending without order_by.
CollectOptions parse_collect_options(const char* name, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames);

// collect() of `view` with `options` (see the header comment).
PyObject* collect_with(const FilteredIndex& view,
                       const CollectOptions& options);

// len(view): the number of objects collect() would list, counted on the
// ids alone.
Py_ssize_t count_objects(const FilteredIndex& view);

// `obj in view`: true iff collect() would list `obj`; false for anything
// that is not an Indexable.
bool view_contains(const FilteredIndex& view, PyObject* obj);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_LISTING_H_
