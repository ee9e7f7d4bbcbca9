#include "index/interfaces/value.h"

#include "binding/errors.h"
#include "index/core/value_hash.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/types.h"

namespace vantrel {
namespace {

std::string_view utf8_of(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) py::throw_error_already_set();
  return {s, static_cast<size_t>(n)};
}

bool numpy_bool_truth(PyObject* o) {
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  int truth = (nb != nullptr && nb->nb_bool != nullptr) ? nb->nb_bool(o)
                                                        : PyObject_IsTrue(o);
  if (truth < 0) py::throw_error_already_set();
  return truth != 0;
}

// The payloads of the scalar classes, for an object of a type of the class.
int64_t int_payload(PyObject* o) {
  long long i = PyLong_AsLongLong(o);
  if (i == -1 && PyErr_Occurred()) py::throw_error_already_set();
  return static_cast<int64_t>(i);
}

double float_payload(PyObject* o) {
  double f =
      Py_IS_TYPE(o, &PyFloat_Type) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (f == -1.0 && PyErr_Occurred()) py::throw_error_already_set();
  return f;
}

bool bool_payload(PyObject* o) {
  return Py_IS_TYPE(o, &PyBool_Type) ? o == Py_True : numpy_bool_truth(o);
}

}  // namespace

StoredIndexable stored_indexable(PyObject* obj) {
  return StoredIndexable{std::make_shared<const HostRef>(Py_NewRef(obj)),
                         shared_record(obj)};
}

PyValue new_value(PyObject* o) {
  // Referenced before anything runs Python code (the first call imports
  // numpy, __hash__ is the user's): callers pass items borrowed from
  // containers that such code may empty.
  HostRef held(Py_NewRef(o));
  const ValueTypes& types = value_types();
  PyTypeObject* t = Py_TYPE(o);
  auto make = [&](uint64_t hash, auto&& payload) {
    return PyValue::make(std::move(held), hash,
                         CastValue(std::forward<decltype(payload)>(payload)));
  };
  if (types.int_types.contains(t)) {
    int64_t i = int_payload(o);
    return make(hash_int_value(i), i);
  }
  if (types.float_types.contains(t)) {
    double f = float_payload(o);
    return make(hash_float_value(f), f);
  }
  if (types.str_types.contains(t)) {
    std::string_view text = utf8_of(o);
    return make(hash_str_value(text), SmallStr(text));
  }
  if (types.bool_types.contains(t)) {
    bool b = bool_payload(o);
    return make(hash_bool_value(b), b);
  }
  if (PyType_IsSubtype(t, types.indexable_type)) {
    // The subtype test walks the MRO and cannot raise; it is also the test
    // that guarantees the record layout read by stored_indexable.
    return make(hash_ind_value(reinterpret_cast<uintptr_t>(o)),
                stored_indexable(o));
  }
  if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type ||
      t == &PySet_Type) {
    IterableKind kind = t == &PyList_Type    ? IterableKind::kList
                        : t == &PyTuple_Type ? IterableKind::kTuple
                        : t == &PyDict_Type  ? IterableKind::kDict
                                             : IterableKind::kSet;
    auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o) >> 4);
    return make(hash_iterable_value(word), IterableRef{kind, o});
  }
  Py_hash_t h = PyObject_Hash(o);
  if (h == -1 && PyErr_Occurred()) py::throw_error_already_set();
  return make(hash_unknown_value(h), CastValue::UnknownTag{});
}

std::optional<PlannedValue> planned_scalar(PyObject* o, PlanKeep& keep) {
  // Tested in new_value's order.
  const ValueTypes& types = value_types();
  PyTypeObject* t = Py_TYPE(o);
  if (types.int_types.contains(t)) return PlannedValue::of_int(int_payload(o));
  if (types.float_types.contains(t)) {
    return PlannedValue::of_float(float_payload(o));
  }
  if (types.str_types.contains(t))
    return PlannedValue::of_str(utf8_of(o), keep);
  if (types.bool_types.contains(t)) {
    return PlannedValue::of_bool(bool_payload(o));
  }
  return std::nullopt;
}

PyObject* to_python(const PyValue& v) {
  const CastValue& c = v.primitave();
  PyObject* o = py_object(v);
  switch (c.kind()) {
    case CastValue::Kind::kInt:
      if (Py_IS_TYPE(o, &PyLong_Type)) return Py_NewRef(o);
      return py::check_new(PyLong_FromLongLong(c.as_int()));
    case CastValue::Kind::kFloat:
      if (Py_IS_TYPE(o, &PyFloat_Type)) return Py_NewRef(o);
      return py::check_new(PyFloat_FromDouble(c.as_float()));
    case CastValue::Kind::kStr: {
      if (Py_IS_TYPE(o, &PyUnicode_Type)) return Py_NewRef(o);
      std::string_view s = c.as_str();
      return py::check_new(PyUnicode_FromStringAndSize(
          s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case CastValue::Kind::kBool:
      return Py_NewRef(c.as_bool() ? Py_True : Py_False);
    default:
      return Py_NewRef(o);
  }
}

int traverse_value(const PyValue& v, visitproc visit, void* arg) {
  Py_VISIT(py_object(v));
  // The handle is the record's own; an index that files the object with a
  // copy of it sees it shared and leaves it to the record.
  if (v.primitave().kind() == CastValue::Kind::kInd) {
    Py_VISIT(
        static_cast<PyObject*>(v.primitave().as_ind().python_handle->get()));
  }
  return 0;
}

}  // namespace vantrel
