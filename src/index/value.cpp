/*
 * Turns Python objects into shared native values, compares them, hands them back to Python,
 * reports their references to the cycle collector and prints them. PyValue::new_ picks a kind from
 * the object's type, extracts the payload, hashes it and puts object, hash and payload into one
 * record; the other PyValue methods read that record without changing it. Copies of a value share
 * the record, so equality of iterables and the traversal depend on record identity and on the
 * holder count. An empty handle may be compared, traversed and printed, but to_python needs a
 * value that has a record.
 */
#include "index/value.h"

#include "binding/errors.h"
#include "index/indexable.h"
#include "index/types.h"
#include "index/value_format.h"
#include "index/value_hash.h"

namespace vantrel {
namespace {

// The view points into the UTF-8 buffer that the str object itself caches, so it is valid only
// while `o` is alive. The length comes from Python rather than from a terminator, so text with
// embedded zero characters keeps its full length.
std::string_view utf8_of(PyObject* o) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) py::throw_error_already_set();
  return {s, static_cast<size_t>(n)};
}

// Calls the type's own truth slot when it has one and leaves the general protocol as fallback.
// Both report failure as a negative number with an error pending, which must be thrown before the
// result is reduced to a flag.
bool numpy_bool_truth(PyObject* o) {
  PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
  int truth = (nb != nullptr && nb->nb_bool != nullptr) ? nb->nb_bool(o)
                                                        : PyObject_IsTrue(o);
  if (truth < 0) py::throw_error_already_set();
  return truth != 0;
}

const char* iterable_name(IterableKind kind) {
  switch (kind) {
    case IterableKind::kList:
      return "List";
    case IterableKind::kDict:
      return "Dict";
    case IterableKind::kTuple:
      return "Tuple";
    case IterableKind::kSet:
      return "Set";
  }
  return "?";
}

void append_py(std::string* out, const void* obj) {
  out->append("Py(");
  append_address(out, obj);
  out->push_back(')');
}

}  // namespace

StoredIndexable StoredIndexable::from_py_ref(PyObject* obj) {
  std::shared_ptr<Indexable> record = shared_record(obj);
  // The handle is allocated empty before the reference is taken, so a failed allocation cannot
  // leak a reference to `obj`.
  auto handle = std::make_shared<py::PyHandle>();
  *handle = py::PyHandle(Py_NewRef(obj));
  return StoredIndexable{std::move(handle), std::move(record)};
}

void StoredIndexable::append_debug(std::string* out) const {
  out->append("StoredIndexable { python_handle: ");
  append_py(out, python_handle->get());
  out->append(", owned_handle: ");
  owned_handle->append_debug(out);
  out->append(" }");
}

// Each case but Unknown leaves one parenthesis open for the shared last line to close; Unknown has
// no payload and returns early. Iterable opens two and closes the inner one itself, as in
// Iterable(List(Py(0x10))).
void CastValue::append_debug(std::string* out) const {
  switch (kind()) {
    case Kind::kInt:
      out->append("Int(");
      append_int(out, as_int());
      break;
    case Kind::kFloat:
      out->append("Float(");
      append_float(out, as_float());
      break;
    case Kind::kStr:
      out->append("Str(");
      append_quoted_text(out, as_str());
      break;
    case Kind::kBool:
      out->append(as_bool() ? "Bool(true" : "Bool(false");
      break;
    case Kind::kIterable:
      out->append("Iterable(");
      out->append(iterable_name(as_iterable().kind));
      out->push_back('(');
      append_py(out, as_iterable().container);
      out->push_back(')');
      break;
    case Kind::kInd:
      out->append("Ind(");
      as_ind().append_debug(out);
      break;
    case Kind::kUnknown:
      out->append("Unknown");
      return;
  }
  out->push_back(')');
}

