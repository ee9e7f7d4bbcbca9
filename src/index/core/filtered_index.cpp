#include "index/core/filtered_index.h"

#include "binding/check.h"
#include "binding/errors.h"
#include "binding/ref.h"

namespace vantrel {

FilteredIndex FilteredIndex::reduced(
    const std::vector<QueryExpr>& conditions) const {
  auto maps = attribute_maps->read();
  return FilteredIndex{attribute_maps, items,
                       evaluate_and_queries_vec(*maps, ids, conditions)};
}

FilteredIndex FilteredIndex::reduced_query(const QueryExpr& expr) const {
  auto maps = attribute_maps->read();
  Bitmap result = evaluate_query(*maps, ids, expr);
  result &= ids;
  return FilteredIndex{attribute_maps, items, std::move(result)};
}

PyObject* collect_objects(ItemTable& items, const Bitmap& ids) {
  py::Ref list = py::Ref::steal(
      py::check_new(PyList_New(static_cast<Py_ssize_t>(ids.cardinality()))));
  // Nothing below allocates Python objects, so no finaliser runs while the
  // table is locked.
  auto table = items.read();
  Py_ssize_t i = 0;
  for (uint32_t id : ids) {
    VANTREL_CHECK(id < table->size(),
                  "index out of bounds: the len is %zu but the index is %u",
                  table->size(), id);
    PyList_SET_ITEM(list.get(), i++,
                    Py_NewRef((*table)[id].python_handle->get()));
  }
  return list.release();
}

}  // namespace vantrel
