// FilteredIndex: a set of an index's members that passed a query, over the
// tables it shares with the index.
//
// A view keeps the index that made it alive (`source`, held opaquely): the
// index is what assignments reach, through the objects' back-links, so the
// tables the view narrows over stay current for as long as the view lives,
// whoever else lets go of the index. (The host's view objects also hold the
// host's index object, for the cycle collector: interfaces/filtered_index.h.)
// Its ids never change; later changes to the index show through the shared
// tables but never add ids to the view, and an object the index has let go
// of (removed, and reached by no member) is no longer listed or answered.
//
// Every query of an index and of a view goes through narrow() below: one
// evaluation path and one lock policy. narrow() takes the tables' locks for
// reading and never calls Python; callers release the interpreter lock
// around it.
//
// Thread safety: immutable after construction; the shared tables are
// reached under their own locks.
#ifndef VANTREL_INDEX_CORE_FILTERED_INDEX_H_
#define VANTREL_INDEX_CORE_FILTERED_INDEX_H_

#include <memory>
#include <vector>

#include "index/core/index_tables.h"
#include "index/core/query/query_ops.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/ordered_bitmap.h"

namespace vantrel {

struct FilteredIndex {
  std::shared_ptr<IndexTables> tables;
  Bitmap ids;
  std::shared_ptr<const void> source;

  // The view of the ids of `universe` (members of the index `source`, which
  // owns `tables`) that satisfy `expr`, or all of `conditions`.
  static FilteredIndex narrow(std::shared_ptr<IndexTables> tables,
                              const Bitmap& universe, const QueryExpr& expr,
                              std::shared_ptr<const void> source);
  static FilteredIndex narrow(std::shared_ptr<IndexTables> tables,
                              const Bitmap& universe,
                              const std::vector<QueryExpr>& conditions,
                              std::shared_ptr<const void> source);

  // A narrower view of this one, over those of its ids the index still
  // files (an object removed from the index since is no answer).
  FilteredIndex reduced(const std::vector<QueryExpr>& conditions) const;
  FilteredIndex reduced_query(const QueryExpr& expr) const;

  // The view's ids that the index still files.
  Bitmap held_ids() const;
  // How many they are, without building them.
  uint64_t held_count() const;
  // Whether `object` (an object's host pointer, `id` its id) is one of the
  // objects the view lists.
  bool holds(uint32_t id, const void* object) const;

  // The held ids ordered by their number in attribute `attribute_id`, at
  // most `limit` of them (NumericalBitmap::ordered_ids, which gives the
  // order, the statuses and `budget`). kNotAllOfKind when the index has no
  // such attribute and the view holds any id.
  NumericalBitmap::Ordered ordered_by_number(uint32_t attribute_id,
                                             bool descending, size_t limit,
                                             size_t budget) const;
  // The same by the attribute's strings (PositionalBitmap::ordered_ids).
  OrderedIds ordered_by_string(uint32_t attribute_id, bool descending,
                               size_t limit, size_t budget) const;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_FILTERED_INDEX_H_