PyValue PyValue::new_(PyObject* o) {
  const ValueTypes& types = value_types();
  PyTypeObject* t = Py_TYPE(o);
  PyValue v;
  // Called once hash and payload are both known, so a conversion that throws leaves no half-made
  // record behind.
  auto make = [&](uint64_t hash, auto&& payload) {
    v.d_ = std::make_shared<const Data>(
        o, hash, CastValue(std::forward<decltype(payload)>(payload)));
  };
  // The test is pointer identity: True is not caught here although bool derives from int, and an
  // empty numpy slot is null and so cannot match `t`.
  if (types.int_types.contains(t)) {
    long long i = PyLong_AsLongLong(o);
    // -1 is both a legal result and the failure signal, so the pending error decides: the int -1
    // is stored, while 2**63 also yields -1 but with OverflowError set. An error left pending by
    // the caller would make a genuine -1 look like a failure.
    if (i == -1 && PyErr_Occurred()) py::throw_error_already_set();
    make(hash_int_value(i), static_cast<int64_t>(i));
  } else if (types.float_types.contains(t)) {
    double f = t == &PyFloat_Type ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (f == -1.0 && PyErr_Occurred()) py::throw_error_already_set();
    make(hash_float_value(f), f);
  } else if (types.str_types.contains(t)) {
    std::string_view text = utf8_of(o);
    make(hash_str_value(text), SmallStr(text));
  } else if (types.bool_types.contains(t)) {
    bool b = t == &PyBool_Type ? o == Py_True : numpy_bool_truth(o);
    make(hash_bool_value(b), b);
  } else if (PyType_IsSubtype(t, types.indexable_type)) {
    // The subtype test walks the MRO and cannot raise; it is also the test
    // that guarantees the record layout read by from_py_ref.
    make(hash_ind_value(reinterpret_cast<uintptr_t>(o)),
         StoredIndexable::from_py_ref(o));
  } else if (t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type ||
             t == &PySet_Type) {
    IterableKind kind = t == &PyList_Type    ? IterableKind::kList
                        : t == &PyTuple_Type ? IterableKind::kTuple
                        : t == &PyDict_Type  ? IterableKind::kDict
                                             : IterableKind::kSet;
    // The word comes from the address, not the contents, so changing the container leaves the hash
    // valid. For address 0x7f1234567890 the shift gives 0x7f123456789, and the cast keeps
    // 0x23456789.
    auto word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o) >> 4);
    make(hash_iterable_value(word), IterableRef{kind, o});
  } else {
    Py_hash_t h = PyObject_Hash(o);
    if (h == -1 && PyErr_Occurred()) py::throw_error_already_set();
    make(hash_unknown_value(h), CastValue::UnknownTag{});
  }
  return v;
}

bool PyValue::operator==(const PyValue& other) const {
  // Two empty handles are equal and an empty one differs from any value; without this test hash()
  // would dereference null.
  if (d_ == nullptr || other.d_ == nullptr) return d_ == other.d_;
  if (hash() != other.hash()) return false;
  using K = CastValue::Kind;
  const CastValue& a = primitave();
  const CastValue& b = other.primitave();
  auto int_bool = [](int64_t i, bool flag) { return flag ? i == 1 : i == 0; };
  switch (a.kind()) {
    case K::kInt:
      if (b.kind() == K::kInt) return a.as_int() == b.as_int();
      if (b.kind() == K::kFloat)
        return static_cast<double>(a.as_int()) == b.as_float();
      if (b.kind() == K::kBool) return int_bool(a.as_int(), b.as_bool());
      return false;
    case K::kFloat:
      // No shortcut for a shared record precedes the switch, because it would make a NaN equal to
      // its own copy.
      if (b.kind() == K::kFloat) return a.as_float() == b.as_float();
      if (b.kind() == K::kInt)
        return a.as_float() == static_cast<double>(b.as_int());
      return false;
    case K::kStr:
      return b.kind() == K::kStr && a.as_str() == b.as_str();
    case K::kBool:
      if (b.kind() == K::kBool) return a.as_bool() == b.as_bool();
      if (b.kind() == K::kInt) return int_bool(b.as_int(), a.as_bool());
      return false;
    case K::kIterable:
      return b.kind() == K::kIterable && d_ == other.d_;
    case K::kInd:
    case K::kUnknown:
      return b.kind() == a.kind() && obj() == other.obj();
  }
  return false;
}

// Returns the original object when it already has the exact built-in type, which preserves its
// identity, and otherwise builds a new one from the native payload. A value made from
// numpy.int64(5) thus gives a fresh int 5 on a read.
PyObject* PyValue::to_python() const {
  const CastValue& c = primitave();
  PyObject* o = obj();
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

int PyValue::traverse(visitproc visit, void* arg) const {
  // A record shared with another holder is that holder's to report.
  if (d_ == nullptr || d_.use_count() != 1) return 0;
  Py_VISIT(d_->obj);
  if (d_->primitave.kind() == CastValue::Kind::kInd) {
    // An Ind record refers to its object twice, through obj and through the handle, so both are
    // visited; leaving one out would look like an outside reference and keep a dead cycle alive.
    // The handle has its own holder count, as it can be shared separately from the record.
    const py::SharedPyHandle& h = d_->primitave.as_ind().python_handle;
    if (h.use_count() == 1) Py_VISIT(h->get());
  }
  return 0;
}

// An empty handle prints as PyValue { obj: None }, without payload or hash.
void PyValue::append_debug(std::string* out) const {
  out->append("PyValue { obj: ");
  if (d_ == nullptr || d_->obj == nullptr) {
    out->append("None");
  } else {
    out->append("Some(");
    append_py(out, d_->obj);
    out->push_back(')');
  }
  if (d_ != nullptr) {
    out->append(", primitave: ");
    d_->primitave.append_debug(out);
    out->append(", hash: ");
    append_uint(out, d_->hash);
  }
  out->append(" }");
}

std::string PyValue::debug_string() const {
  std::string out;
  append_debug(&out);
  return out;
}

}  // namespace vantrel
