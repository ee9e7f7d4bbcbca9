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
  struct Fill {
    const StoredItems* table;
    PyObject** slots;
    size_t next;
    bool missing;
    uint32_t bad_id;
  } fill{table.get(), PySequence_Fast_ITEMS(list.get()), 0, false, 0};
  ids.iterate(
      [](uint32_t id, void* arg) -> bool {
        auto* f = static_cast<Fill*>(arg);
        const StoredItem* item = f->table->find(id);
        if (item == nullptr) {
          f->missing = true;
          f->bad_id = id;
          return false;
        }
        f->slots[f->next++] = Py_NewRef(item->object);
        return true;
      },
      &fill);
  VANTREL_CHECK(!fill.missing, "no stored object for id %u (table size %zu)",
                fill.bad_id, table->size());
  return list.release();
}

}  // namespace vantrel
