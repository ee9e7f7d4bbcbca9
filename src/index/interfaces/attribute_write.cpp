#include "index/interfaces/attribute_write.h"

#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "binding/gil.h"
#include "common/hash_table.h"
#include "common/poison_lock.h"
#include "index/core/index.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/prepare.h"

namespace vantrel {
namespace {

using Indexes = absl::InlinedVector<std::shared_ptr<IndexAPI>, 2>;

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

PoisonMutex& write_order() {
  static auto* order = new PoisonMutex();
  return *order;
}

void write_attribute(PyObject* obj, uint32_t attribute_id, PyValue value) {
  const Indexable& record = record_of(obj);
  while (true) {
    Indexes indexes;
    // Released after the back-link mutex: it may hold the last reference to
    // an object whose finaliser writes to this one.
    PyValue replaced_alone;
    {
      // Deciding that no index holds the object and storing happen under
      // the back-link mutex, which every add takes to link the object: an
      // add that links it later checks the write count after linking and
      // finds this write counted.
      auto links = record.index_meta->read();
      indexes = live_indexes(*links);
      if (indexes.empty()) {
        replaced_alone =
            store_attribute(record, attribute_id, std::move(value));
      }
    }
    if (indexes.empty()) return;
    // The indexes must take the value once the object holds it: the memory
    // their tables may need is made sure of before.
    if (!ensure_memory_reserve()) throw std::bad_alloc();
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
      // Neither lock guards data this code changes, so a failure under them
      // poisons neither: only the index that failed refuses later calls.
      auto order = write_order().lock_for_reading();
      auto links = record.index_meta->read();
      bool current = live_indexes(*links) == indexes;
      // The objects the value brings are linked to the indexes before the
      // check: a write to one that no index held until now takes no write
      // order, and landing after the check it would leave the plan stale.
      // Once linked, such a write waits for the write order; one that came
      // first is counted, and the check sees it.
      for (size_t i = 0; current && i < indexes.size(); ++i) {
        for (const PlannedObject& object : plans[i].reached.objects) {
          link_object_to_index(*object.record, indexes[i]);
        }
      }
      for (size_t i = 0; current && i < indexes.size(); ++i) {
        current = indexes[i]->is_current(plans[i]);
      }
      if (current) {
        uint64_t writes = 0;
        replaced = store_attribute(record, attribute_id, value, &writes);
        written = true;
        // Every index hears of the write even when one fails: the others
        // must not be left answering with the old value. The first failure
        // is raised once all have been told.
        std::exception_ptr failure;
        for (size_t i = 0; i < indexes.size(); ++i) {
          try {
            IndexAPI::update(indexes[i], record.id, replaced, plans[i], writes);
          } catch (const std::exception&) {
            if (!failure) failure = std::current_exception();
          }
        }
        if (failure) std::rethrow_exception(failure);
      }
    }
    if (written) return;
  }
}

}  // namespace vantrel
