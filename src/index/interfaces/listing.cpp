#include "index/interfaces/listing.h"

#include "binding/errors.h"
#include "binding/ref.h"

namespace vantrel {

PyObject* collect_objects(const FilteredIndex& view) {
  const Bitmap& ids = view.ids;
  py::Ref list = py::Ref::steal(
      py::check_new(PyList_New(static_cast<Py_ssize_t>(ids.cardinality()))));
  // Nothing below allocates Python objects, so no finaliser runs while the
  // table is locked.
  size_t listed = 0;
  {
    auto table = view.tables->items.read();
    struct Fill {
      const StoredItems* table;
      PyObject** slots;
      size_t next;
    } fill{table.get(), PySequence_Fast_ITEMS(list.get()), 0};
    ids.iterate(
        [](uint32_t id, void* arg) -> bool {
          auto* f = static_cast<Fill*>(arg);
          // An object the index has let go of since the view was made.
          if (const StoredItem* item = f->table->find(id)) {
            f->slots[f->next++] =
                Py_NewRef(static_cast<PyObject*>(item->object));
          }
          return true;
        },
        &fill);
    listed = fill.next;
  }
  if (listed < ids.cardinality()) {
    py::check_status(PyList_SetSlice(
        list.get(), static_cast<Py_ssize_t>(listed), PY_SSIZE_T_MAX, nullptr));
  }
  return list.release();
}

}  // namespace vantrel
