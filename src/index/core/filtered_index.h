// The native side of a filtered view: an index's attribute maps and stored
// objects, shared with the index, and the ids that passed the view's
// filters. The view never holds the IndexAPI itself: its object ids, parent
// relation and parent are out of reach, and a view keeps working after its
// index is gone. The ids never change; later changes to the index show
// through the shared maps and items but never add ids to the view.
//
// Thread safety: immutable after construction; the shared maps and items are
// reached under their own locks.
#ifndef VANTREL_INDEX_CORE_FILTERED_INDEX_H_
#define VANTREL_INDEX_CORE_FILTERED_INDEX_H_

#include <Python.h>

#include <memory>

#include "index/core/index.h"
#include "index/core/query/query_ops.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

struct FilteredIndex {
  std::shared_ptr<LockedMaps> attribute_maps;
  std::shared_ptr<ItemTable> items;
  Bitmap ids;

  // A narrower view: the conjunction of `conditions` over this view's ids.
  // Runs without the interpreter lock.
  FilteredIndex reduced(const std::vector<QueryExpr>& conditions) const;

  // A narrower view: `expr` over this view's ids, intersected with them again
  // so that nothing outside the view appears (negations included).
  FilteredIndex reduced_query(const QueryExpr& expr) const;
};

// A new list of the objects of `ids`, in ascending id order. An id without an
// object in `items` is an internal failure. REQUIRES: interpreter lock held.
PyObject* collect_objects(ItemTable& items, const Bitmap& ids);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_FILTERED_INDEX_H_
