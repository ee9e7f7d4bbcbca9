/*
 * Keeps up to four ids sorted in a fixed buffer, without allocating. Insertion and removal locate
 * the id with a binary search, whose position counts from start_ rather than from slot 0, then
 * shift ids by one slot. Merging builds its result in a separate buffer and replaces the whole
 * run.
 */
#include "index/core/structures/centered_array.h"

#include <algorithm>

#include "common/check.h"

namespace vantrel {

CenteredArray::Found CenteredArray::search(uint32_t id) const {
  if (len_ == 0) return {false, 0};
  const uint32_t* run = slots_.data() + start_;
  uint32_t base = 0;
  uint32_t size = len_;
  while (size > 1) {
    uint32_t half = size / 2;
    uint32_t mid = base + half;
    // Keeps run[base] <= id unless base is still 0, so the comparisons after the loop settle the
    // result: in {3, 7, 9}, id 8 ends at base 1 and gets position 2.
    if (run[mid] <= id) base = mid;
    size -= half;
  }
  if (run[base] == id) return {true, base};
  return {false, run[base] < id ? base + 1 : base};
}

void CenteredArray::move_run(uint32_t new_start) {
  // std::copy handles the overlapping leftward move, copy_backward the
  // rightward one.
  uint32_t* first = slots_.data() + start_;
  if (new_start < start_) {
    std::copy(first, first + len_, slots_.data() + new_start);
  } else {
    std::copy_backward(first, first + len_, slots_.data() + new_start + len_);
  }
  start_ = new_start;
}

void CenteredArray::insert(uint32_t id) {
  if (len_ > ARRAY_CAPACITY - 1) panic("CenteredArray full");
  // Leaves a free slot after the run, which the right shift below needs: two ids in slots 2 and 3
  // move to 1 and 2.
  if (start_ == 0 || start_ + len_ >= ARRAY_CAPACITY) {
    uint32_t centre = (ARRAY_CAPACITY - len_) / 2;
    if (centre != start_) move_run(centre);
  }
  Found f = search(id);
  if (f.found) return;
  uint32_t* run = slots_.data() + start_;
  if (start_ != 0 && f.pos < len_ / 2) {
    // The left part is the shorter side and there is a free slot before it.
    std::copy(run, run + f.pos, run - 1);
    --start_;
  } else {
    std::copy_backward(run + f.pos, run + len_, run + len_ + 1);
  }
  slots_[start_ + f.pos] = id;
  ++len_;
}

void CenteredArray::remove(uint32_t id) {
  Found f = search(id);
  if (!f.found) return;
  uint32_t* run = slots_.data() + start_;
  if (start_ + f.pos < len_ / 2) {
    std::copy_backward(run, run + f.pos, run + f.pos + 1);
    ++start_;
  } else {
    std::copy(run + f.pos + 1, run + len_, run + f.pos);
  }
  --len_;
}

void CenteredArray::union_with(const CenteredArray& other) {
  std::array<uint32_t, ARRAY_CAPACITY> merged{};
  uint32_t n = 0;
  auto emit = [&](uint32_t v) {
    VANTREL_CHECK(n < ARRAY_CAPACITY,
                  "index out of bounds: the len is %u but the index is %u",
                  ARRAY_CAPACITY, n);
    merged[n++] = v;
  };
  std::span<const uint32_t> a = as_slice();
  std::span<const uint32_t> b = other.as_slice();
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = a[i];
    uint32_t y = b[j];
    emit(std::min(x, y));
    // Equal heads advance both sides, so a shared id is emitted once: {2, 5} with {5, 9} gives {2,
    // 5, 9}.
    if (x <= y) ++i;
    if (y <= x) ++j;
  }
  for (; i < a.size(); ++i) emit(a[i]);
  for (; j < b.size(); ++j) emit(b[j]);

  // Span a views slots_, as does b when other is this array, so the buffer is overwritten only
  // after both are read.
  slots_ = merged;
  start_ = 0;
  len_ = n;
  if (n <= 2) move_run((ARRAY_CAPACITY - n) / 2);
}

}  // namespace vantrel
