#include "index/core/filtered_index.h"

#include <utility>

namespace vantrel {

FilteredIndex FilteredIndex::narrow(std::shared_ptr<IndexTables> tables,
                                    const Bitmap& universe,
                                    const QueryExpr& expr) {
  Bitmap result;
  {
    auto maps = tables->attribute_maps.read();
    result = evaluate_query(EvalTables{*maps, tables->filed}, universe, expr);
  }
  // Leaves may find filed objects outside the universe (nested objects,
  // objects being added); only the universe's members are answers.
  result &= universe;
  return FilteredIndex{std::move(tables), std::move(result), nullptr};
}

FilteredIndex FilteredIndex::narrow(std::shared_ptr<IndexTables> tables,
                                    const Bitmap& universe,
                                    const std::vector<QueryExpr>& conditions) {
  Bitmap result;
  {
    auto maps = tables->attribute_maps.read();
    result = evaluate_and_queries_vec(EvalTables{*maps, tables->filed},
                                      universe, conditions);
  }
  return FilteredIndex{std::move(tables), std::move(result), nullptr};
}

Bitmap FilteredIndex::held_ids() const {
  Bitmap held = ids;
  held &= *tables->filed.read();
  return held;
}

FilteredIndex FilteredIndex::reduced(
    const std::vector<QueryExpr>& conditions) const {
  FilteredIndex view = narrow(tables, held_ids(), conditions);
  view.source = source;
  return view;
}

FilteredIndex FilteredIndex::reduced_query(const QueryExpr& expr) const {
  FilteredIndex view = narrow(tables, held_ids(), expr);
  view.source = source;
  return view;
}

}  // namespace vantrel
