// Indexable: the native record of an indexed object.
//
// Every object of the Python class `Indexable` (and of its
// subclasses) embeds one `Indexable` record:
//   index_meta   shared mutex-guarded list of weak back-links to the indexes
//                that hold the object (index/core/back_links.h; 4 inline);
//   attributes   shared mutex-guarded attribute store: attribute-name id
//                (from INTERNER()) -> PyValue (index/core/hybrid_hashmap.h);
//   id           the process-wide object id (index/core/id_alloc.h);
//   owns_id      true only for the record embedded in the Python object;
//   tabled       a hint for walks, read without a lock: whether the store
//                has become a hash table.
// Indexes and values hold copies made by shared_copy(): the copies share
// index_meta and attributes, carry the same id and do not own it, so only
// the owning record returns the id to the allocator when it dies. Every
// holder of a copy also holds a strong reference to the Python object, so a
// store is never reachable after its object is gone.
//
// The Python class that embeds the record is index/interfaces/indexable.h.
//
// Locks. Outermost first: an object's back-link mutex, then the same
// object's attribute-store mutex. Both are poisoning mutexes whose lock()
// first tries and, when the mutex is taken, waits through the blocking-wait
// hook (which releases the interpreter lock), so a thread that holds the
// interpreter lock never blocks on them while holding it. No value is
// released while a store mutex is held by the functions here.
//
// Thread safety: the record's fields are fixed after construction; the list
// and the store are reached only through their locks.
#ifndef VANTREL_INDEX_CORE_INDEXABLE_H_
#define VANTREL_INDEX_CORE_INDEXABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/check.h"
#include "common/poison_lock.h"
#include "index/core/back_links.h"
#include "index/core/hybrid_hashmap.h"
#include "index/core/value.h"

namespace vantrel {

using AttributeStore = HybridHashmap<uint32_t, PyValue>;
using LockedAttributes = MutexLocked<AttributeStore>;
using LockedIndexMeta = MutexLocked<IndexMetaList>;

// An object's attribute store and the number of writes it has taken. The
// count changes only with the store's mutex held, together with the value
// written, and may be read without it: an index files an object's values
// only if the count is still the one they were copied at, so a write that
// slipped in between is never lost.
struct ObjectStore {
  explicit ObjectStore(AttributeStore values) : store(std::move(values)) {}

  LockedAttributes store;
  std::atomic<uint64_t> writes{0};
};

class Indexable {
 public:
  std::shared_ptr<LockedIndexMeta> index_meta;
  std::shared_ptr<ObjectStore> attributes;
  uint32_t id = 0;
  bool owns_id = false;
  // Whether the store has become a hash table (hybrid_hashmap.h), for
  // prefetching without the store's mutex: a walk asks for a table's lines
  // in stages, each under the mutex, which a store of a few attributes does
  // not need. Kept by the record embedded in the object, through which every
  // write and every walk goes (in room the record has spare); set by the
  // writer that makes the table, under the mutex. A stale answer costs a
  // prefetch, never a wrong read.
  mutable std::atomic<bool> tabled{false};

