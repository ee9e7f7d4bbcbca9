#include "index/core/structures/bitmap.h"

#include <new>
#include <utility>
#include <vector>

namespace vantrel {

namespace api = ::roaring::api;

Bitmap Bitmap::adopt(api::roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  Bitmap out;
  out.r_ = *r;
  // Only the header: the containers now belong to `out`.
  ::roaring_free(r);
  return out;
}

void Bitmap::copy_from(const Bitmap& other) {
  if (api::roaring_bitmap_overwrite(&r_, &other.r_)) return;
  // A failed overwrite has freed the target's containers but may still count
  // them: forget them before releasing what is left.
  r_.high_low_container.size = 0;
  api::roaring_bitmap_clear(&r_);
  throw std::bad_alloc();
}

Bitmap::Bitmap(const Bitmap& other) : Bitmap() { copy_from(other); }

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) copy_from(other);
  return *this;
}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    api::roaring_bitmap_clear(&r_);
    r_ = other.r_;
    api::roaring_bitmap_init_cleared(&other.r_);
  }
  return *this;
}

Bitmap Bitmap::fastunion(size_t n, const Bitmap* const* inputs) {
  std::vector<const api::roaring_bitmap_t*> raw(n);
  for (size_t i = 0; i < n; ++i) raw[i] = &inputs[i]->r_;
  return adopt(api::roaring_bitmap_or_many(n, raw.data()));
}

}  // namespace vantrel
