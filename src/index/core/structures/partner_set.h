// PartnerSet: the partners of one id in a relation (the children of a
// parent, or the holders of an object with more than one).
//
// Representation: a sorted inline vector (four ids without allocating)
// while the set is small; a Roaring bitmap once it holds more than
// kSmallLimit ids, and back to the vector when removals bring it down to
// kSmallLimit / 2, so a set near the limit does not flip on every change.
//
// Thread safety: none; kept inside a structure behind a lock.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_PARTNER_SET_H_
#define VANTREL_INDEX_CORE_STRUCTURES_PARTNER_SET_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

// Copies are deep.
class PartnerSet {
 public:
  static constexpr size_t kSmallLimit = 32;

  PartnerSet() = default;
  PartnerSet(const PartnerSet& other);
  PartnerSet& operator=(const PartnerSet& other);
  PartnerSet(PartnerSet&&) noexcept = default;
  PartnerSet& operator=(PartnerSet&&) noexcept = default;

  // Both return whether the set changed.
  bool insert(uint32_t id);
  bool erase(uint32_t id);
  bool empty() const;
  size_t size() const;
  // The smallest id. REQUIRES: !empty().
  uint32_t first() const;

  // Adds the set's ids to the result of a lookup: large sets are OR-ed into
  // `out` directly; small ones are queued in `pending` so that the caller
  // hands them to `out` in one sorted batch.
  void collect(std::vector<uint32_t>& pending, Bitmap& out) const;
  Bitmap to_bitmap() const;

 private:
  absl::InlinedVector<uint32_t, 4> small_;  // used while large_ is null
  std::unique_ptr<Bitmap> large_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_PARTNER_SET_H_
