// Argument parsing for functions and methods called from Python.
//
// Two calling conventions are served: the fast call with keywords
// (METH_FASTCALL | METH_KEYWORDS: an array, a count and a tuple of keyword
// names) and the tuple + dict call (METH_VARARGS | METH_KEYWORDS). Both
// produce the same TypeError wording:
//   "NAME() got an unexpected keyword argument 'k'"
//   "NAME() got multiple values for argument 'k'"
//   "NAME() takes N positional arguments but M were given"
//   "NAME() takes from A to B positional arguments but M were given"
//   "NAME() missing 2 required positional arguments: 'a' and 'b'"
// where NAME is "function" or "Class.method".
//
// Conversions of single arguments: `convert_error` re-raises a TypeError
// raised by a conversion with "argument 'NAME': " in front of its message;
// `cannot_convert` raises the standard
//   "'T' object cannot be converted to 'U'".
//
// REQUIRES: interpreter lock held. All outputs are borrowed references valid
// for the duration of the call.
#ifndef VANTREL_BINDING_ARGS_H_
#define VANTREL_BINDING_ARGS_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

namespace vantrel::py {

struct Signature {
  const char* name;           // "sum_as_string", "Index.add_object"
  const char* const* params;  // positional-or-keyword parameter names
  size_t n_params;
  size_t n_required;  // the first n_required are required
  bool var_kwargs;    // collects unknown keywords (**kwargs)
};

// Fills out[0..n_params) with borrowed arguments (null when absent).
// With var_kwargs, *kwargs receives a new dict of the extra keywords, or null
// when there are none. Throws PyErrAlreadySet on error.
void parse_fastcall(const Signature& sig, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                    PyObject** kwargs = nullptr);

void parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs,
                      PyObject** out, PyObject** extra_kwargs = nullptr);

// REQUIRES: an error is pending. A pending TypeError gets the argument prefix
// (the original becomes __cause__); other errors pass unchanged. Throws.
[[noreturn]] void convert_error(const char* param);

// Raises "argument 'param': 'T' object cannot be converted to 'U'".
[[noreturn]] void cannot_convert(const char* param, PyObject* obj,
                                 const char* expected);

// The short name of an object's type ("int", "Indexable", ...).
std::string type_name(PyObject* obj);

// tp_new of classes that Python code cannot construct: raises
// TypeError("No constructor defined for NAME").
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace vantrel::py

#endif  // VANTREL_BINDING_ARGS_H_
