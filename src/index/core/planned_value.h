// PlannedValue: a value as an add files it, digested by the prepare step.
//
// Filing reads of a number, a text or a flag only its native payload, and of
// an Indexable only its id. A plan that kept each value as a shared PyValue
// would take a reference to the value's record while preparing and drop it
// after filing: two atomic writes to a record made long before, which over a
// large batch is a cold cache line per value, paid on the interpreter's
// thread. The prepare step copies the payload into the plan instead (a text
// of up to 23 bytes inline), so a plan holds no reference to a scalar value.
// What does not fit in place (a longer text, an opaque value, which the exact
// table keeps as its key, compared by identity) is kept by the plan
// (PlanKeep) and only pointed to. A PlannedValue is therefore trivially
// destructible: letting go of a plan's many entries runs no code per entry
// and touches none of them again.
//
//   kind     payload
//   kInt     int64_t, as CastValue
//   kFloat   double, as CastValue
//   kStr     the UTF-8 text: copied in place, or kept by the plan
//   kBool    the flag
//   kHeld    the id of the Indexable held (the plan keeps the object alive)
//   kOpaque  the PyValue itself, kept by the plan
// A container is never a PlannedValue: it is filed as its elements.
//
// Invariants: a value's text or opaque value lives as long as the PlanKeep
// it was made with; a value never outlives that keep (entries never leave
// their plan).
//
// Thread safety: immutable once made; read from any thread. A PlanKeep is
// filled by the thread that builds its plan, then only read.
#ifndef VANTREL_INDEX_CORE_PLANNED_VALUE_H_
#define VANTREL_INDEX_CORE_PLANNED_VALUE_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "index/core/structures/ordered_bitmap.h"
#include "index/core/value.h"

namespace vantrel {

// What a plan's values keep outside themselves: texts too long to copy in
// place, and opaque values. Owned by the plan, next to its entries.
class PlanKeep {
 public:
  PlanKeep() = default;
  PlanKeep(PlanKeep&&) noexcept = default;
  PlanKeep& operator=(PlanKeep&&) noexcept = default;
  PlanKeep(const PlanKeep&) = delete;
  PlanKeep& operator=(const PlanKeep&) = delete;

  // A copy of `text` that lives as long as the keep.
  std::string_view keep_text(std::string_view text);
  // `value`, held as long as the keep.
  const PyValue* keep_opaque(PyValue value);

 private:
  // Each text and value has a block of its own, so that what was handed
  // out stays where it is while more is kept (and when the keep moves).
  std::vector<std::unique_ptr<char[]>> texts_;
  std::vector<std::unique_ptr<const PyValue>> opaques_;
};

class PlannedValue {
 public:
  // In declared order; kind() is the index of the alternative.
  enum class Kind : uint8_t { kInt = 0, kFloat, kStr, kBool, kHeld, kOpaque };

  static PlannedValue of_int(int64_t i) { return PlannedValue(i); }
  static PlannedValue of_float(double f) { return PlannedValue(f); }
  // A text of more than Text::kInline bytes is copied into `keep`.
  static PlannedValue of_str(std::string_view text, PlanKeep& keep) {
    return PlannedValue(Text::of(text, keep));
  }
  static PlannedValue of_bool(bool b) { return PlannedValue(b); }
  static PlannedValue of_held(uint32_t id) { return PlannedValue(Held{id}); }
  static PlannedValue of_opaque(PyValue value, PlanKeep& keep) {
    return PlannedValue(keep.keep_opaque(std::move(value)));
  }
  // The digest of `value`; what does not fit in place goes into `keep`.
  // REQUIRES: `value` is not an Iterable.
  static PlannedValue of(const PyValue& value, PlanKeep& keep);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kFloat;
  }

  // Each REQUIRES kind() to match.
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  std::string_view as_str() const { return std::get<Text>(v_).view(); }
  bool as_bool() const { return std::get<bool>(v_); }
  uint32_t held() const { return std::get<Held>(v_).id; }
  const PyValue& opaque() const { return *std::get<const PyValue*>(v_); }
  // REQUIRES: is_number().
  NumericKey numeric_key() const {
    return kind() == Kind::kInt ? encode_numeric_key(as_int())
                                : encode_numeric_key(as_float());
  }

 private:
  struct Held {
    uint32_t id;
  };
  // Up to kInline bytes in place; a longer text is kept by the plan, and
  // `bytes` holds its address and length instead (size kKept).
  struct Text {
    static constexpr size_t kInline = 23;
    static constexpr uint8_t kKept = 0xFF;
    char bytes[kInline];
    uint8_t size;

    static Text of(std::string_view text, PlanKeep& keep) {
      Text t;
      if (text.size() <= kInline) {
        t.size = static_cast<uint8_t>(text.size());
        if (!text.empty()) std::memcpy(t.bytes, text.data(), text.size());
        return t;
      }
      std::string_view kept = keep.keep_text(text);
      const char* data = kept.data();
      size_t size = kept.size();
      std::memcpy(t.bytes, &data, sizeof(data));
      std::memcpy(t.bytes + sizeof(data), &size, sizeof(size));
      t.size = kKept;
      return t;
    }
    std::string_view view() const {
      if (size != kKept) return {bytes, size};
      const char* data;
      size_t n;
      std::memcpy(&data, bytes, sizeof(data));
      std::memcpy(&n, bytes + sizeof(data), sizeof(n));
      return {data, n};
    }
  };
  static_assert(Text::kInline >= sizeof(const char*) + sizeof(size_t));

  template <class T>
  explicit PlannedValue(T payload) : v_(payload) {}

  std::variant<int64_t, double, Text, bool, Held, const PyValue*> v_;
};

static_assert(std::is_trivially_destructible_v<PlannedValue>);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_PLANNED_VALUE_H_
