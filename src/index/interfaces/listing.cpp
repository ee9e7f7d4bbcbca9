#include "index/interfaces/listing.h"

#include "binding/errors.h"
#include "binding/ref.h"
#include "common/check.h"

namespace vantrel {

PyObject* collect_objects(const FilteredIndex& view) {
  const Bitmap& ids = view.ids;
  py::Ref list = py::Ref::steal(
      py::check_new(PyList_New(static_cast<Py_ssize_t>(ids.cardinality()))));
  // Nothing below allocates Python objects, so no finaliser runs while the
  // table is locked.
  auto table = view.tables->items.read();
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
        f->slots[f->next++] = Py_NewRef(static_cast<PyObject*>(item->object));
        return true;
      },
      &fill);
  VANTREL_CHECK(!fill.missing, "no stored object for id %u (table size %zu)",
                fill.bad_id, table->size());
  return list.release();
}

}  // namespace vantrel
