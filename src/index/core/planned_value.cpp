/*
 * Picks a value's planned form from its cast kind, so filing can later dispatch on PlannedValue
 * alone.
 */
#include "index/core/planned_value.h"

#include "common/check.h"
#include "index/core/indexable.h"

namespace vantrel {

PlannedValue PlannedValue::of(const PyValue& value) {
  const CastValue& c = value.primitave();
  switch (c.kind()) {
    case CastValue::Kind::kInt:
      return of_int(c.as_int());
    case CastValue::Kind::kFloat:
      return of_float(c.as_float());
    case CastValue::Kind::kStr:
      return of_str(c.as_str());
    case CastValue::Kind::kBool:
      return of_bool(c.as_bool());
    case CastValue::Kind::kInd:
      return of_held(c.as_ind().owned_handle->id);
    case CastValue::Kind::kUnknown:
      return of_opaque(value);
    case CastValue::Kind::kIterable:
      break;
  }
  // Only an Iterable gets here, its case breaking out where the others return; callers must split
  // containers into elements first.
  panic("a container value reached a map whole");
}

}  // namespace vantrel
