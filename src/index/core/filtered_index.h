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
// of (removed, and reached by no member) is no longer listed or answered:
// neither is an object filed under one of its ids after the view was made
// (ids are reused; the same object added again counts as such too).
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
  // When the view was made: the index's filing serial and how many objects
  // it had let go of (index_tables.h).
  struct Stamp {
    uint32_t filing_serial = 0;
    uint64_t unfilings = 0;
  };

  std::shared_ptr<IndexTables> tables;
  Bitmap ids;
  std::shared_ptr<const void> source;
  Stamp made;

  // The stamp of `tables` now. Made with the universe of a view still
  // locked (or checked against its slots), so that no id of it can have
  // been refilled in between.
  static Stamp stamp_of(const IndexTables& tables) {
    return {tables.filing_serial.load(std::memory_order_relaxed),
            tables.unfilings.load(std::memory_order_acquire)};
  }

  // Whether the view lists the object in `item`, the slot of one of its
  // ids: not when it was filed after the view was made, which means the
  // view's object was let go of and its id given to another.
  bool lists(const StoredItem& item) const {
    return !serial_after(item.filed_at, made.filing_serial);
  }

  // The view of the ids of `universe` (members of the index `source`, which
  // owns `tables`, when `made` was taken) that satisfy `expr`, or all of
  // `conditions`.
  static FilteredIndex narrow(std::shared_ptr<IndexTables> tables,
                              const Bitmap& universe, const QueryExpr& expr,
                              std::shared_ptr<const void> source, Stamp made);
  static FilteredIndex narrow(std::shared_ptr<IndexTables> tables,
                              const Bitmap& universe,
                              const Conditions& conditions,
                              std::shared_ptr<const void> source, Stamp made);

  // A narrower view of this one, over those of its ids the index still
  // files (an object removed from the index since is no answer).
  FilteredIndex reduced(const Conditions& conditions) const;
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
