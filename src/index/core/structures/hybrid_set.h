// HybridSet: the ids of the objects that carry one exact attribute value.
//
// Most values are carried by very few objects, so a set starts as a small
// sorted array held inline (no heap allocation) and turns into a Roaring
// bitmap once it outgrows it. Three forms:
//
//   Empty   no ids: a set whose content has been moved out (by the move
//           constructor or move assignment) while its owner rebuilds it;
//   Inline  a CenteredArray of 0 to 4 sorted ids, held inline;
//   Large   a Roaring bitmap, held inline, any number of ids.
//
// Form changes, never reversed:
//   Empty  -> Inline  by add, or by union_with an Inline set;
//   Empty  -> Large   by union_with a Large set;
//   Inline -> Large   by the add that finds INLINE_ADD_LIMIT (3) or more ids
//                     (whether or not the id is already present), or by a
//                     union_with an Inline set whose length plus this set's
//                     length exceeds 4 (the sum, not the size of the union),
//                     or by a union_with a Large set.
// Removals and retain_in shrink the contents but keep the form: an emptied
// Inline set has length 0, an emptied Large set holds an empty bitmap. An
// Inline set holds 4 ids only as the result of a merge; add never grows it
// past 3, which keeps the array's capacity error out of reach.
//
// Ownership: the set owns its bitmap. Copies are deep and independent (same
// form, same ids; a Large copy copies the bitmap). Moving out leaves the
// source Empty.
//
// Invariants:
//   * a set stored in a map is never Empty: entries are created holding
//     their first id (HybridSet(first_id)) and no public operation turns a
//     set back into Empty. remove() or is_empty() on an Empty set is the
//     internal error "called remove on Empty" / "called is_empty on Empty":
//     an owner used a moved-out set without rebuilding it.
//   * the Inline array satisfies CenteredArray's invariants.
//
// Thread safety: none of its own. REQUIRES: the caller holds the lock of the
// map shard that contains the set, for writing for add, remove, union_with
// and retain_in, for reading for copying, is_empty and to_bitmap.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_HYBRID_SET_H_
#define VANTREL_INDEX_CORE_STRUCTURES_HYBRID_SET_H_

#include <cstdint>
#include <variant>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/centered_array.h"

namespace vantrel {

class HybridSet {
 public:
  // add grows an Inline set only while it holds fewer ids than this.
  static constexpr uint32_t INLINE_ADD_LIMIT = 3;

  enum class Form { kEmpty, kInline, kLarge };

  // An Inline set holding only `first_id` (at slot 2 of its array).
  explicit HybridSet(uint32_t first_id);

  HybridSet(const HybridSet& other) = default;
  // Safe for self-assignment.
  HybridSet& operator=(const HybridSet& other);
  // The source is left Empty.
  HybridSet(HybridSet&& other) noexcept;
  HybridSet& operator=(HybridSet&& other) noexcept;
  ~HybridSet() = default;

  // Inserts `id`; may turn Empty into Inline and Inline into Large.
  void add(uint32_t id);

  // Removes `id` if present. The form never changes.
  // REQUIRES: not Empty ("called remove on Empty").
  void remove(uint32_t id);

  // REQUIRES: not Empty ("called is_empty on Empty").
  bool is_empty() const;

  // Makes this set the union of itself and `other` (read only; may be this
  // set itself). The resulting form follows the table in the file comment.
  void union_with(const HybridSet& other);

  // Keeps only the ids that are also in `keep`. The form never changes.
  void retain_in(const Bitmap& keep);

  // A new bitmap holding exactly the set's ids; owned by the caller.
  Bitmap to_bitmap() const;

  Form form() const { return static_cast<Form>(rep_.index()); }

 private:
  struct Empty {};
  // Alternative order matches Form.
  std::variant<Empty, CenteredArray, Bitmap> rep_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_HYBRID_SET_H_
