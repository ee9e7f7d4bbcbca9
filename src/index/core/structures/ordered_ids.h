// OrderedIds: the answer of an ordered listing read off a structure that
// keeps its values in order (NumericalBitmap, PositionalBitmap).
#ifndef VANTREL_INDEX_CORE_STRUCTURES_ORDERED_IDS_H_
#define VANTREL_INDEX_CORE_STRUCTURES_ORDERED_IDS_H_

#include <cstdint>
#include <vector>

namespace vantrel {

struct OrderedIds {
  // kOrdered: `ids` is the answer. kNotAllOfKind: some id asked about
  // holds no value of the structure's kind (or one it cannot order, such
  // as NaN). kTooCostly: reading the order would take more than the
  // caller's budget. The last two carry no ids: the caller orders another
  // way.
  enum class Status { kOrdered, kNotAllOfKind, kTooCostly };
  Status status;
  std::vector<uint32_t> ids;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_ORDERED_IDS_H_
