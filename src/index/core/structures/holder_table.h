// HolderTable: for each id, the set of its partners in a relation: the ids
// that hold it (M2MU32's child -> parents side), or the ids it holds (the
// parent -> children side). Below, "holder" names the partner.
//
// Most held objects have exactly one holder (a record's own address, its own
// tag list), and most holders hold one object per attribute; dotted paths
// climb from many held ids to their holders at once. So the common case is one
// 32-bit slot per held id, in pages of kPageSize consecutive ids: a lookup
// over ascending ids reads the slots of a page in order and finds each page
// with one hash probe, instead of one probe per id.
//
// Representation:
//   pages_   page number (id / kPageSize) -> the page, a heap block of its
//            own; a page exists while one of its ids has a holder. A slot
//            holds
//              0          no holder;
//              kShared    several holders (or one that does not fit, below),
//                         kept in shared_;
//              h + 1      exactly one holder h, for h < kShared - 1.
//   shared_  id -> its holders, for the ids whose slot says kShared: a
//            sorted inline vector while small, a bitmap above kSmallLimit.
// The hash table keeps pointers, not pages: a table's spare capacity (up to
// half of it after a growth) then costs 16 bytes a page rather than a
// page's 260.
//   dir_     while the pages are dense (their numbers spanning at most
//            about twice their count), page number - dir_base_ -> page, or
//            null. A climb then finds each page with one load at an address
//            it knows in advance, where the hash table costs a probe of its
//            control bytes and then one of its slot, each a miss when the
//            table is cold (two to three times faster over a few hundred
//            scattered ids).
//            An accelerator only: pages_ stays the owner and the truth.
//            It goes when the pages thin out (an insert far past the
//            others, or erases that leave it an eighth full) and comes back
//            when an insert finds them dense again, so it never costs more
//            than a few words per page held; it is made anew (a walk of the
//            pages) only after inserts in proportion to the pages.
// Held ids are mostly dense (the elements of the containers, the
// nested objects of the records), which fills the pages: about 4.5 bytes
// per held id in all, against 9 with 16-id pages kept in the table. Sparse
// ids (the elements of one tag) still share a page with their neighbours
// often enough that a lookup reads fewer lines than with smaller pages. A
// page costs 272 bytes of heap however few of its ids are held, which
// bounds the worst case (ids far apart) by that per held id.
//
// Invariants:
//   * a page's `used` counts its non-zero slots, and is never 0;
//   * pages_ owns its pages: each is freed when it leaves or the table goes;
//   * while dir_ is not empty, dir_[n - dir_base_] is pages_[n] for every
//     page of pages_ (all of them lie in [dir_base_, dir_base_ +
//     dir_.size())), and null elsewhere; dir_.size() <= 2 * dir_bound();
//   * min_page_ <= every page number <= max_page_ (bounds: erases do not
//     move them; a rebuild of dir_ makes them exact, which happens at the
//     latest after pages_.size() / 2 + 64 new pages);
//   * an id has an entry in shared_ exactly when its slot is kShared, and the
//     entry then holds at least one holder; an id with exactly one holder
//     that fits a slot is never in shared_.
//
// Thread safety: none; the owning relation is kept behind a lock.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_HOLDER_TABLE_H_
#define VANTREL_INDEX_CORE_STRUCTURES_HOLDER_TABLE_H_

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/hash_table.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/partner_set.h"

namespace vantrel {

class HolderTable {
 public:
  static constexpr uint32_t kPageBits = 6;
  static constexpr uint32_t kPageSize = uint32_t{1} << kPageBits;

  HolderTable() = default;
  // Copies are deep; a copy that runs out of memory throws std::bad_alloc.
  HolderTable(const HolderTable& other);
  HolderTable& operator=(const HolderTable& other);
  HolderTable(HolderTable&& other) noexcept;
  HolderTable& operator=(HolderTable&& other) noexcept;
  ~HolderTable();

