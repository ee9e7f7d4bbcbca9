// BufferedBitmap<N>: a Roaring bitmap with a small inline buffer of pending
// ids in front of it.
//
// Adding ids one at a time to a Roaring bitmap pays a container lookup per id.
// The bulk writer adds ids to many cells at once, so each cell collects up to
// N ids in its buffer and hands them over in one batch insertion. A full
// buffer is flushed lazily: by the push that finds it full, not by the push
// that fills it. The owner flushes whatever is left when its bulk pass ends.
//
// Representation:
//   buffer_[0 .. pending_-1]  ids pushed but not yet in bitmap_
//   bitmap_                   ids already committed
// The set the cell stands for is bitmap_ plus the pending ids. Duplicates in
// the buffer are harmless: the bitmap is a set.
//
// Invariants:
//   * 0 <= pending_ <= N;
//   * whenever the lock of the structure that contains the cell is free,
//     pending_ == 0. Only a bulk writer, holding that lock for its whole
//     pass, leaves ids pending, and it flushes every cell before releasing
//     the lock. All readers and the single-id insert and remove paths
//     therefore use bitmap() directly.
//
// Thread safety: none of its own; the containing structure's lock covers the
// cell. REQUIRES for every member: the caller holds that lock (for writing
// for the non-const members).
//
// Copying copies the bitmap and the pending ids; the copy owns its bitmap.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_BUFFERED_BITMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_BUFFERED_BITMAP_H_

#include <array>
#include <cstdint>
#include <span>

#include "common/check.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

template <uint32_t N>
class BufferedBitmap {
  static_assert(N > 0, "a buffered bitmap needs room for at least one id");

 public:
  static constexpr uint32_t kCapacity = N;

  BufferedBitmap() = default;
  BufferedBitmap(const BufferedBitmap&) = default;
  BufferedBitmap(BufferedBitmap&&) noexcept = default;
  BufferedBitmap& operator=(BufferedBitmap&&) noexcept = default;
  BufferedBitmap& operator=(const BufferedBitmap&) = default;

  // Queues `id`; when the buffer is already full, first commits its N ids
  // to the bitmap in one batch. No allocation unless a batch is committed.
  void push(uint32_t id) {
    if (pending_ == N) commit();
    buffer_[pending_++] = id;
  }

  // Commits the pending ids, if any, in one batch. pending() is 0 after.
  void flush() {
    if (pending_ > 0) commit();
  }

  // The committed ids. The reference lives as long as the cell; reads must
  // happen with nothing pending (see Invariants).
  Bitmap& bitmap() { return bitmap_; }
  const Bitmap& bitmap() const { return bitmap_; }

  uint32_t pending() const { return pending_; }

  // The ids pushed since the last commit, in push order.
  std::span<const uint32_t> pending_ids() const {
    return {buffer_.data(), pending_};
  }

 private:
  void commit() {
    VANTREL_CHECK(pending_ <= N,
                  "range end index %u out of range for slice "
                  "of length %u",
                  pending_, N);
    bitmap_.addMany(pending_, buffer_.data());
    pending_ = 0;
  }

  std::array<uint32_t, N> buffer_{};
  Bitmap bitmap_;
  uint32_t pending_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_BUFFERED_BITMAP_H_
