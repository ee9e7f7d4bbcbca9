/*
 * Holds an id set in one of three forms: Empty, a small inline array, or a bitmap. Adding and
 * merging move a set towards the bitmap form as it grows; removing and intersecting keep the
 * current form, so an array or bitmap that loses its last id does not become Empty. That matters
 * because remove and is_empty panic on Empty, while the other operations accept it.
 */
#include "index/core/structures/hybrid_set.h"

#include <span>
#include <utility>

#include "common/check.h"

namespace vantrel {
namespace {

// All ids of a run go to the bitmap in one batch.
void add_run(Bitmap& b, std::span<const uint32_t> run) {
  b.addMany(run.size(), run.data());
}

Bitmap bitmap_of(std::span<const uint32_t> run) {
  return Bitmap(run.size(), run.data());
}

}  // namespace

HybridSet::HybridSet(uint32_t first_id)
    : rep_(std::in_place_type<CenteredArray>) {
  std::get<CenteredArray>(rep_).insert(first_id);
}

HybridSet& HybridSet::operator=(const HybridSet& other) {
  if (this != &other) rep_ = other.rep_;
  return *this;
}

HybridSet::HybridSet(HybridSet&& other) noexcept : rep_(std::move(other.rep_)) {
  // A moved-from variant still holds its old alternative, so the source is set to Empty
  // explicitly.
  other.rep_.emplace<Empty>();
}

HybridSet& HybridSet::operator=(HybridSet&& other) noexcept {
  // Without this test, a self-move would end by emptying the set.
  if (this != &other) {
    rep_ = std::move(other.rep_);
    other.rep_.emplace<Empty>();
  }
  return *this;
}

void HybridSet::add(uint32_t id) {
  if (std::holds_alternative<Empty>(rep_)) {
    rep_.emplace<CenteredArray>().insert(id);
  } else if (auto* a = std::get_if<CenteredArray>(&rep_)) {
    // The limit must not exceed 4, as insert panics on a full array. Membership is not checked
    // first, so adding an id already present at the limit still converts to a bitmap.
    if (a->len() < INLINE_ADD_LIMIT) {
      a->insert(id);
    } else {
      Bitmap b = bitmap_of(a->as_slice());
      b.add(id);
      rep_ = std::move(b);
    }
  } else {
    std::get<Bitmap>(rep_).add(id);
  }
}

void HybridSet::remove(uint32_t id) {
  if (auto* a = std::get_if<CenteredArray>(&rep_)) {
    a->remove(id);
  } else if (auto* b = std::get_if<Bitmap>(&rep_)) {
    b->remove(id);
  } else {
    panic("called remove on Empty");
  }
}

bool HybridSet::is_empty() const {
  if (const auto* a = std::get_if<CenteredArray>(&rep_)) return a->empty();
  if (const auto* b = std::get_if<Bitmap>(&rep_)) return b->isEmpty();
  panic("called is_empty on Empty");
}

void HybridSet::union_with(const HybridSet& other) {
  if (&other == this) {
    // The form rule counts both lengths even when they are the same set.
    HybridSet copy(other);
    // With three ids, 3 + 3 exceeds 4 and the set becomes a bitmap although its contents stay the
    // same; with two it stays an array.
    union_with(copy);
    return;
  }
  if (std::holds_alternative<Empty>(other.rep_)) return;
  const auto* other_array = std::get_if<CenteredArray>(&other.rep_);
  const auto* other_bitmap = std::get_if<Bitmap>(&other.rep_);

  if (std::holds_alternative<Empty>(rep_)) {
    rep_ = other.rep_;
  } else if (auto* a = std::get_if<CenteredArray>(&rep_)) {
    if (other_bitmap != nullptr) {
      Bitmap b = *other_bitmap;
      // The array's ids must be read before rep_ is assigned, which destroys the array that a
      // points to.
      add_run(b, a->as_slice());
      // The sum of lengths decides, not the size of the union: {1, 2, 3} with {2, 3} counts as 5
      // and becomes a bitmap, though only three ids result.
      rep_ = std::move(b);
    } else if (a->len() + other_array->len() > CenteredArray::ARRAY_CAPACITY) {
      Bitmap b = bitmap_of(a->as_slice());
      add_run(b, other_array->as_slice());
      rep_ = std::move(b);
    } else {
      a->union_with(*other_array);
    }
  } else {
    Bitmap& b = std::get<Bitmap>(rep_);
    if (other_bitmap != nullptr) {
      b |= *other_bitmap;
    } else {
      add_run(b, other_array->as_slice());
    }
  }
}

void HybridSet::retain_in(const Bitmap& keep) {
  if (auto* a = std::get_if<CenteredArray>(&rep_)) {
    // Re-inserting in ascending order re-centres the survivors; at most four
    // inserts into a fresh array stay within its capacity.
    CenteredArray kept;
    // Survivors go to a separate array because removing from *a during the loop would shift ids
    // under the span being read.
    for (uint32_t id : a->as_slice()) {
      if (keep.contains(id)) kept.insert(id);
    }
    *a = kept;
  } else if (auto* b = std::get_if<Bitmap>(&rep_)) {
    *b &= keep;
  }
}

Bitmap HybridSet::to_bitmap() const {
  if (const auto* a = std::get_if<CenteredArray>(&rep_)) {
    return bitmap_of(a->as_slice());
  }
  if (const auto* b = std::get_if<Bitmap>(&rep_)) return *b;
  return Bitmap();
}

}  // namespace vantrel
