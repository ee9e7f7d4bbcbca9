#include "index/interfaces/keywords.h"

#include <algorithm>
#include <utility>

#include "binding/errors.h"
#include "index/interfaces/value.h"

namespace vantrel {

std::vector<QueryExpr> keyword_conditions(PyObject* kwargs) {
  std::vector<std::pair<AttrPath, PyValue>> pairs;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t len = 0;
      const char* name = PyUnicode_AsUTF8AndSize(key, &len);
      if (name == nullptr) py::throw_error_already_set();
      AttrPath path(name, static_cast<size_t>(len));
      PyValue v = new_value(value);
      auto same = std::find_if(pairs.begin(), pairs.end(),
                               [&](const auto& p) { return p.first == path; });
      if (same != pairs.end()) {
        same->second = std::move(v);
      } else {
        pairs.emplace_back(std::move(path), std::move(v));
      }
    }
  }
  return equality_conditions(std::move(pairs));
}

}  // namespace vantrel
