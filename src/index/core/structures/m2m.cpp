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

void M2MU32::insert(uint32_t parent, uint32_t child) {
  bool added = by_parent_.insert(parent, child);
  bool mirrored = by_child_.insert(child, parent);
  VANTREL_CHECK(added == mirrored, "parent links out of step for pair (%u, %u)",
                parent, child);
  if (added) ++pair_count_;
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  bool removed = by_parent_.erase(parent, child);
  bool mirrored = by_child_.erase(child, parent);
  VANTREL_CHECK(removed == mirrored,
                "parent links out of step for pair (%u, %u)", parent, child);
  if (removed) --pair_count_;
}

void M2MU32::remove_parents(const Bitmap& parents) {
  if (by_parent_.empty()) return;
  for (uint32_t parent : parents) {
    if (!by_parent_.has(parent)) continue;
    for (uint32_t child : by_parent_.holders_of(parent)) {
      bool dropped = by_parent_.erase(parent, child);
      bool mirrored = by_child_.erase(child, parent);
      VANTREL_CHECK(dropped && mirrored,
                    "parent links out of step for pair (%u, %u)", parent,
                    child);
      --pair_count_;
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
  by_parent_.collect(parents, pending, out);
  return finish_lookup(pending, out);
}

Bitmap M2MU32::children_of(uint32_t parent) const {
  return by_parent_.holders_of(parent);
}

}  // namespace vantrel
