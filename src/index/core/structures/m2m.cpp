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
  if (by_child_.insert(child, parent)) ++pair_count_;
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  if (by_child_.erase(child, parent)) --pair_count_;
}

void M2MU32::remove_parents(const Bitmap& parents) {
  if (by_child_.empty() || parents.isEmpty()) return;
  std::vector<std::pair<uint32_t, uint32_t>> doomed;
  by_child_.for_each([&](uint32_t child, uint32_t parent) {
    if (parents.contains(parent)) doomed.emplace_back(child, parent);
  });
  for (const auto& [child, parent] : doomed) {
    VANTREL_CHECK(by_child_.erase(child, parent),
                  "pair (%u, %u) vanished while removed", parent, child);
    --pair_count_;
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
  return children().of(parents);
}

Bitmap M2MU32::children_of(uint32_t parent) const {
  Bitmap one;
  one.add(parent);
  return children_of(one);
}

M2MU32::Children M2MU32::children() const {
  Children out;
  by_child_.for_each([&](uint32_t child, uint32_t parent) {
    out.by_parent_.insert(parent, child);
  });
  return out;
}

Bitmap M2MU32::Children::of(const Bitmap& parents) const {
  std::vector<uint32_t> pending;
  Bitmap out;
  by_parent_.collect(parents, pending, out);
  return finish_lookup(pending, out);
}

}  // namespace vantrel
