// Attribute writes that follow the object into its indexes.
//
// Assigning an attribute of an Indexable updates every index that files the
// object, as a member or as an object a member reaches, before the
// assignment returns:
//   1. (interpreter lock held) the value is already classified; for every
//      index on the object's back-link list, the new value is planned
//      (prepare_update: walking the containers and objects it brings, with
//      any Python that needs);
//   2. (interpreter lock released) in the process-wide write order, with the
//      object's back-link mutex held: the objects the value brings are
//      linked to the indexes (a write to one of them waits for the write
//      order from then on); if the list of indexes changed or a plan went
//      stale meanwhile, everything is let go and step 1 runs again;
//      otherwise the store takes the value (and counts the write), then
//      each index withdraws the old value and files the new one.
//   3. (interpreter lock held) the replaced value and the plans are
//      released.
// The write order serialises assignments to indexed objects, so an update
// never waits, while holding one object, for an object another update
// holds; adds do not take it (they check write counts instead,
// index/core/indexable.h). A failure inside an index update poisons that
// index and raises the panic exception: the store keeps the new value, and
// the index refuses every later call instead of answering from old data.
//
// REQUIRES: interpreter lock held.
#ifndef VANTREL_INDEX_INTERFACES_ATTRIBUTE_WRITE_H_
#define VANTREL_INDEX_INTERFACES_ATTRIBUTE_WRITE_H_

#include <Python.h>

#include <cstdint>

#include "common/poison_lock.h"
#include "index/core/value.h"

namespace vantrel {

// Assigns `value` (classified) to attribute `attribute_id` of the
// Indexable `obj`, as above.
void write_attribute(PyObject* obj, uint32_t attribute_id, PyValue value);

// The order assignments to indexed objects run in; whatever else may let an
// index go of objects (removal) runs in it too. It guards no data, so it is
// taken with lock_for_reading() and never poisoned. Taken without the
// interpreter lock.
PoisonMutex& write_order();

}  // namespace vantrel

#endif  // VANTREL_INDEX_INTERFACES_ATTRIBUTE_WRITE_H_