  // Return whether the pair was new / was there.
  bool insert(uint32_t id, uint32_t holder);
  bool erase(uint32_t id, uint32_t holder);
  // Forgets every holder of `id`; returns whether it had any.
  bool erase_all(uint32_t id);

  bool has(uint32_t id) const;
  bool empty() const { return pages_.empty(); }

  // Calls f(id, holder) for every pair, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [number, page] : pages_) {
      for (uint32_t k = 0; k < kPageSize; ++k) {
        uint32_t slot = page->slot[k];
        uint32_t id = (number << kPageBits) | k;
        if (slot == 0) continue;
        if (slot != kShared) {
          f(id, slot - 1);
          continue;
        }
        for (uint32_t holder : shared_.find(id)->second.to_bitmap()) {
          f(id, holder);
        }
      }
    }
  }

  // The holders of any id of `ids`, added to `pending` (single holders, and
  // small sets) or OR-ed into `out` (large sets). Ids in ascending order,
  // as a bitmap's are, share the lookup of their page.
  void collect(const Bitmap& ids, std::vector<uint32_t>& pending,
               Bitmap& out) const;
  void collect(std::span<const uint32_t> ids, std::vector<uint32_t>& pending,
               Bitmap& out) const;
  Bitmap holders_of(uint32_t id) const;

 private:
  static constexpr uint32_t kShared = 0xFFFFFFFFu;

  struct Page {
    std::array<uint32_t, kPageSize> slot{};
    uint32_t used = 0;
  };

  // Ids looked up together: the misses of one block overlap.
  static constexpr size_t kBlock = 256;
  // collect() for the `got` ids at `block`.
  void collect_block(const uint32_t* block, size_t got,
                     std::vector<uint32_t>& pending, Bitmap& out) const;

  // The slot of `id`, or null when its page does not exist.
  const uint32_t* find_slot(uint32_t id) const;
  // The page of number `n`, or null.
  const Page* find_page(uint32_t n) const {
    // Below the base, n - dir_base_ wraps past every index.
    if (!dir_.empty()) {
      return n - dir_base_ < dir_.size() ? dir_[n - dir_base_] : nullptr;
    }
    auto it = pages_.find(n);
    return it == pages_.end() ? nullptr : it->second;
  }
  // Keeps dir_ after page `n` was added to pages_: files it there, makes
  // dir_ anew when `n` lies outside it and the pages are dense, or lets it
  // go when they are not.
  void page_added(uint32_t n, Page* page);
  // Keeps dir_ after page `n` left pages_.
  void page_removed(uint32_t n);
  // dir_ made anew from pages_ (empty when they are not dense).
  void rebuild_dir();
  // Asks for what find_page(n) reads first to be brought into the cache.
  // Always inlined: out of line, the compiler may take a function that only
  // reads and prefetches for one without effect and drop the call.
  [[gnu::always_inline]] void prefetch_page(uint32_t n) const {
    if (dir_.empty()) {
      pages_.prefetch(n);
    } else if (n - dir_base_ < dir_.size()) {
      __builtin_prefetch(&dir_[n - dir_base_]);
    }
  }
  // Frees every page and forgets every pair.
  void release() noexcept;

  // Most page numbers a directory covers: a few per page held.
  size_t dir_bound() const { return 64 + 4 * pages_.size(); }

  // Through the tables' allocator, like the page table: growing it never
  // fails an insert.
  using Directory = std::vector<Page*, TableAllocator<Page*>>;

  HashMap<uint32_t, Page*> pages_;
  Directory dir_;
  uint32_t dir_base_ = 0;
  uint32_t min_page_ = UINT32_MAX;
  uint32_t max_page_ = 0;
  // Pages added since the bounds were last made exact.
  size_t unchecked_ = 0;
  HashMap<uint32_t, PartnerSet> shared_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_HOLDER_TABLE_H_
