// The table of the objects an index holds, addressed by object id.
//
// Representation: slots are grouped in pages of kPageSize consecutive ids,
// and pages in chunks of kChunkPages consecutive pages (1024 ids):
//   chunks_  chunk number (id / 1024) -> its chunk: one heap block of
//            slots for the pages of the chunk that exist, a page after
//            another in the order they came, and where in the block each
//            page is (a byte per page of the chunk).
// A page exists while one of its slots holds an object, a chunk while one
// of its pages does. A new page goes after the last; a page that empties
// is replaced by the last. A chunk's block grows by half again when it has
// no room for a new page (up to the whole chunk: an index filled in
// ascending ids then has its chunks in id order, one array of 1024 slots
// each) and shrinks when it is a quarter full.
//
// An index's objects are a subset of the process's, and their ids may be
// far apart (an index over every thousandth object; ids freed and reused
// over time), so the table costs what it stores: an object alone in its
// chunk costs one page (256 bytes) and a table entry; dense ids cost 16
// bytes a slot. Ids an index does not hold (other indexes' objects,
// element ids) cost nothing. A listing of ascending ids probes the table
// about once per chunk, and the slots of a chunk are next to each other in
// memory, so that a listing reads them as it would read one array.
// A slot is a StoredItem:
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
// Indexable; every page of a chunk holds at least one object, and its
// slots are the block's slots [kPageSize * where, kPageSize * (where + 1));
// the pages of a chunk take the first `pages` places of its block, and the
// slots after them are empty; a chunk has at least one page; the table
// owns the blocks; changes() grows with every set() and clear(), the only
// ways a slot changes its object (and slots move).
//
// Thread safety: the table lives behind its index's `items` reader-writer
// lock: set() and clear() need it for writing, the readers for reading. A
// slot's address holds while the lock is held: set() and clear() may move
// the slots of a chunk.
#ifndef VANTREL_INDEX_CORE_STORED_ITEM_H_
#define VANTREL_INDEX_CORE_STORED_ITEM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/hash_table.h"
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
  static constexpr uint32_t kPageBits = 4;
  static constexpr uint32_t kPageSize = uint32_t{1} << kPageBits;

  StoredItems() = default;
  StoredItems(const StoredItems&) = delete;
  StoredItems& operator=(const StoredItems&) = delete;
  // Frees the blocks; the handles go with them.
  ~StoredItems();

  // Puts `handle` (an Indexable) into slot `id`, releasing what was there.
  // Never fails: blocks come from the tables' allocator
  // (common/hash_table.h), so filing cannot stop halfway.
  void set(uint32_t id, HostRef handle, uint64_t writes, uint32_t filed_at);

  // Empties slot `id`, freeing its page when it was the page's last; hands
  // back its handle, to be dropped after the table's lock.
  HostRef clear(uint32_t id);

  // The slot of `id`, or null when it holds no object.
  StoredItem* find(uint32_t id) {
    return const_cast<StoredItem*>(std::as_const(*this).find(id));
  }
  const StoredItem* find(uint32_t id) const {
    auto chunk = chunks_.find(id >> kChunkShift);
    if (chunk == chunks_.end()) return nullptr;
    const StoredItem* slot = chunk->second.slot(id);
    return slot != nullptr && slot->object() != nullptr ? slot : nullptr;
  }

  // The slots of the `n` ids of `ids` into `out`, for a caller that reads
  // many slots of cold memory: each slot is asked for, not read, and may be
  // empty (null only when its page does not exist). The chunk of ids in
  // ascending order is found once for all of them, and the table's entries
  // are asked for ahead of their use, so that the misses overlap instead of
  // following one another; the caller reads the slots after the call.
  void find_many(const uint32_t* ids, size_t n, const StoredItem** out) const;

  // Equal at two times under the table's lock (read or write) when no slot
  // changed its object in between: a reader that let go of the lock can
  // tell whether what it read of the slots still holds.
  uint64_t changes() const { return changes_; }
  // How many pages exist, and how many slots the blocks have room for: the
  // table's memory follows them.
  size_t page_count() const;
  size_t slot_capacity() const;

  // Calls `f(item)` for every stored slot, in no particular order, while it
  // returns true.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [number, chunk] : chunks_) {
      const size_t slots = size_t{chunk.pages} * kPageSize;
      for (size_t i = 0; i < slots; ++i) {
        if (chunk.slots[i].object() != nullptr && !f(chunk.slots[i])) return;
      }
    }
  }

 private:
  static constexpr uint32_t kChunkPages = 64;
  static constexpr uint32_t kChunkShift = kPageBits + 6;

  static constexpr uint8_t kAbsent = 0xFF;

  // Owned by the table, which frees `slots` (a block from the tables'
  // allocator with room for `capacity` pages).
  struct Chunk {
    std::array<uint8_t, kChunkPages> where = absent_everywhere();
    StoredItem* slots = nullptr;
    uint8_t pages = 0;
    uint8_t capacity = 0;

    static constexpr std::array<uint8_t, kChunkPages> absent_everywhere() {
      std::array<uint8_t, kChunkPages> all{};
      for (uint8_t& place : all) place = kAbsent;
      return all;
    }
    static uint32_t page_of(uint32_t id) {
      return (id >> kPageBits) & (kChunkPages - 1);
    }
    // The slot of `id`, empty or not; null when its page does not exist.
    StoredItem* slot(uint32_t id) const {
      const uint8_t place = where[page_of(id)];
      if (place == kAbsent) return nullptr;
      return &slots[size_t{place} * kPageSize + (id & (kPageSize - 1))];
    }
  };

  // Gives page `page` of the chunk the next place, its slots empty, growing
  // the block when it is full.
  static void open_page(Chunk& chunk, uint32_t page);
  // Removes page `page`, whose slots are empty: the last page takes its
  // place, and the block shrinks when it is left a quarter full. REQUIRES:
  // the chunk keeps another page.
  static void close_page(Chunk& chunk, uint32_t page);
  // Moves the chunk's pages into a new block with room for `capacity`.
  static void move_to_block(Chunk& chunk, uint8_t capacity);

  HashMap<uint32_t, Chunk> chunks_;
  uint64_t changes_ = 0;
};

using ItemTable = RwLocked<StoredItems>;

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STORED_ITEM_H_
