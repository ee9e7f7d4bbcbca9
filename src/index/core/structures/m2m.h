// M2MU32: a many-to-many relation of (parent, child) pairs of u32 ids.
//
// Every attribute map has one: it records which filed object (the parent:
// the holder of the attribute) holds which Indexable (the child: the
// attribute's value, or an element of it). Queries map matching children to
// their holders with parents_of, dotted paths climbing one step per
// attribute; children_of and has_child serve removal and reduction.
//
// Representation: the pairs themselves, stored exactly once, in a partner
// table keyed by child (holder_table.h: one slot per id in pages of
// consecutive ids, since most objects have one holder; a PartnerSet for
// those with more). Queries only ever climb, from children to parents;
// going down (children_of, remove_parents: reductions and their
// reachability walks) is one pass over the pairs, or a parent-side table
// built for the walk (Children). Keeping that side as a second table would
// double the relation's memory for the sake of rare whole-index work.
// A child with no partner left has no entry, so has_child and the lookups
// never report a pair that was removed, and a pair never makes another pair
// appear.
//
// parents_of walks its ids in ascending order through the table's pages
// (one hash probe per page), and adds the output size.
//
// Invariants:
//   * pair_count_ is the number of (child, parent) pairs by_child_ holds.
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
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/hash_table.h"
#include "index/core/structures/bitmap.h"
#include "index/core/structures/holder_table.h"
#include "index/core/structures/partner_set.h"

namespace vantrel {

class M2MU32 {
 public:
  // An empty relation.
  M2MU32() = default;

  // Records the pair; a pair already present changes nothing.
  void insert(uint32_t parent, uint32_t child);

  // Removes exactly this pair, if present; every other pair stays.
  void remove(uint32_t parent, uint32_t child);

  // Removes every pair whose parent is in `parents`; every other pair
  // stays. One pass over the pairs.
  void remove_parents(const Bitmap& parents);

  // The parents paired with any id of `children`.
  Bitmap parents_of(const Bitmap& children) const;
  // The same for ascending ids read out of a set elsewhere.
  Bitmap parents_of(std::span<const uint32_t> children) const;
  Bitmap parents_of(uint32_t child) const;

  // The children paired with any id of `parents` (children() for one set).
  Bitmap children_of(const Bitmap& parents) const;
  Bitmap children_of(uint32_t parent) const;

  // The parent side of the relation as it is now, for a walk that looks
  // up the children of many sets in turn.
  class Children {
   public:
    // The children paired with any id of `parents`.
    Bitmap of(const Bitmap& parents) const;

   private:
    friend class M2MU32;
    HolderTable by_parent_;
  };
  Children children() const;

  // True when `child` occurs as the child of at least one pair.
  bool has_child(uint32_t child) const { return by_child_.has(child); }

  // True when the relation holds no pair.
  bool is_empty() const { return by_child_.empty(); }

  // Number of distinct pairs.
  uint64_t pair_count() const { return pair_count_; }

 private:
  HolderTable by_child_;
  uint64_t pair_count_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_M2M_H_
