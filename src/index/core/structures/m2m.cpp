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
  bool mirrored = by_child_.insert(child, parent);
  VANTREL_CHECK(added == mirrored, "parent links out of step for pair (%u, %u)",
                parent, child);
  if (added) ++pair_count_;
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  bool removed = unlink(by_parent_, parent, child);
  bool mirrored = by_child_.erase(child, parent);
  VANTREL_CHECK(removed == mirrored,
                "parent links out of step for pair (%u, %u)", parent, child);
  if (removed) --pair_count_;
}

void M2MU32::remove_parents(const Bitmap& parents) {
  if (by_parent_.empty()) return;
  std::vector<uint32_t> children;
  auto drop = [&](Table::iterator it) {
    const uint32_t parent = it->first;
    children.clear();
    Bitmap large;
    it->second.collect(children, large);
    for (uint32_t child : large) children.push_back(child);
    for (uint32_t child : children) {
      bool mirrored = by_child_.erase(child, parent);
      VANTREL_CHECK(mirrored, "parent links out of step for pair (%u, %u)",
                    parent, child);
      --pair_count_;
    }
    by_parent_.erase(it);
  };
  if (by_parent_.size() < parents.cardinality()) {
    for (auto it = by_parent_.begin(); it != by_parent_.end();) {
      auto here = it++;
      if (parents.contains(here->first)) drop(here);
    }
  } else {
    for (uint32_t parent : parents) {
      auto it = by_parent_.find(parent);
      if (it != by_parent_.end()) drop(it);
    }
  }
}

namespace {

// Sorted, the batch fills each container of the bitmap in one pass.
Bitmap finish_lookup(std::vector<uint32_t>& pending, Bitmap& out) {
  sort_ids(pending);
  out.addMany(pending.size(), pending.data());
  return std::move(out);
}

}  // namespace

Bitmap M2MU32::parents_of(const Bitmap& children) const {
  std::vector<uint32_t> pending;
  Bitmap out;
  by_child_.collect(children, pending, out);
  return finish_lookup(pending, out);
}

Bitmap M2MU32::parents_of(uint32_t child) const {
  return by_child_.holders_of(child);
}

Bitmap M2MU32::children_of(const Bitmap& parents) const {
  std::vector<uint32_t> pending;
  Bitmap out;
  if (by_parent_.empty()) return out;
  for (uint32_t parent : parents) {
    auto it = by_parent_.find(parent);
    if (it != by_parent_.end()) it->second.collect(pending, out);
  }
  return finish_lookup(pending, out);
}

Bitmap M2MU32::children_of(uint32_t parent) const {
  auto it = by_parent_.find(parent);
  return it == by_parent_.end() ? Bitmap() : it->second.to_bitmap();
}

}  // namespace vantrel
