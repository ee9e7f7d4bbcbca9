// Byte-positional index of the string values of one attribute.
//
// Strings are byte sequences (UTF-8 encoded text, compared as unsigned bytes).
// Each string is laid out on an array of n positions, centred so that every
// string covers the middle position (the pivot c = n/2 - 1). For every
// position the index keeps, per byte value, the ids whose string has that
// byte there, plus the ids whose string starts there and, separately, the ids
// whose string ends there. Equality, prefix, suffix and substring queries then
// intersect the cells of consecutive positions at the few places a match can
// start or end; no stored string is ever scanned.
//
// Placement: a string of length L >= 1 occupies positions g .. g + L - 1 with
//   g(n, L) = n/2 - L/2 - 1            (integer divisions).
// n is always even and always at least positions_for(L) of every stored
// string (L + 2 for even L, L + 1 for odd L), so g is never negative; growth
// adds the same number of positions on both sides, which moves every stored
// string by exactly as much as g grows, so a string is always found at
// g(n, L) for the current n. Consequently every string starts at or before the
// pivot and ends at or after it, a longer string starts no later and ends no
// earlier than a shorter one, and the array only grows when a string longer
// than any before arrives.
//
// The empty string is not laid out (it has no byte to place); its ids are kept
// in a set of their own, so that equals("") finds exactly them. Empty
// patterns of starts_with, ends_with and contains match every non-empty
// string (all_strings()), never the empty one.
//
// Cells are BufferedBitmap<32> so that the bulk writer can batch insertions;
// positions are heap blocks, so growth moves pointers, never cells.
//
// Invariants:
//   * n is even; for every stored string positions_for(L) <= n;
//   * an id with a non-empty string s is in starts at g(n, |s|), in ends at
//     g + |s| - 1, in byte cell s[k] at g + k for each k, and in no other
//     cell; an id with the empty string is in empty_ids() only;
//   * each id has at most one string per PositionalBitmap;
//   * no cell has pending ids while the owner's lock is free.
//
// Thread safety: no lock of its own. The owning attribute map keeps it behind
// a reader-writer lock: expand_map, insert, push, flush, remove, retain_in
// and union_with need it for writing, the const members for reading. No
// member needs or touches the interpreter lock.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_POSITIONAL_BITMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_POSITIONAL_BITMAP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "index/core/structures/bitmap.h"
#include "index/core/structures/buffered_bitmap.h"

namespace vantrel {

class PositionalBitmap {
 public:
  using Cell = BufferedBitmap<32>;

  PositionalBitmap() = default;
  PositionalBitmap(const PositionalBitmap&) = delete;
  PositionalBitmap& operator=(const PositionalBitmap&) = delete;
  PositionalBitmap(PositionalBitmap&&) = default;
  PositionalBitmap& operator=(PositionalBitmap&&) = default;

  // The smallest position count that places a string of length `len`
  // (len >= 1) at a non-negative offset: len + 2 when even, len + 1 when odd.
  static constexpr size_t positions_for(size_t len) {
    return (len / 2) * 2 + 2;
  }

  // Number of positions (n); always even.
  size_t size() const { return positions_.size(); }

  // Grows (never shrinks) so that a string of length `len` can be placed:
  // to positions_for(len) positions when there are fewer. REQUIRES: write
  // lock. Pending ids in moved cells stay pending.
  void expand_map(size_t len);

  // Records `id` under `s`, growing first when `s` is longer than the array
  // can place; the cells' bitmaps are written directly.
  // REQUIRES: write lock; `id` holds no string in this index yet.
  void insert(std::string_view s, uint32_t id);

  // As insert, but through the cells' buffers (bulk writer); invisible to
  // queries until flush(). REQUIRES: write lock, held until flush() has run.
  void push(std::string_view s, uint32_t id);

  // Commits every pending id. REQUIRES: write lock.
  void flush();

  // Forgets `id` recorded under `s` (the string it was inserted with). A
  // string the array cannot place was never recorded: no-op.
  // REQUIRES: write lock; nothing pending.
  void remove(std::string_view s, uint32_t id);

  // Queries. Each returns a new bitmap owned by the caller.
  // REQUIRES: read lock; nothing pending.
  //
  // The ids whose string is exactly `s` (the empty string included).
  // With `base`, only ids of `base` are returned.
  Bitmap equals(std::string_view s, const Bitmap* base = nullptr) const;
  // The ids whose string begins with / ends with / contains `p`. An empty
  // pattern gives all_strings().
  Bitmap starts_with(std::string_view p) const;
  Bitmap ends_with(std::string_view p) const;
  Bitmap contains(std::string_view p) const;
  // Every id with a non-empty string.
  Bitmap all_strings() const;

  // The ids whose string is empty. The reference lives while the read lock
  // is held. REQUIRES: read lock.
  const Bitmap& empty_ids() const { return empty_ids_; }

  // True when no cell and no empty-string entry holds any id (pending ids
  // count). REQUIRES: read lock.
  bool is_empty() const;

  // Keeps only the ids in `keep`, in every cell and in the empty-string set.
  // REQUIRES: write lock; nothing pending.
  void retain_in(const Bitmap& keep);

  // Adds every string of `other` with its id, growing this array to
  // other's size first when it is smaller; both arrays are centred alike.
  // REQUIRES: write lock on this, read lock on `other`; nothing pending in
  // either; `other` is not this.
  void union_with(const PositionalBitmap& other);

 private:
  struct BytePosition {
    std::array<Cell, 256> byte_cells;
    Cell starts;
    Cell ends;
  };

  // Offset of a string of length `len` for the current size.
  // REQUIRES: 1 <= len and positions_for(len) <= size().
  size_t placement(size_t len) const {
    return positions_.size() / 2 - len / 2 - 1;
  }
  // Whether a string of length `len` (>= 1) could be recorded at all.
  bool can_place(size_t len) const {
    return positions_for(len) <= positions_.size();
  }

  void grow_to(size_t n);
  template <bool kBuffered>
  void record(std::string_view s, uint32_t id);

  // The ids that have p[i] at position `at` + i for every i, intersected
  // with `mark` and `limit` when given; added to `out`.
  void match_run_into(size_t at, std::string_view p, const Bitmap* mark,
                      Bitmap& out, const Bitmap* limit = nullptr) const;

  std::vector<std::unique_ptr<BytePosition>> positions_;
  Bitmap empty_ids_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_POSITIONAL_BITMAP_H_
