/*
 * Pairs class names with the functions that return their type objects; building the table calls
 * none of them, so no type object is created here.
 */
#include "registry.h"

#include <array>

#include "index/interfaces/filtered_index.h"
#include "index/interfaces/index.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/query.h"

namespace vantrel {

std::span<const ClassEntry> registered_classes() {
  // Static, because the returned span only points into this array.
  static const std::array<ClassEntry, 4> kClasses = {{
      {"Index", &index_type_object},
      {"Indexable", &indexable_type_object},
      {"FilteredIndex", &filtered_index_type_object},
      {"PyQueryExpr", &query_expr_type_object},
  }};
  return kClasses;
}

}  // namespace vantrel
