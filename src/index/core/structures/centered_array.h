// CenteredArray: the inline storage of a very small id set.
//
// At most four u32 ids, strictly ascending, in a fixed buffer of four slots.
// The occupied run slots_[start_ .. start_+len_-1] is kept near the middle of
// the buffer so that an insertion usually shifts only the shorter side of the
// run by one slot instead of the whole run. Before an insertion, a run that
// touches either end of the buffer is re-centred to slot (4 - len) / 2:
// empty -> 2, one id -> 1, two ids -> 1, three ids -> 0. Removal never
// re-centres. A merge writes its result from slot 0 and re-centres runs of
// two ids or fewer.
//
// A plain value: copied bit for bit, owns no memory, no destructor work. The
// zero value (start 0, len 0) is the empty array every new one starts as.
//
// Invariants:
//   * start_ + len_ <= ARRAY_CAPACITY;
//   * the occupied run is strictly ascending (no duplicates).
//
// Thread safety: none; the owner's lock covers it.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_CENTERED_ARRAY_H_
#define VANTREL_INDEX_CORE_STRUCTURES_CENTERED_ARRAY_H_

#include <array>
#include <cstdint>
#include <span>

namespace vantrel {

class CenteredArray {
 public:
  static constexpr uint32_t ARRAY_CAPACITY = 4;

  constexpr CenteredArray() = default;

  // Adds `id` if absent; a present id leaves the contents unchanged (the
  // re-centring that precedes the search may still have moved the run).
  // REQUIRES: len() <= 3; a full array is an internal error
  // ("CenteredArray full"). Owners convert to a bitmap before that point.
  void insert(uint32_t id);

  // Removes `id` if present; otherwise nothing changes.
  void remove(uint32_t id);

  // Replaces the contents by the sorted, duplicate-free union of both runs.
  // REQUIRES: the union fits in four slots, which every caller guarantees by
  // checking len() + other.len() <= 4; a fifth value is an internal
  // index-out-of-range error.
  void union_with(const CenteredArray& other);

  // The occupied run, ascending. Valid until the next change of this array.
  std::span<const uint32_t> as_slice() const {
    return {slots_.data() + start_, len_};
  }

  uint32_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Placement, for tests of the centring: the first occupied slot and the
  // raw slot contents (only the occupied run is meaningful).
  uint32_t start() const { return start_; }
  const std::array<uint32_t, ARRAY_CAPACITY>& slots() const { return slots_; }

 private:
  struct Found {
    bool found;
    uint32_t pos;  // index in the run: the id's, or where it would go
  };
  Found search(uint32_t id) const;
  void move_run(uint32_t new_start);

  std::array<uint32_t, ARRAY_CAPACITY> slots_{};
  uint32_t start_ = 0;
  uint32_t len_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_CENTERED_ARRAY_H_
