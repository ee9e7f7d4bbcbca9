#include "registry.h"

namespace vantrel {

// Classes join this table in their fixed places as they are built:
// Index, Indexable, FilteredIndex, PyQueryExpr.
std::span<const ClassEntry> registered_classes() { return {}; }

}  // namespace vantrel
