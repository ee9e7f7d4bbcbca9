#include "index/interfaces/attribute_write.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "binding/gil.h"
#include "common/poison_lock.h"
#include "index/core/index.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/prepare.h"

namespace vantrel {
namespace {

using Indexes = absl::InlinedVector<std::shared_ptr<IndexAPI>, 2>;

PoisonMutex& write_order() {
  static auto* order = new PoisonMutex();
  return *order;
}

// The live indexes of a back-link list, in list order.
Indexes live_indexes(const IndexMetaList& links) {
  Indexes out;
  for (const IndexMeta& link : links) {
    if (std::shared_ptr<IndexAPI> index = link.index.lock()) {
      if (index != DEFAULT_INDEX_ARC()) out.push_back(std::move(index));
    }
  }
  return out;
}

}  // namespace

void write_attribute(PyObject* obj, uint32_t attribute_id, PyValue value) {
  const Indexable& record = record_of(obj);
  if (!record.ever_linked()) {
    // An add that links the object from now on finds this write counted and
    // copies the object's values again.
    store_attribute(record, attribute_id, std::move(value));
    return;
  }
  while (true) {
    Indexes indexes = live_indexes(*record.lock_index_meta());
    if (indexes.empty()) {
      // An add that links the object from now on copies its values after
      // this write, or finds its write count moved and copies them again.
      store_attribute(record, attribute_id, std::move(value));
      return;
    }
    std::vector<UpdatePlan> plans;
    plans.reserve(indexes.size());
    for (const std::shared_ptr<IndexAPI>& index : indexes) {
      plans.push_back(prepare_update(obj, attribute_id, value, *index));
    }
    // Released with the interpreter lock held, after the updates.
    PyValue replaced;
    bool written = false;
    {
      py::GilRelease nogil;
      auto order = write_order().lock();
      auto links = record.lock_index_meta();
      bool current = live_indexes(*links) == indexes;
      for (size_t i = 0; current && i < indexes.size(); ++i) {
        current = indexes[i]->is_current(plans[i]);
      }
      if (current) {
        uint64_t writes = 0;
        replaced = store_attribute(record, attribute_id, value, &writes);
        written = true;
        for (size_t i = 0; i < indexes.size(); ++i) {
          IndexAPI::update(indexes[i], record.id, replaced, plans[i], writes);
        }
      }
    }
    if (written) return;
  }
}

}  // namespace vantrel
