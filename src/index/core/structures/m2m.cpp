/*
 * Keeps the pairs in one table keyed by child, so they go in child first, the reverse of the
 * public argument order. Climbing to parents reads that table directly, while going down first
 * builds a mirrored table in a full pass. Set lookups in both directions end in the same merge
 * step.
 */
#include "index/core/structures/m2m.h"

#include <utility>

#include "common/check.h"

namespace vantrel {

void M2MU32::insert(uint32_t parent, uint32_t child) {
  if (by_child_.insert(child, parent)) ++pair_count_;
}

void M2MU32::remove(uint32_t parent, uint32_t child) {
  if (by_child_.erase(child, parent)) --pair_count_;
}

void M2MU32::remove_parents(const Bitmap& parents) {
  if (by_child_.empty() || parents.isEmpty()) return;
  // Gathered first, since erasing inside for_each would change the table during its own walk. With
  // (parent, child) pairs (7,1), (8,1), (7,2) and parents {7}, two are erased and the count drops
  // from 3 to 1.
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

// The holders met one at a time join those of the shared entries.
Bitmap finish_lookup(std::vector<uint32_t>& pending, Bitmap& out) {
  Bitmap found = Bitmap::of_ids(pending);
  if (out.isEmpty()) return found;
  out |= found;
  // A reference parameter is not moved from implicitly; a plain return would copy the bitmap.
  return std::move(out);
}

}  // namespace

Bitmap M2MU32::parents_of(const Bitmap& children) const {
  std::vector<uint32_t> pending;
  // Most children have one parent.
  pending.reserve(children.cardinality());
  Bitmap out;
  by_child_.collect(children, pending, out);
  return finish_lookup(pending, out);
}

Bitmap M2MU32::parents_of(std::span<const uint32_t> children) const {
  std::vector<uint32_t> pending;
  pending.reserve(children.size());
  Bitmap out;
  by_child_.collect(children, pending, out);
  return finish_lookup(pending, out);
}

Bitmap M2MU32::parents_of(uint32_t child) const {
  return by_child_.holders_of(child);
}

Bitmap M2MU32::children_of(const Bitmap& parents) const {
  // Rebuilds the whole parent side on each call, even for one id.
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
    // Later changes to the relation do not reach this copy.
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
