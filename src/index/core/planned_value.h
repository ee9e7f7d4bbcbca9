// PlannedValue: a value as an add files it, digested by the prepare step.
//
// Filing reads of a number, a text or a flag only its native payload, and of
// an Indexable only its id. A plan that kept each value as a shared PyValue
// would take a reference to the value's record while preparing and drop it
// after filing: two atomic writes to a record made long before, which over a
// large batch is a cold cache line per value, paid on the interpreter's
// thread. The prepare step copies the payload into the plan instead (a text
// of up to 23 bytes inline, index/core/small_str.h), so a plan holds no
// reference to a scalar value and dropping it touches nothing but itself.
// Only an opaque value stays a PyValue: the exact table keeps it as its key,
// compared by identity.
//
//   kind     payload
//   kInt     int64_t, as CastValue
//   kFloat   double, as CastValue
//   kStr     the UTF-8 text, copied
//   kBool    the flag
//   kHeld    the id of the Indexable held (the plan keeps the object alive)
//   kOpaque  the PyValue itself
// A container is never a PlannedValue: it is filed as its elements.
//
// Thread safety: immutable once made; read from any thread.
#ifndef VANTREL_INDEX_CORE_PLANNED_VALUE_H_
#define VANTREL_INDEX_CORE_PLANNED_VALUE_H_

#include <cstdint>
#include <string_view>
#include <variant>

#include "index/core/small_str.h"
#include "index/core/structures/ordered_bitmap.h"
#include "index/core/value.h"

namespace vantrel {

class PlannedValue {
 public:
  // In declared order; kind() is the index of the alternative.
  enum class Kind : uint8_t { kInt = 0, kFloat, kStr, kBool, kHeld, kOpaque };

  static PlannedValue of_int(int64_t i) { return PlannedValue(i); }
  static PlannedValue of_float(double f) { return PlannedValue(f); }
  static PlannedValue of_str(std::string_view text) {
    return PlannedValue(SmallStr(text));
  }
  static PlannedValue of_bool(bool b) { return PlannedValue(b); }
  static PlannedValue of_held(uint32_t id) { return PlannedValue(Held{id}); }
  static PlannedValue of_opaque(PyValue value) {
    return PlannedValue(std::move(value));
  }
  // The digest of `value`. REQUIRES: `value` is not an Iterable.
  static PlannedValue of(const PyValue& value);

  PlannedValue(PlannedValue&&) noexcept = default;
  PlannedValue& operator=(PlannedValue&&) noexcept = default;
  PlannedValue(const PlannedValue&) = delete;
  PlannedValue& operator=(const PlannedValue&) = delete;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kFloat;
  }

  // Each REQUIRES kind() to match.
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  std::string_view as_str() const { return std::get<SmallStr>(v_).view(); }
  bool as_bool() const { return std::get<bool>(v_); }
  uint32_t held() const { return std::get<Held>(v_).id; }
  const PyValue& opaque() const { return std::get<PyValue>(v_); }
  // REQUIRES: is_number().
  NumericKey numeric_key() const {
    return kind() == Kind::kInt ? encode_numeric_key(as_int())
                                : encode_numeric_key(as_float());
  }

 private:
  struct Held {
    uint32_t id;
  };
  template <class T>
  explicit PlannedValue(T&& payload) : v_(std::forward<T>(payload)) {}

  std::variant<int64_t, double, SmallStr, bool, Held, PyValue> v_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_PLANNED_VALUE_H_
