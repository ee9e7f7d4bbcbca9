#include "registry.h"

#include <array>

#include "index/indexable.h"

namespace vantrel {

// Classes join this table in their fixed places as they are built:
// Index, Indexable, FilteredIndex, PyQueryExpr.
std::span<const ClassEntry> registered_classes() {
  static const std::array<ClassEntry, 1> kClasses = {{
      {"Indexable", &indexable_type_object},
  }};
  return kClasses;
}

}  // namespace vantrel
