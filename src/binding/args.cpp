/*
 * Binds the arguments of a Python call to the parameter slots of a Signature and words the
 * TypeErrors for calls that do not fit. Both parsers take the same path: clear the outputs, reject
 * surplus positionals, copy the positionals, match keywords by name, then check the required
 * slots. A null slot means "not given" throughout, which is how duplicates and missing arguments
 * are found. The conversion helpers serve the later step, when a bound argument turns out to have
 * the wrong type.
 */
#include "binding/args.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "binding/errors.h"
#include "binding/ref.h"

namespace vantrel::py {
namespace {

// The range wording is used when some parameters are optional: with 1 required of 3 and 4 given,
// it reads "takes from 1 to 3 positional arguments but 4 were given".
[[noreturn]] void too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* was = given == 1 ? "was" : "were";
  if (sig.n_required != sig.n_params) {
    raise(PyExc_TypeError,
          "%s() takes from %zu to %zu positional arguments but %zd %s given",
          sig.name, sig.n_required, sig.n_params, given, was);
  }
  raise(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given",
        sig.name, sig.n_params, given, was);
}

// Scans all required slots again, so one error names every missing parameter and not just the
// first.
[[noreturn]] void missing_required(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.n_required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.params[i]);
  }
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      // Two names join as 'a' and 'b'; three or more also get commas: 'a', 'b', and 'c'.
      if (missing.size() > 2) list += ",";
      list += i + 1 == missing.size() ? " and " : " ";
    }
    list += "'";
    list += missing[i];
    list += "'";
  }
  raise(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
        sig.name, missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
}

// Places one keyword argument; returns false when it is not a parameter.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value,
                   PyObject** out) {
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  // The conversion fails for a string with no UTF-8 form, such as a lone surrogate; the
  // interpreter's error is then already pending.
  if (k == nullptr) throw_error_already_set();
  std::string_view name(k, static_cast<size_t>(len));
  for (size_t i = 0; i < sig.n_params; ++i) {
    if (name == sig.params[i]) {
      // The slot may have been filled by a positional argument, as in f(1, a=2) where `a` comes
      // first.
      if (out[i] != nullptr) {
        raise(PyExc_TypeError, "%s() got multiple values for argument '%s'",
              sig.name, sig.params[i]);
      }
      out[i] = value;
      return true;
    }
  }
  return false;
}

// Collecting needs both the flag in the signature and a place to put the dict; if either is
// absent, the keyword is an error.
void handle_extra(const Signature& sig, PyObject* key, PyObject* value,
                  PyObject** extra) {
  if (!sig.var_kwargs || extra == nullptr) {
    raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
          sig.name, key);
  }
  // The dict is made on the first extra keyword, so a null *extra afterwards means there were
  // none.
  if (*extra == nullptr) *extra = check_new(PyDict_New());
  check_status(PyDict_SetItem(*extra, key, value));
}

}  // namespace

// Keyword values follow the positionals in `args`, in the order of `kwnames`. The slots borrow
// their references, but a dict left in *kwargs belongs to the caller.
void parse_fastcall(const Signature& sig, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                    PyObject** kwargs) {
  // Masks off the flag bit that the vectorcall protocol may set in the count.
  nargs = PyVectorcall_NARGS(nargs);
  for (size_t i = 0; i < sig.n_params; ++i) out[i] = nullptr;
  if (kwargs != nullptr) *kwargs = nullptr;
  // Must come before the copy, since `out` has room for n_params entries only.
  if (static_cast<size_t>(nargs) > sig.n_params)
    too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  try {
    if (kwnames != nullptr) {
      Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t j = 0; j < nk; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        // With 2 positionals, the value of keyword 0 is args[2].
        PyObject* value = args[nargs + j];
        if (!place_keyword(sig, key, value, out)) {
          handle_extra(sig, key, value, kwargs);
        }
      }
    }
    for (size_t i = 0; i < sig.n_required; ++i) {
      if (out[i] == nullptr) missing_required(sig, out);
    }
  } catch (...) {
    // Drops a partly filled dict, so the caller has nothing to release after a failure.
    if (kwargs != nullptr) Py_CLEAR(*kwargs);
    throw;
  }
}

// Either container may be null, which counts as empty.
void parse_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs,
                      PyObject** out, PyObject** extra_kwargs) {
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  for (size_t i = 0; i < sig.n_params; ++i) out[i] = nullptr;
  if (extra_kwargs != nullptr) *extra_kwargs = nullptr;
  if (static_cast<size_t>(nargs) > sig.n_params)
    too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  try {
    if (kwargs != nullptr) {
      Py_ssize_t pos = 0;
      PyObject* key;
      PyObject* value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // A dict can hold keys of any type, so this is checked before the key is read as text.
        if (!PyUnicode_Check(key)) {
          raise(PyExc_TypeError, "%s() keywords must be strings", sig.name);
        }
        if (!place_keyword(sig, key, value, out)) {
          handle_extra(sig, key, value, extra_kwargs);
        }
      }
    }
    for (size_t i = 0; i < sig.n_required; ++i) {
      if (out[i] == nullptr) missing_required(sig, out);
    }
  } catch (...) {
    if (extra_kwargs != nullptr) Py_CLEAR(*extra_kwargs);
    throw;
  }
}

void convert_error(const char* param) {
  // Subclasses of TypeError match too, and are replaced by a plain TypeError.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error_already_set();
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  // The fetched value need not be an exception instance yet; normalizing makes it one, so that it
  // can serve as a cause.
  PyErr_NormalizeException(&type, &value, &trace);
  Ref original = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  Ref text = Ref::steal(PyObject_Str(original.get()));
  if (!text) throw_error_already_set();
  Ref message =
      Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
  if (!message) throw_error_already_set();
  Ref error = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!error) throw_error_already_set();
  // PyException_SetCause takes over the reference, hence release(); PyErr_SetObject below takes
  // its own.
  PyException_SetCause(error.get(), original.release());
  PyErr_SetObject(PyExc_TypeError, error.get());
  throw_error_already_set();
}

// Sets the plain message first and lets convert_error add the prefix, so the plain error becomes
// the cause.
void cannot_convert(const char* param, PyObject* obj, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
               type_name(obj).c_str(), expected);
  convert_error(param);
}

// Keeps what follows the last dot: "pkg.mod.Item" gives "Item", and "int" stays as it is.
std::string type_name(PyObject* obj) {
  const char* full = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(full, '.');
  return dot != nullptr ? std::string(dot + 1) : std::string(full);
}

}  // namespace vantrel::py

namespace vantrel::py {

// Reports failure by a null return with the error set, as tp_new requires, and throws nothing.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  const char* full = type->tp_name;
  const char* dot = std::strrchr(full, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s",
               dot != nullptr ? dot + 1 : full);
  return nullptr;
}

}  // namespace vantrel::py
