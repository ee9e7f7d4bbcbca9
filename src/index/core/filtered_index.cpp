#include "index/core/filtered_index.h"

#include <utility>

namespace vantrel {

FilteredIndex FilteredIndex::narrow(std::shared_ptr<IndexTables> tables,
                                    const Bitmap& universe,
                                    const QueryExpr& expr,
                                    std::shared_ptr<const void> source) {
  Bitmap result;
  {
    auto maps = tables->attribute_maps.read();
    result = evaluate_query(EvalTables{*maps, tables->filed}, universe, expr);
  }
  // Leaves may find filed objects outside the universe (nested objects,
  // objects being added); only the universe's members are answers.
  result &= universe;
  return FilteredIndex{std::move(tables), std::move(result), std::move(source)};
}

FilteredIndex FilteredIndex::narrow(std::shared_ptr<IndexTables> tables,
                                    const Bitmap& universe,
                                    const std::vector<QueryExpr>& conditions,
                                    std::shared_ptr<const void> source) {
  Bitmap result;
  {
    auto maps = tables->attribute_maps.read();
    result = evaluate_and_queries_vec(EvalTables{*maps, tables->filed},
                                      universe, conditions);
  }
  return FilteredIndex{std::move(tables), std::move(result), std::move(source)};
}

Bitmap FilteredIndex::held_ids() const {
  Bitmap held = ids;
  held &= *tables->filed.read();
  return held;
}

uint64_t FilteredIndex::held_count() const {
  // A broken index fails every read of its views, this one included.
  if (tables->items.is_poisoned()) fail_poisoned();
  return ids.and_cardinality(*tables->filed.read());
}

bool FilteredIndex::holds(uint32_t id, const void* object) const {
  if (tables->items.is_poisoned()) fail_poisoned();
  if (!ids.contains(id)) return false;
  // The slot, not the id alone: an id outlives its object and may be
  // handed to another.
  const StoredItem* item = tables->items.read()->find(id);
  return item != nullptr && item->object == object;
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

FilteredIndex FilteredIndex::reduced(
    const std::vector<QueryExpr>& conditions) const {
  return narrow(tables, held_ids(), conditions, source);
}

FilteredIndex FilteredIndex::reduced_query(const QueryExpr& expr) const {
  return narrow(tables, held_ids(), expr, source);
}

}  // namespace vantrel
