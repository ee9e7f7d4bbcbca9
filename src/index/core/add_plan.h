// AddPlan: what adding objects to an index files, prepared in full before
// the index is touched.
//
// Adding runs in two steps. The interpreter side prepares: it walks the
// objects an add reaches (the objects themselves and, through attribute
// values, every Indexable they hold, directly or inside lists, tuples and
// sets), copies their attribute values, digested as filing reads them
// (index/core/planned_value.h), and classifies every element of every
// container. That is all the Python an add needs: user __hash__ methods, list
// walks, numpy conversions. The engine then files the plan
// (IndexAPI::add) with native locks only and without the interpreter lock.
// A failure while preparing leaves the index untouched, because nothing of
// the plan reached it.
//
// Representation: one PlannedObject per reached object that still had to be
// filed when the walk met it; an object the index had already filed is only
// named in `known` and not walked (the filed set is closed under what its
// objects hold, so what lies beyond it is filed too). Each PlannedObject
// lists the entries its attributes' maps record for it:
//   * an Int, Float, Str or Bool value, an opaque (Unknown) value, or an
//     Indexable value (a pair of the holder and the held object in the
//     map's relation): filed under the object's id;
//   * the same, found inside a container value (kContained, kElement):
//     containers are flattened,
//     each distinct container object once per value and each distinct
//     element once, so a list that contains itself or many references to one
//     list costs its distinct contents only. Numbers and strings of a
//     container are kElement entries: the numeric and string tables hold
//     one value per id, so each gets an element id of its own that stands for
//     the object. Booleans, opaque values and Indexables of a container go
//     under the object's id directly (their tables are sets of ids).
// Dict values record nothing.
//
// Invariants: every id of `roots` is the id of an object of `objects` or an
// id of `known`; every Indexable entry's held object is in `objects` or
// `known`; an object appears in `objects` at most once.
//
// Thread safety: a plan is built by one thread and then only read, but for
// the objects' handles, which filing takes over under the writer.
#ifndef VANTREL_INDEX_CORE_ADD_PLAN_H_
#define VANTREL_INDEX_CORE_ADD_PLAN_H_

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "common/host_ref.h"
#include "index/core/indexable.h"
#include "index/core/planned_value.h"

namespace vantrel {

// Where an entry came from, and so how it is filed and later withdrawn.
enum class Filing : uint8_t {
  // The attribute's value itself, under the object's id.
  kDirect,
  // From inside a container value, under the object's id (a boolean, an
  // opaque value or an Indexable).
  kContained,
  // A number or string from inside a container, under an element id.
  kElement,
};

struct PlannedEntry {
  uint32_t attribute_id;
  Filing filing;
  PlannedValue value;
};

// A batch's objects take their entries from their plan's arena
// (AddPlan::arena): thousands of small lists, made together on one thread
// and let go of together, where the heap would take one allocation and one
// release each.
using PlannedEntries =
    absl::InlinedVector<PlannedEntry, 8,
                        std::pmr::polymorphic_allocator<PlannedEntry>>;

struct PlannedObject {
  uint32_t id;
  // A strong reference of the plan's own, taken over by the index's slot
  // when the object is filed (so mutable in a plan that is otherwise only
  // read); released with the plan when it is not.
  mutable HostRef handle;
  // The object's record; valid while `handle` lives.
  const Indexable* record;
  // The record's write count when its values were copied (ObjectStore).
  uint64_t writes;
  PlannedEntries entries;
};

struct AddPlan {
  // Where the entries of `objects` live when set (a batch's plan); declared
  // first, so that it goes last. Allocated from only while the plan is
  // built, on the building thread; entries never leave their plan. Null:
  // the ordinary heap.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena;
  // A single add's object and one it holds (a record and its nested
  // object) take no allocation.
  absl::InlinedVector<PlannedObject, 2> objects;
  // Reached objects the index had filed already when the walk met them.
  std::vector<uint32_t> known;
  // The objects being added as members of the index.
  absl::InlinedVector<uint32_t, 1> roots;
  // The texts and opaque values of the plan's entries (and of an update's,
  // UpdatePlan) that do not fit in place.
  PlanKeep keep;

  // Whether `objects` were linked to the index already (IndexAPI::link_plan),
  // so that filing the plan need not link them again.
  bool linked = false;
  // What a new object's entries allocate from.
  std::pmr::memory_resource* entry_memory() const {
    return arena != nullptr ? arena.get() : std::pmr::get_default_resource();
  }
};

// What assigning one attribute of a filed object changes in one index: the
// new value's entries for the object, and the objects the value reaches
// that the index did not file yet (`reached`, without roots).
struct UpdatePlan {
  uint32_t attribute_id = 0;
  // What does not fit in place is kept by `reached` (its keep).
  PlannedEntries entries;
  AddPlan reached;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_ADD_PLAN_H_
