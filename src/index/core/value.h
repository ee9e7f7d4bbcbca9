// Attribute values: PyValue, CastValue, StoredIndexable.
//
// Every value the system stores, indexes or compares is a `PyValue`: the
// Python object it was made from (`obj`, held opaquely: the engine never
// looks inside it), its classified native form (`primitave`, a CastValue)
// and a 64-bit `hash` computed once (index/core/value_hash.h). Values are
// made from Python objects by the interpreter side (index/interfaces/value.h),
// which classifies an object by its exact type:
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
// StoredIndexable. The last copy to go releases them through the host's
// release hook (common/host_ref.h), which defers the release when the thread
// does not hold the interpreter lock. So values may be copied, read and
// dropped on any thread, and nothing here calls into Python.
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
// Thread safety: a PyValue is immutable; everything here runs on any thread.
//
// Invariants: obj() is non-null for every value made from a Python object;
// the Iterable container and the Ind python_handle refer to obj(). Values
// made natively (tests, native benchmarks) may carry no object.
#ifndef VANTREL_INDEX_CORE_VALUE_H_
#define VANTREL_INDEX_CORE_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/host_ref.h"
#include "index/core/small_str.h"

namespace vantrel {

class Indexable;

// The form in which a value refers to an indexed object.
struct StoredIndexable {
  // A strong reference to the Indexable Python object.
  SharedHostRef python_handle;
  // A copy of the object's native record: it shares the object's back-link
  // list and attribute store, carries its id and does not own the id.
  std::shared_ptr<Indexable> owned_handle;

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
  void* container;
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
    requires(!std::is_same_v<std::remove_cvref_t<T>, CastValue>)
  explicit CastValue(T&& payload) : v_(std::forward<T>(payload)) {}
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

  // A value of `obj` (one strong reference, taken over) with its hash and
  // classified form. The interpreter side makes values this way.
  static PyValue make(HostRef obj, uint64_t hash, CastValue primitave);

  // Values without a host object, hashed as the interpreter side hashes the
  // same values: for native tests and benchmarks, which install no release
  // hook (of_unknown's "object" is a bare address).
  static PyValue of_int(int64_t i);
  static PyValue of_float(double f);
  static PyValue of_str(std::string_view text);
  static PyValue of_bool(bool b);
  // An opaque value compared by the identity `address`.
  static PyValue of_unknown(uintptr_t address);

  bool empty() const { return d_ == nullptr; }
  // Asks for the value's record to be brought into the cache: a loop over
  // many values made elsewhere calls it a few values ahead.
  void prefetch() const {
    if (const Data* d = d_.get()) {
      __builtin_prefetch(d);
      __builtin_prefetch(&d->primitave);
    }
  }

  // Borrowed; lives as long as any copy of this value. Never null for a
  // value made from a Python object.
  void* obj() const { return d_->obj.get(); }
  const CastValue& primitave() const { return d_->primitave; }
  uint64_t hash() const { return d_->hash; }

  // Value equality as in the header comment.
  bool operator==(const PyValue& other) const;

  void append_debug(std::string* out) const;
  std::string debug_string() const;

  template <typename H>
  friend H AbslHashValue(H h, const PyValue& v) {
    return H::combine(std::move(h), v.hash());
  }

 private:
  struct Data {
    Data(HostRef o, uint64_t h, CastValue&& c)
        : obj(std::move(o)), hash(h), primitave(std::move(c)) {}
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    HostRef obj;  // one strong reference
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

#endif  // VANTREL_INDEX_CORE_VALUE_H_
