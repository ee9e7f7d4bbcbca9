// Indexable: the indexed object, as a native record and as a Python class.
//
// Native record. Every object of the Python class `Indexable` (and of its
// subclasses) embeds one `Indexable` record:
//   index_meta   shared mutex-guarded list of weak back-links to the indexes
//                that hold the object (index/back_links.h; 4 inline);
//   attributes   shared mutex-guarded attribute store: attribute-name id
//                (from INTERNER()) -> PyValue (index/hybrid_hashmap.h);
//   id           the process-wide object id (index/core/id_alloc.h);
//   owns_id      true only for the record embedded in the Python object.
// Indexes and values hold copies made by shared_copy(): the copies share
// index_meta and attributes, carry the same id and do not own it, so only
// the owning record returns the id to the allocator when it dies. Every
// holder of a copy also holds a strong reference to the Python object, so a
// store is never reachable after its object is gone.
//
// Python class. Subclassable; no instance dictionary of its own (a Python
// subclass gets one, but attribute writes never use it). Every attribute
// write goes to the store; a read looks in the store first and falls back to
// the generic lookup (class attributes, methods, a subclass's dictionary).
// Deletion is refused. Instances of the base class itself are recycled
// through a free list of 512. The class takes part in cyclic garbage
// collection: traversal visits the Python objects that stored values hold
// for this object alone, and never blocks (a store locked by another thread
// is skipped, which the collector treats as reachable).
//
// Attribute write (the one path every assignment takes):
//   1. classify the value (PyValue::new_) before any lock is taken, so a
//      value that cannot be made leaves the object and its indexes as they
//      were;
//   2. the index-update step (change propagation, installed by the index
//      engine through set_index_update_hook);
//   3. store the value; the replaced value is released after the store's
//      lock is dropped.
//
// Locks. Outermost first: an object's back-link mutex, then the same
// object's attribute-store mutex. Both are poisoning mutexes whose lock()
// first tries and, when the mutex is taken, waits with the interpreter lock
// released, so a thread that holds the interpreter lock never blocks on them
// while holding it. No Python code runs while a store mutex is held by the
// functions here (values are released after unlocking).
//
// Thread safety: the record's fields are fixed after construction; the list
// and the store are reached only through their locks.
#ifndef VANTREL_INDEX_INDEXABLE_H_
#define VANTREL_INDEX_INDEXABLE_H_

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "binding/poison_lock.h"
#include "binding/ref.h"
#include "index/back_links.h"
#include "index/hybrid_hashmap.h"
#include "index/value.h"

namespace vantrel {

using AttributeStore = HybridHashmap<uint32_t, PyValue>;
using LockedAttributes = MutexLocked<AttributeStore>;
using LockedIndexMeta = MutexLocked<IndexMetaList>;

class Indexable {
 public:
  std::shared_ptr<LockedIndexMeta> index_meta;
  std::shared_ptr<LockedAttributes> attributes;
  uint32_t id = 0;
  bool owns_id = false;

  // A record that owns a fresh id and holds `store`. Raises MemoryError
  // (py::PyErrAlreadySet) when all ids are live. REQUIRES: interpreter lock.
  static Indexable with_store(AttributeStore store);

  // Shares the list and the store, same id, does not own the id.
  Indexable shared_copy() const;

  Indexable() = default;
  Indexable(Indexable&& o) noexcept;
  Indexable& operator=(Indexable&& o) noexcept;
  Indexable(const Indexable&) = delete;
  Indexable& operator=(const Indexable&) = delete;
  // Returns the id to the allocator when owns_id.
  ~Indexable();

  // Locks the store for reading; a poisoned store fails with the panic
  // "cannot read from indexable". Waits with the interpreter lock released.
  LockedAttributes::ReadAccess read_attributes() const;
  // Locks the store for writing; a poisoned store fails with the generic
  // poisoned-lock panic. Waits with the interpreter lock released.
  LockedAttributes::Access lock_attributes() const {
    return attributes->lock();
  }
  // Locks the back-link list (taken before the store when both are held).
  LockedIndexMeta::Access lock_index_meta() const { return index_meta->lock(); }

  // IndexAPI { id: N, attributes: Mutex { data: S, poisoned: false, .. } }
  // with S the printed store, or <locked> when the store's mutex is held
  // (also by a record being printed further up: cycles end there).
  // Never blocks.
  void append_debug(std::string* out) const;
};

// Python instance layout.
struct PyIndexable {
  PyObject_HEAD Indexable record;
};

// The Python type object (borrowed), created on first call; null with a
// Python error set if creating it failed. REQUIRES: interpreter lock held.
PyObject* indexable_type_object();

// True for instances of Indexable and its subclasses. REQUIRES: the type
// exists (the module is imported).
bool is_indexable(PyObject* obj);

// The record embedded in `obj`. REQUIRES: is_indexable(obj); the reference is
// valid while `obj` lives.
inline Indexable& record_of(PyObject* obj) {
  return reinterpret_cast<PyIndexable*>(obj)->record;
}

// A shared copy of the record of `obj` (does not own the id), as indexes keep
// it next to their strong reference to the object. REQUIRES: is_indexable.
std::shared_ptr<Indexable> shared_record(PyObject* obj);

// Steps 2 and 3 of an attribute write: the index-update hook, then the store.
// `value` is already classified and `attribute_id` interned. REQUIRES:
// interpreter lock held; no lock of this object held by the caller.
void write_attribute(Indexable& record, uint32_t attribute_id, PyValue value);

// The index-update step of an attribute write: for every live index on the
// record's back-link list, remove the attribute's old value and file the new
// one. Called with the interpreter lock held and no lock of the object held;
// it takes the back-link mutex (and, inside it, the store mutex) itself. May
// throw py::PyErrAlreadySet or InternalError; the store is then not updated.
using IndexUpdateHook = void (*)(Indexable& record, uint32_t attribute_id,
                                 const PyValue& value);
// Installed once by the index engine at module initialisation.
void set_index_update_hook(IndexUpdateHook hook);

}  // namespace vantrel

#endif  // VANTREL_INDEX_INDEXABLE_H_