  // A record that owns a fresh id and holds `store`; nullopt when all ids
  // are live.
  static std::optional<Indexable> with_store(AttributeStore store);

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
  // "cannot read from indexable".
  LockedAttributes::ReadAccess read_attributes() const;
  // Locks the store for writing; a poisoned store fails with the generic
  // poisoned-lock panic.
  LockedAttributes::Access lock_attributes() const {
    return attributes->store.lock();
  }
  // Asks for the store's first lines (its mutex and, for a few attributes,
  // the values' slots) to be brought into the cache: a walk over many
  // objects made long before calls it some objects ahead. Reads no more
  // than the record's fixed fields.
  [[gnu::always_inline]] void prefetch_store() const {
    const char* store = reinterpret_cast<const char*>(attributes.get());
    for (size_t line = 0; line < 4; ++line) {
      __builtin_prefetch(store + 64 * line);
    }
  }
  // Past eight attributes the store is a hash table in a block of its own
  // (hybrid_hashmap.h), a chain of misses of its own after the store's. A
  // walk asks for its control bytes, then for its slots, then for the
  // values, a stage apart, each after the one before has arrived. Each
  // holds the store's lock; a poisoned store is left for the walk to
  // report.
  //
  // The control bytes where `name` would be found: objects of one class
  // carry the same names, so the walk passes a name met a little before.
  void prefetch_control(uint32_t name) const {
    if (!tabled.load(std::memory_order_relaxed)) return;
    with_store_to_prefetch(
        [name](const AttributeStore& store) { store.prefetch_control(name); });
  }
  // The slots in use.
  void prefetch_slots() const {
    if (!tabled.load(std::memory_order_relaxed)) return;
    with_store_to_prefetch(
        [](const AttributeStore& store) { store.prefetch_slots(); });
  }
  // Every value's record (its kind and payload): each sits in a block of its
  // own, and a walk reads them all. Passes each name to `met(name)`.
  template <class Met>
  void prefetch_values(Met&& met) const {
    with_store_to_prefetch([&met](const AttributeStore& store) {
      store.for_each([&met](uint32_t name, const PyValue& value) {
        value.prefetch();
        met(name);
      });
    });
  }
  // Asks for the back-link list's first line (its mutex) and, separately,
  // for the line of the store's write count; as prefetch_store, for walks
  // over objects last touched long before.
  [[gnu::always_inline]] void prefetch_index_meta() const {
    __builtin_prefetch(index_meta.get());
  }
  [[gnu::always_inline]] void prefetch_writes() const {
    __builtin_prefetch(&attributes->writes);
  }
  // The number of writes the store has taken (ObjectStore).
  uint64_t writes() const {
    return attributes->writes.load(std::memory_order_acquire);
  }
  // Locks the back-link list (taken before the store when both are held).
  LockedIndexMeta::Access lock_index_meta() const { return index_meta->lock(); }

  // IndexAPI { id: N, attributes: Mutex { data: S, poisoned: false, .. } }
  // with S the printed store, or <locked> when the store's mutex is held
  // (also by a record being printed further up: cycles end there). Within
  // one PrintScope a record is printed in full once; later mentions print
  // as IndexAPI { id: N, .. }, so shared records cost their size once, not
  // once per path to them. Never blocks.
  void append_debug(std::string* out) const;

  // One printed form: the records printed in full while any scope is open
  // on this thread are remembered until the outermost one closes. Scopes
  // nest; append_debug opens one of its own.
  class PrintScope {
   public:
    PrintScope();
    ~PrintScope();
    PrintScope(const PrintScope&) = delete;
    PrintScope& operator=(const PrintScope&) = delete;
  };

 private:
  // Runs f(store) with the store's lock held; a poisoned store is left for
  // the walk to report.
  template <class F>
  void with_store_to_prefetch(F&& f) const {
    try {
      f(*attributes->store.read());
    } catch (const InternalError&) {
    }
  }
};

// The record embedded in host object `object`. Indexes keep only the
// object's address, which is one reference of theirs; the record sits at a
// fixed offset in every object of the host class and its subclasses, set
// once by the module (set_record_offset) before any object is made. Native
// tests use the record itself as the object: offset 0, the default.
const Indexable& record_in(const void* object);
void set_record_offset(size_t offset);

// Stores `value` under `attribute_id`, counts the write, and hands back the
// value it replaced (empty when there was none), to be released by the
// caller after every index has let go of it: it may hold the last reference
// to an object whose finaliser touches this record. Returns the new write
// count through `writes`. REQUIRES: the store's mutex not held by the
// caller.
PyValue store_attribute(const Indexable& record, uint32_t attribute_id,
                        PyValue value, uint64_t* writes = nullptr);

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_INDEXABLE_H_
