/*
 * Every method branches on `large_`: when it is set it holds all the ids and `small_` is empty,
 * otherwise `small_` holds them sorted and without duplicates. Only insert and erase move the ids
 * from one form to the other.
 */
#include "index/core/structures/partner_set.h"

#include <algorithm>
#include <utility>

namespace vantrel {

PartnerSet::PartnerSet(const PartnerSet& other)
    : small_(other.small_),
      large_(other.large_ ? std::make_unique<Bitmap>(*other.large_) : nullptr) {
}

PartnerSet& PartnerSet::operator=(const PartnerSet& other) {
  if (this != &other) {
    // Copying first means a failed allocation leaves this set as it was; the move cannot throw.
    PartnerSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool PartnerSet::insert(uint32_t id) {
  if (large_) {
    if (large_->contains(id)) return false;
    large_->add(id);
    return true;
  }
  auto it = std::lower_bound(small_.begin(), small_.end(), id);
  if (it != small_.end() && *it == id) return false;
  if (small_.size() < kSmallLimit) {
    small_.insert(it, id);
    return true;
  }
  // Reached by the 33rd distinct id: the 32 held go into the bitmap, then the new one.
  large_ = std::make_unique<Bitmap>(small_.size(), small_.data());
  large_->add(id);
  small_.clear();
  small_.shrink_to_fit();
  return true;
}

bool PartnerSet::erase(uint32_t id) {
  if (large_) {
    if (!large_->contains(id)) return false;
    large_->remove(id);
    uint64_t n = large_->cardinality();
    // Going from 17 ids to 16 switches back; 17 further new ids must arrive before a bitmap is
    // built again.
    if (n <= kSmallLimit / 2) {
      // Sized first because the export writes through a raw pointer; its ascending order keeps
      // `small_` fit for binary search.
      small_.resize(n);
      large_->toUint32Array(small_.data());
      large_.reset();
    }
    return true;
  }
  auto it = std::lower_bound(small_.begin(), small_.end(), id);
  if (it == small_.end() || *it != id) return false;
  small_.erase(it);
  return true;
}

bool PartnerSet::empty() const {
  return large_ ? large_->isEmpty() : small_.empty();
}

Bitmap PartnerSet::to_bitmap() const {
  return large_ ? *large_ : Bitmap(small_.size(), small_.data());
}

void PartnerSet::collect(std::vector<uint32_t>& pending, Bitmap& out) const {
  if (large_) {
    out |= *large_;
  } else {
    // Appended behind other sets' ids, so `pending` as a whole may be unsorted and hold repeats.
    pending.insert(pending.end(), small_.begin(), small_.end());
  }
}

size_t PartnerSet::size() const {
  return large_ ? large_->cardinality() : small_.size();
}

uint32_t PartnerSet::first() const {
  return large_ ? large_->minimum() : small_.front();
}

}  // namespace vantrel
