// One slot of an index's table of stored objects.
//
// `python_handle` keeps the Python object alive while the index holds it and
// is what queries return; `owned_handle` is a copy of the object's native
// record (shared back-link list and store, same id, not owning the id), so
// native code reaches the object without touching Python. Vacant slots hold
// the process-wide placeholders (index/core/index.h), so a vacant slot costs
// two reference-count increments and no allocation.
//
// Thread safety: a StoredItem is immutable once placed; the table it lives in
// is behind its index's `items` lock. Dropping the python_handle without the
// interpreter lock defers the decrement (binding/gil.h).
#ifndef VANTREL_INDEX_CORE_STORED_ITEM_H_
#define VANTREL_INDEX_CORE_STORED_ITEM_H_

#include <Python.h>

#include <memory>
#include <utility>
#include <vector>

#include "binding/gil.h"
#include "binding/poison_lock.h"
#include "index/indexable.h"

namespace vantrel {

struct StoredItem {
  StoredItem(py::SharedPyHandle python, std::shared_ptr<Indexable> owned)
      : python_handle(std::move(python)),
        owned_handle(std::move(owned)),
        object(python_handle->get()) {}

  py::SharedPyHandle python_handle;
  std::shared_ptr<Indexable> owned_handle;
  // The object python_handle holds, kept next to the slot so that listing
  // results reads one cache line per object instead of chasing the handle.
  // Borrowed: valid as long as this slot holds python_handle.
  PyObject* object;
};

using ItemTable = RwLocked<std::vector<StoredItem>>;

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STORED_ITEM_H_
