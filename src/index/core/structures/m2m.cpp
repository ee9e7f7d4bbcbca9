#include "index/core/structures/m2m.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/check.h"

namespace vantrel {
namespace {

// Sorts the collected partner ids of a lookup so that the bitmap receives
// them container by container. Large batches (a lookup over most of the
// relation yields hundreds of thousands of ids) use an LSD radix sort,
// several times faster than a comparison sort there; digits equal in
// every id are skipped, which is the usual case for the high digit.
void sort_ids(std::vector<uint32_t>& ids) {
  constexpr size_t kRadixFrom = 1024;
  if (ids.size() < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  constexpr int kDigitBits = 11;
  constexpr uint32_t kBuckets = 1u << kDigitBits;
  std::vector<uint32_t> scratch(ids.size());
  for (int shift = 0; shift < 32; shift += kDigitBits) {
    std::array<uint32_t, kBuckets> count{};
    for (uint32_t id : ids) ++count[(id >> shift) & (kBuckets - 1)];
    if (count[(ids[0] >> shift) & (kBuckets - 1)] == ids.size()) continue;
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    for (uint32_t id : ids)
      scratch[count[(id >> shift) & (kBuckets - 1)]++] = id;
    ids.swap(scratch);
  }
}

}  // namespace

M2MU32::Partners::Partners(const Partners& other)
    : small_(other.small_),
      large_(other.large_ ? std::make_unique<Bitmap>(*other.large_) : nullptr) {
}

M2MU32::Partners& M2MU32::Partners::operator=(const Partners& other) {
  if (this != &other) {
    Partners copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool M2MU32::Partners::insert(uint32_t id) {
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
  large_ = std::make_unique<Bitmap>(small_.size(), small_.data());
  large_->add(id);
  small_.clear();
  small_.shrink_to_fit();
  return true;
}

bool M2MU32::Partners::erase(uint32_t id) {
  if (large_) {
    if (!large_->contains(id)) return false;
    large_->remove(id);
    uint64_t n = large_->cardinality();
    if (n <= kSmallLimit / 2) {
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

bool M2MU32::Partners::empty() const {
  return large_ ? large_->isEmpty() : small_.empty();
}

Bitmap M2MU32::Partners::to_bitmap() const {
  return large_ ? *large_ : Bitmap(small_.size(), small_.data());
}

void M2MU32::Partners::collect(std::vector<uint32_t>& pending,
                               Bitmap& out) const {
  if (large_) {
    out |= *large_;
  } else {
    pending.insert(pending.end(), small_.begin(), small_.end());
  }
}

bool M2MU32::link(Table& table, uint32_t from, uint32_t to) {
  return table[from].insert(to);
}

bool M2MU32::unlink(Table& table, uint32_t from, uint32_t to) {
  auto it = table.find(from);
  if (it == table.end() || !it->second.erase(to)) return false;
  if (it->second.empty()) table.erase(it);
  return true;
}

void M2MU32::insert(uint32_t parent, uint32_t child) {
  bool added = link(by_parent_, parent, child);
  bool mirrored = link(by_child_, child, parent);
  VANTREL_CHECK(added == mirrored, "parent links out of step for pair (%u, %u)",
                parent, child);
  if (added) ++pair_count_;
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  bool removed = unlink(by_parent_, parent, child);
  bool mirrored = unlink(by_child_, child, parent);
  VANTREL_CHECK(removed == mirrored,
                "parent links out of step for pair (%u, %u)", parent, child);
  if (removed) --pair_count_;
}

Bitmap M2MU32::lookup(const Table& table, const Bitmap& ids) {
  struct Walk {
    const Table* table;
    std::vector<uint32_t> pending;
    Bitmap out;
  } walk{&table, {}, {}};
  if (table.empty()) return Bitmap();
  ids.iterate(
      [](uint32_t id, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        auto it = w->table->find(id);
        if (it != w->table->end()) it->second.collect(w->pending, w->out);
        return true;
      },
      &walk);
  // A sorted batch lets the bitmap fill each container in one pass.
  sort_ids(walk.pending);
  walk.out.addMany(walk.pending.size(), walk.pending.data());
  return std::move(walk.out);
}

Bitmap M2MU32::lookup(const Table& table, uint32_t id) {
  auto it = table.find(id);
  return it == table.end() ? Bitmap() : it->second.to_bitmap();
}

Bitmap M2MU32::parents_of(const Bitmap& children) const {
  return lookup(by_child_, children);
}

Bitmap M2MU32::parents_of(uint32_t child) const {
  return lookup(by_child_, child);
}

Bitmap M2MU32::children_of(const Bitmap& parents) const {
  return lookup(by_parent_, parents);
}

Bitmap M2MU32::children_of(uint32_t parent) const {
  return lookup(by_parent_, parent);
}

}  // namespace vantrel
