#include "index/interfaces/keywords.h"

#include <algorithm>
#include <utility>

#include "binding/errors.h"
#include "index/interfaces/value.h"

namespace vantrel {

Conditions keyword_conditions(PyObject* kwargs) {
  Conditions out;
  if (kwargs == nullptr) return out;
  // Built in place, inline for the usual one or two keywords: a keyword
  // query is often a single lookup, whose every allocation from a cold heap
  // shows.
  out.reserve(static_cast<size_t>(PyDict_GET_SIZE(kwargs)));
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &len);
    if (name == nullptr) py::throw_error_already_set();
    AttrPath path(name, static_cast<size_t>(len));
    PyValue v = new_value(value);
    auto same = std::find_if(out.begin(), out.end(), [&](const QueryExpr& e) {
      return e.path == path;
    });
    if (same != out.end()) {
      same->values[0] = std::move(v);
    } else {
      out.push_back(
          QueryExpr::leaf(QueryExpr::Kind::kEq, std::move(path), std::move(v)));
    }
  }
  return out;
}

}  // namespace vantrel
