// The table of the objects an index holds, addressed by object id.
//
// Representation: slots are grouped in pages of 1024 consecutive ids; a page
// is allocated the first time one of its ids is stored, so ids an index never
// holds (other indexes' objects, element ids of containers) cost nothing but
// a null page pointer per 1024 ids. A slot is a StoredItem:
//   python_handle  the index's own strong reference to the Python object
//                  (taken when the object was planned, with the interpreter
//                  lock; may be dropped on any thread, common/host_ref.h).
//                  Not shared with the values that lead to the object: a
//                  shared handle would cost a control block per object,
//                  and the cycle collector sees each slot's reference as
//                  the index's own;
//   writes         the low 32 bits of the object's write count (ObjectStore)
//                  that the index's copy of its values corresponds to; a
//                  slot is never more than one write behind its object, so
//                  counts compare modulo 2^32 (serial_after);
//   filed_at       the index's filing serial when the object was filed
//                  (index_tables.h): a view made before then does not list
//                  it, for the id may have been given to another object.
//
// Invariants: a slot is either empty (all fields null) or holds an
// Indexable; size() is one past the largest id ever stored; pages are never
// removed; changes() grows with every set() and clear(), the only ways a
// slot changes its object.
//
// Thread safety: the table lives behind its index's `items` reader-writer
// lock: set() needs it for writing, find() and size() for reading.
#ifndef VANTREL_INDEX_CORE_STORED_ITEM_H_
#define VANTREL_INDEX_CORE_STORED_ITEM_H_

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/host_ref.h"
#include "common/poison_lock.h"
#include "index/core/indexable.h"

namespace vantrel {

// Whether serial `a` comes after `b`, for counters that wrap at 2^32 and
// are compared only within 2^31 of each other.
inline bool serial_after(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0;
}

struct StoredItem {
  HostRef python_handle;
  uint32_t writes = 0;
  uint32_t filed_at = 0;

  void* object() const { return python_handle.get(); }
  // The object's native record (index/core/indexable.h: record_in).
  const Indexable& record() const { return record_in(object()); }
};

class StoredItems {
 public:
  static constexpr uint32_t kPageBits = 10;
  static constexpr uint32_t kPageSize = uint32_t{1} << kPageBits;

  StoredItems() = default;
  StoredItems(const StoredItems&) = delete;
  StoredItems& operator=(const StoredItems&) = delete;

  // Puts `handle` (an Indexable) into slot `id`, releasing what was there.
  void set(uint32_t id, HostRef handle, uint64_t writes, uint32_t filed_at) {
    size_t page = id >> kPageBits;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (pages_[page] == nullptr) pages_[page] = std::make_unique<Page>();
    StoredItem& slot = (*pages_[page])[id & (kPageSize - 1)];
    slot.python_handle = std::move(handle);
    slot.writes = static_cast<uint32_t>(writes);
    slot.filed_at = filed_at;
    if (id >= size_) size_ = static_cast<size_t>(id) + 1;
    ++changes_;
  }

  // The slot of `id`, or null when the id was never stored here.
  StoredItem* find(uint32_t id) {
    return const_cast<StoredItem*>(std::as_const(*this).find(id));
  }
  const StoredItem* find(uint32_t id) const {
    size_t page = id >> kPageBits;
    if (page >= pages_.size() || pages_[page] == nullptr) return nullptr;
    const StoredItem& slot = (*pages_[page])[id & (kPageSize - 1)];
    return slot.object() != nullptr ? &slot : nullptr;
  }

  // Starts loading slot `id` into the cache, if its page exists, without
  // waiting for it: a caller that reads many slots of cold memory asks for a
  // batch of them first, so that their misses overlap.
  void prefetch(uint32_t id) const {
    size_t page = id >> kPageBits;
    if (page < pages_.size() && pages_[page] != nullptr) {
      __builtin_prefetch(&(*pages_[page])[id & (kPageSize - 1)]);
    }
  }

  // Empties slot `id`; hands back its handle, to be dropped after the
  // table's lock.
  HostRef clear(uint32_t id) {
    StoredItem* slot = find(id);
    if (slot == nullptr) return HostRef();
    HostRef handle = std::move(slot->python_handle);
    *slot = StoredItem();
    ++changes_;
    return handle;
  }

  size_t size() const { return size_; }
  // Equal at two times under the table's lock (read or write) when no slot
  // changed its object in between: a reader that let go of the lock can
  // tell whether what it read of the slots still holds.
  uint64_t changes() const { return changes_; }

  // Calls `f(item)` for every stored slot, in id order, while it returns
  // true.
  template <class F>
  void for_each(F&& f) const {
    for (const std::unique_ptr<Page>& page : pages_) {
      if (page == nullptr) continue;
      for (const StoredItem& slot : *page) {
        if (slot.object() != nullptr && !f(slot)) return;
      }
    }
  }

 private:
  using Page = std::array<StoredItem, kPageSize>;
  std::vector<std::unique_ptr<Page>> pages_;
  size_t size_ = 0;
  uint64_t changes_ = 0;
};

using ItemTable = RwLocked<StoredItems>;

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STORED_ITEM_H_
