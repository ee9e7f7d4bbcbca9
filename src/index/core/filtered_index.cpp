#include "index/core/filtered_index.h"

#include <utility>

namespace vantrel {

FilteredIndex FilteredIndex::narrow(std::shared_ptr<IndexTables> tables,
                                    const Bitmap& universe,
                                    const QueryExpr& expr,
                                    std::shared_ptr<const void> source,
                                    Stamp made) {
  Bitmap result;
  {
    auto maps = tables->attribute_maps.read();
    result = evaluate_query(EvalTables{*maps, tables->filed}, universe, expr);
  }
  // Leaves may find filed objects outside the universe (nested objects,
  // objects being added); only the universe's members are answers.
  result &= universe;
  return FilteredIndex{std::move(tables), std::move(result), std::move(source),
                       made};
}

FilteredIndex FilteredIndex::narrow(std::shared_ptr<IndexTables> tables,
                                    const Bitmap& universe,
                                    const Conditions& conditions,
                                    std::shared_ptr<const void> source,
                                    Stamp made) {
  Bitmap result;
  {
    auto maps = tables->attribute_maps.read();
    result = evaluate_and_queries_vec(EvalTables{*maps, tables->filed},
                                      universe, conditions);
  }
  return FilteredIndex{std::move(tables), std::move(result), std::move(source),
                       made};
}

Bitmap FilteredIndex::held_ids() const {
  Bitmap held = ids;
  held &= *tables->filed.read();
  // Read after the filed set: an id refilled there was let go of first,
  // and counted before.
  if (tables->unfilings.load(std::memory_order_acquire) == made.unfilings) {
    return held;
  }
  std::vector<uint32_t> other;
  {
    auto items = tables->items.read();
    for (uint32_t id : held) {
      const StoredItem* item = items->find(id);
      if (item == nullptr || !lists(*item)) other.push_back(id);
    }
  }
  for (uint32_t id : other) held.remove(id);
  return held;
}

uint64_t FilteredIndex::held_count() const {
  // A broken index fails every read of its views, this one included.
  if (tables->items.is_poisoned()) fail_poisoned();
  uint64_t n = ids.and_cardinality(*tables->filed.read());
  if (tables->unfilings.load(std::memory_order_acquire) == made.unfilings) {
    return n;
  }
  return held_ids().cardinality();
}

bool FilteredIndex::holds(uint32_t id, const void* object) const {
  if (tables->items.is_poisoned()) fail_poisoned();
  if (!ids.contains(id)) return false;
  // The slot, not the id alone: an id outlives its object and may be
  // handed to another.
  // Read under the table's lock: a slot may move or go once it is free.
  auto items = tables->items.read();
  const StoredItem* item = items->find(id);
  return item != nullptr && item->object() == object && lists(*item);
}

NumericalBitmap::Ordered FilteredIndex::ordered_by_number(uint32_t attribute_id,
                                                          bool descending,
                                                          size_t limit,
                                                          size_t budget) const {
  Bitmap held = held_ids();
  auto maps = tables->attribute_maps.read();
  QueryMap* map = find_map(*maps, attribute_id);
  if (map == nullptr) {
    if (held.isEmpty()) return {NumericalBitmap::Ordered::Status::kOrdered, {}};
    return {NumericalBitmap::Ordered::Status::kNotAllOfKind, {}};
  }
  return map->numeric.read()->ordered_ids(held, descending, limit, budget);
}

OrderedIds FilteredIndex::ordered_by_string(uint32_t attribute_id,
                                            bool descending, size_t limit,
                                            size_t budget) const {
  Bitmap held = held_ids();
  auto maps = tables->attribute_maps.read();
  QueryMap* map = find_map(*maps, attribute_id);
  if (map == nullptr) {
    if (held.isEmpty()) return {OrderedIds::Status::kOrdered, {}};
    return {OrderedIds::Status::kNotAllOfKind, {}};
  }
  return map->positional.read()->ordered_ids(held, descending, limit, budget);
}

// The narrower view is stamped before this one's ids are checked, so that
// an id refilled after the check is filed after its stamp too.
FilteredIndex FilteredIndex::reduced(const Conditions& conditions) const {
  Stamp now = stamp_of(*tables);
  return narrow(tables, held_ids(), conditions, source, now);
}

FilteredIndex FilteredIndex::reduced_query(const QueryExpr& expr) const {
  Stamp now = stamp_of(*tables);
  return narrow(tables, held_ids(), expr, source, now);
}

}  // namespace vantrel
