// M2MU32: a many-to-many relation of (parent, child) pairs of u32 ids.
//
// Every attribute map has one: it records which filed object (the parent:
// the holder of the attribute) holds which Indexable (the child: the
// attribute's value, or an element of it). Queries map matching children to
// their holders with parents_of, dotted paths climbing one step per
// attribute; children_of and has_child serve removal and reduction.
//
// Representation: the pairs themselves, stored exactly, twice:
//   by_parent_  parent id -> the set of its children
//   by_child_   child id  -> the set of its parents
// Each partner set is a sorted inline vector while it is small and switches
// to a Roaring bitmap once it holds more than kSmallLimit ids (an object held
// by many holders, or a holder of many elements); it switches back when
// removals bring it down to kSmallLimit / 2, so a set near the limit does not
// flip on every change. An id with no partner left has no entry, so
// has_child and the lookups never report a pair that was removed, and a pair
// never makes another pair appear.
//
// Lookups for a set of ids walk the input set and collect the partners of
// each id; cost is one hash probe per input id plus the output size.
//
// Invariants:
//   * (p, c) is in by_parent_[p] exactly when it is in by_child_[c];
//   * no entry of either map has an empty partner set;
//   * a small partner set is strictly ascending.
//
// Thread safety: none of its own; the owning index keeps it behind a
// reader-writer lock. REQUIRES: the caller holds that lock for writing for
// insert and remove, for reading for every const member. None of the members
// touch Python.
//
// Ownership: the relation owns its partner sets; copies are deep. Lookup
// results are new bitmaps owned by the caller.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_M2M_H_
#define VANTREL_INDEX_CORE_STRUCTURES_M2M_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

class M2MU32 {
 public:
  // An empty relation.
  M2MU32() = default;

  // Records the pair; a pair already present changes nothing.
  void insert(uint32_t parent, uint32_t child);

  // Removes exactly this pair, if present; every other pair stays.
  void remove(uint32_t parent, uint32_t child);

  // The parents paired with any id of `children`.
  Bitmap parents_of(const Bitmap& children) const;
  Bitmap parents_of(uint32_t child) const;

  // The children paired with any id of `parents`.
  Bitmap children_of(const Bitmap& parents) const;
  Bitmap children_of(uint32_t parent) const;

  // True when `child` occurs as the child of at least one pair.
  bool has_child(uint32_t child) const { return by_child_.contains(child); }

  // True when the relation holds no pair.
  bool is_empty() const { return by_parent_.empty(); }

  // Number of distinct pairs.
  uint64_t pair_count() const { return pair_count_; }

 private:
  // The partners of one id. Small sets live inline (up to four ids without
  // any allocation); large ones in a bitmap.
  class Partners {
   public:
    static constexpr size_t kSmallLimit = 32;

    Partners() = default;
    Partners(const Partners& other);
    Partners& operator=(const Partners& other);
    Partners(Partners&&) noexcept = default;
    Partners& operator=(Partners&&) noexcept = default;

    // Both return whether the set changed.
    bool insert(uint32_t id);
    bool erase(uint32_t id);
    bool empty() const;

    // Adds the set's ids to the result of a lookup: large sets are OR-ed
    // into `out` directly; small ones are queued in `pending` so that the
    // caller hands them to `out` in one sorted batch.
    void collect(std::vector<uint32_t>& pending, Bitmap& out) const;
    Bitmap to_bitmap() const;

   private:
    absl::InlinedVector<uint32_t, 4> small_;  // used while large_ is null
    std::unique_ptr<Bitmap> large_;
  };

  using Table = absl::flat_hash_map<uint32_t, Partners>;

  static Bitmap lookup(const Table& table, const Bitmap& ids);
  static Bitmap lookup(const Table& table, uint32_t id);
  static bool link(Table& table, uint32_t from, uint32_t to);
  static bool unlink(Table& table, uint32_t from, uint32_t to);

  Table by_parent_;
  Table by_child_;
  uint64_t pair_count_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_M2M_H_
