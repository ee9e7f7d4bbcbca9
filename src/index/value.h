// Attribute values: PyValue, CastValue, StoredIndexable.
//
// Every value the system stores, indexes or compares is a `PyValue`: the
// Python object it was made from (`obj`), its classified native form
// (`primitave`, a CastValue) and a 64-bit `hash` computed once
// (index/value_hash.h). `PyValue::new_` classifies a Python object by its
// exact type:
//
//   kind       made from                                payload
//   Int        int, numpy.int64                         int64_t
//   Float      float, numpy.float64                     double
//   Str        str, numpy.str_                          UTF-8 text (SmallStr)
//   Bool       bool, numpy.bool                         bool
//   Ind        instances of Indexable and subclasses    StoredIndexable
//   Iterable   exactly list, tuple, dict or set         kind + the container
//   Unknown    anything else (subclasses of the above   nothing; see obj()
//              included, frozenset, enum members, ...)
//
// Representation: one immutable heap record per value, shared through a
// std::shared_ptr. Copying a PyValue is one atomic increment; the record owns
// one strong reference to `obj` and, for Ind, the handles of its
// StoredIndexable. The last copy to go releases them; a release made by a
// thread without the interpreter lock is queued (py::release_ref) and applied
// the next time a thread takes the lock. So values may be copied, read and
// dropped on any thread.
//
// Equality (operator==): values with different hashes differ; otherwise
//   Int/Int same integer; Int/Float the integer as a double equals the double;
//   Int/Bool 1 with true or 0 with false; Float/Float IEEE equality (NaN equals
//   nothing, not even itself); Str/Str same bytes; Bool/Bool same flag;
//   Ind/Ind and Unknown/Unknown same Python object; Iterable/Iterable the same
//   value (copies of one PyValue, not two values of one container); any other
//   pair never. As every kind ends its hash with its own word, values of
//   different kinds are equal only if their hashes collide.
//
// Hash-map keys: hash a PyValue by its stored hash() only (AbslHashValue and
// PyValueHash below); never rehash the payload. NaN keys never match.
//
// Printed (debug) form, as query expressions print their operands:
//   PyValue { obj: Some(Py(0x7f...)), primitave: Int(5), hash: 893070493 }
//   Int(5) Float(1.5) Str("a\n") Bool(true) Iterable(List(Py(0x...)))
//   Ind(StoredIndexable { python_handle: Py(0x...), owned_handle: IndexAPI {
//   id: 3, attributes: Mutex { data: <store>, poisoned: false, .. } } })
//   Unknown
//
// Thread safety: a PyValue is immutable. new_, to_python and traverse need the
// interpreter lock; everything else runs on any thread.
//
// Invariants: obj() is non-null for every value made by new_; the Iterable
// container and the Ind python_handle refer to obj().
#ifndef VANTREL_INDEX_VALUE_H_
#define VANTREL_INDEX_VALUE_H_

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "binding/gil.h"
#include "index/small_str.h"

namespace vantrel {

class Indexable;

// The form in which a value refers to an indexed object.
struct StoredIndexable {
  // A strong reference to the Indexable Python object.
  py::SharedPyHandle python_handle;
  // A copy of the object's native record: it shares the object's back-link
  // list and attribute store, carries its id and does not own the id.
  std::shared_ptr<Indexable> owned_handle;

  // REQUIRES: interpreter lock held; `obj` is an instance of Indexable or of
  // a subclass (its record is read directly).
  static StoredIndexable from_py_ref(PyObject* obj);

  void append_debug(std::string* out) const;
};

enum class IterableKind : uint8_t {
  kList = 0,
  kDict = 1,
  kTuple = 2,
  kSet = 3
};

struct IterableRef {
  IterableKind kind;
  // Borrowed: the container is the value's obj(), which the value owns.
  PyObject* container;
};

class CastValue {
 public:
  // In declared order; kind() is the index of the alternative.
  enum class Kind : uint8_t {
    kInt = 0,
    kFloat,
    kStr,
    kBool,
    kIterable,
    kInd,
    kUnknown,
  };
  struct UnknownTag {};

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>,
                           CastValue>) explicit CastValue(T&& payload)
      : v_(std::forward<T>(payload)) {}
  CastValue(CastValue&&) noexcept = default;
  CastValue& operator=(CastValue&&) noexcept = default;
  CastValue(const CastValue&) = delete;
  CastValue& operator=(const CastValue&) = delete;

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // Each REQUIRES kind() to match.
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  std::string_view as_str() const { return std::get<SmallStr>(v_).view(); }
  bool as_bool() const { return std::get<bool>(v_); }
  const IterableRef& as_iterable() const { return std::get<IterableRef>(v_); }
  const StoredIndexable& as_ind() const {
    return std::get<StoredIndexable>(v_);
  }

  void append_debug(std::string* out) const;

 private:
  std::variant<int64_t, double, SmallStr, bool, IterableRef, StoredIndexable,
               UnknownTag>
      v_;
};

class PyValue {
 public:
  // An empty handle that holds no value; only a placeholder to assign to.
  PyValue() = default;

  // Classifies `o` (see the table above). REQUIRES: interpreter lock held and
  // no error pending. Throws py::PyErrAlreadySet, with nothing changed, when
  // the value cannot be made: OverflowError for an int outside signed 64
  // bits, UnicodeEncodeError for a str with lone surrogates, TypeError for an
  // Unknown object that is unhashable (bytearray, dict or list subclass
  // instances), and whatever a numpy float conversion or bool truth test
  // raises.
  static PyValue new_(PyObject* o);

  bool empty() const { return d_ == nullptr; }

  // Borrowed; lives as long as any copy of this value. Never null for a
  // value made by new_.
  PyObject* obj() const { return d_->obj; }
  const CastValue& primitave() const { return d_->primitave; }
  uint64_t hash() const { return d_->hash; }

  // Value equality as in the header comment.
  bool operator==(const PyValue& other) const;

  // The Python object an attribute read returns (new reference): Int, Float,
  // Str and Bool as built-in int, float, str and bool (numpy scalars come
  // back as built-ins), everything else as obj itself. REQUIRES: interpreter
  // lock held.
  PyObject* to_python() const;

  // Visits the Python references that this value holds on behalf of its one
  // holder. A reference shared with another holder (an index, a query) is not
  // visited, which the cycle collector treats as an outside reference.
  // REQUIRES: interpreter lock held, and no other thread can copy this value
  // meanwhile (the caller holds the lock of the store that holds it).
  int traverse(visitproc visit, void* arg) const;

  void append_debug(std::string* out) const;
  std::string debug_string() const;

  template <typename H>
  friend H AbslHashValue(H h, const PyValue& v) {
    return H::combine(std::move(h), v.hash());
  }

 private:
  struct Data {
    // Takes a new reference to `o`. REQUIRES: interpreter lock held.
    Data(PyObject* o, uint64_t h, CastValue&& c)
        : obj(Py_NewRef(o)), hash(h), primitave(std::move(c)) {}
    ~Data() { py::release_ref(obj); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    PyObject* obj;  // one strong reference
    uint64_t hash;
    CastValue primitave;
  };

  std::shared_ptr<const Data> d_;
};

// For std:: hash containers: the stored hash, nothing else.
struct PyValueHash {
  size_t operator()(const PyValue& v) const { return v.hash(); }
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_VALUE_H_
