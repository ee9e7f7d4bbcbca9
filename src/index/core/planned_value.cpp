/*
 * Digests a PyValue for filing: scalars and held ids are copied out, while longer texts and opaque
 * values go to the plan's keep.
 */
#include "index/core/planned_value.h"

#include "common/check.h"
#include "index/core/indexable.h"

namespace vantrel {

std::string_view PlanKeep::keep_text(std::string_view text) {
  auto block = std::make_unique<char[]>(text.size());
  // Text::of sends only texts over 23 bytes here, so the source is never null; no terminator is
  // added, so readers need the view's length.
  std::memcpy(block.get(), text.data(), text.size());
  texts_.push_back(std::move(block));
  return {texts_.back().get(), text.size()};
}

const PyValue* PlanKeep::keep_opaque(PyValue value) {
  opaques_.push_back(std::make_unique<const PyValue>(std::move(value)));
  return opaques_.back().get();
}

PlannedValue PlannedValue::of(const PyValue& value, PlanKeep& keep) {
  const CastValue& c = value.primitave();
  switch (c.kind()) {
    case CastValue::Kind::kInt:
      return of_int(c.as_int());
    case CastValue::Kind::kFloat:
      return of_float(c.as_float());
    case CastValue::Kind::kStr:
      return of_str(c.as_str(), keep);
    case CastValue::Kind::kBool:
      return of_bool(c.as_bool());
    case CastValue::Kind::kInd:
      return of_held(c.as_ind().owned_handle->id);
    case CastValue::Kind::kUnknown:
      return of_opaque(value, keep);
    // Leaves the switch for the panic; without a default label, compilers can warn about an
    // unhandled new Kind.
    case CastValue::Kind::kIterable:
      break;
  }
  panic("a container value reached a map whole");
}

}  // namespace vantrel
