// The Python class PyQueryExpr: immutable query expressions built by static
// methods (eq, ne, gt, ge, le, bt, lt, in_, and_, or_, not_, starts_with,
// ends_with, contains) and printed by __repr__. The operators &, | and ~
// build what and_, or_ and not_ build from the same operands; any other
// operand is left to Python (NotImplemented).
//
// REQUIRES for every function: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_QUERY_H_
#define VANTREL_INDEX_INTERFACES_QUERY_H_

#include <Python.h>

#include "index/core/query/query_ops.h"

namespace vantrel {

// Borrowed type object, created once; null with an error set on failure.
PyObject* query_expr_type_object();

bool is_query_expr(PyObject* obj);

// The expression of a PyQueryExpr. REQUIRES: is_query_expr(obj); valid while
// obj lives (instances never change).
const QueryExpr& query_expr_of(PyObject* obj);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_QUERY_H_
