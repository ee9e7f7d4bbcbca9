// OrderedRun: the (key, id) pairs of one numeric attribute in key order.
//
// Equality and narrow ranges read their matches off it in time proportional
// to the matches, and a range knows how many pairs it spans from two binary
// searches, before reading any. Keys are 76-bit numeric order keys
// (ordered_bitmap.h), split into a 12-bit head and a 64-bit significand.
//
// Representation:
//   main_   a sorted vector of entries: contiguous, so reading a range
//           streams through memory;
//   delta_  a B-tree of the entries inserted since main_ was last rebuilt;
//   gone_   the ids whose entry in main_ was removed since (each id has at
//           most one entry in main_, so the id names it).
// When delta_ and gone_ together pass a share of main_ (1/16, at least
// 1024), main_ is rebuilt from what is left of it and the delta, and both
// empty: each update costs O(log n) plus an amortised constant.
//
// Invariants:
//   * main_ is sorted by (head, significand, id) and holds each id once;
//   * an entry is present when it is in delta_, or in main_ with its id
//     not in gone_; gone_count_ == gone_.cardinality();
//   * an id has at most one present entry.
//
// Thread safety: none of its own; the owning table's lock covers it (write
// lock for insert, erase, retain_in, add_all; read lock for the rest).
#ifndef VANTREL_INDEX_CORE_STRUCTURES_ORDERED_RUN_H_
#define VANTREL_INDEX_CORE_STRUCTURES_ORDERED_RUN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/functional/function_ref.h"
#include "common/hash_table.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

class OrderedRun {
 public:
  struct Key {
    uint16_t head;
    uint64_t significand;
  };
  // 16 bytes.
  struct Entry {
    uint64_t significand;
    uint32_t id;
    uint16_t head;
  };
  struct Order {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.head != b.head) return a.head < b.head;
      if (a.significand != b.significand) return a.significand < b.significand;
      return a.id < b.id;
    }
  };

  // REQUIRES: `e` is not present, and its id has no present entry.
  void insert(const Entry& e);
  // REQUIRES: `e` is present.
  void erase(const Entry& e);
  // The number of present entries.
  size_t size() const { return main_.size() - gone_count_ + delta_.size(); }

  // Puts into `out` (replacing what it held) the ids of the entries whose
  // key lies between the bounds: a null bound is open, `*_inclusive` says
  // whether the bound's own key is in. Returns false, leaving `out` as it
  // was, when more than `limit` entries may lie there.
  bool collect(const Key* lower, bool lower_inclusive, const Key* upper,
               bool upper_inclusive, size_t limit, Bitmap& out) const;

  // At least the number of ids with key `k` (exact unless entries were
  // removed since the last rebuild), from binary searches.
  uint64_t count_at_least(const Key& k) const;

  // Calls `f(e)` for every present entry in order, while it returns true:
  // ascending by (key, id), or with `descending` the reverse, (key, id)
  // from the largest. Costs O(1) per entry visited (plus a `gone_` lookup
  // per entry of main_ while removals are pending).
  void walk(bool descending, absl::FunctionRef<bool(const Entry&)> f) const;

  // Keeps only the entries whose id is in `keep`.
  void retain_in(const Bitmap& keep);
  // Inserts every present entry of `other`. REQUIRES: no id present in
  // both; `other` is not this.
  void add_all(const OrderedRun& other);

 private:
  using Delta = absl::btree_set<Entry, Order, TableAllocator<Entry>>;

  void maybe_rebuild();
  // main_ := every present entry accepted by `keep_id`, sorted.
  template <class Keep>
  void rebuild(Keep keep_id);
  template <class F>
  void for_each_present(F f) const;
  // walk() over main_ and delta_ iterated in one direction; `before(a, b)`
  // says a comes first in that direction.
  template <class MainIt, class DeltaIt, class Before>
  void merge_walk(MainIt m, MainIt m_end, DeltaIt d, DeltaIt d_end,
                  Before before, absl::FunctionRef<bool(const Entry&)> f) const;

  std::vector<Entry> main_;
  Delta delta_;
  Bitmap gone_;
  size_t gone_count_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_ORDERED_RUN_H_
