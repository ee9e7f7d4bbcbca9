#include "index/core/stored_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace vantrel {
namespace {

// Native tests have no host: an "object" is an address nobody reads, and
// releasing a reference does nothing.
void* object_for(uint32_t id) {
  return reinterpret_cast<void*>(uintptr_t{id} * 16 + 16);
}

void put(StoredItems& table, uint32_t id, uint32_t writes = 0) {
  table.set(id, HostRef(object_for(id)), writes, /*filed_at=*/id ^ 7);
}

// The table against a map, after every step: find, find_many (in ascending
// and in mixed order), for_each, and a page count that follows the ids
// stored rather than the ids ever seen.
void expect_matches(const StoredItems& table,
                    const std::map<uint32_t, uint32_t>& model,
                    const std::vector<uint32_t>& probes) {
  for (uint32_t id : probes) {
    const StoredItem* slot = table.find(id);
    auto it = model.find(id);
    if (it == model.end()) {
      EXPECT_EQ(slot, nullptr) << id;
      continue;
    }
    ASSERT_NE(slot, nullptr) << id;
    EXPECT_EQ(slot->object(), object_for(id));
    EXPECT_EQ(slot->writes, it->second);
    EXPECT_EQ(slot->filed_at, id ^ 7);
  }
  std::vector<const StoredItem*> many(probes.size());
  table.find_many(probes.data(), probes.size(), many.data());
  for (size_t i = 0; i < probes.size(); ++i) {
    const StoredItem* slot = table.find(probes[i]);
    if (slot != nullptr) {
      EXPECT_EQ(many[i], slot) << probes[i];
    } else if (many[i] != nullptr) {
      EXPECT_EQ(many[i]->object(), nullptr) << probes[i];
    }
  }
  std::map<uint32_t, uint32_t> seen;
  table.for_each([&](const StoredItem& slot) {
    const auto id = static_cast<uint32_t>(
        (reinterpret_cast<uintptr_t>(slot.object()) - 16) / 16);
    EXPECT_TRUE(seen.emplace(id, slot.writes).second) << id;
    return true;
  });
  EXPECT_EQ(seen, model);
  std::map<uint32_t, int> pages;
  for (const auto& [id, writes] : model) ++pages[id >> StoredItems::kPageBits];
  EXPECT_EQ(table.page_count(), pages.size());
  // No block is more than four times what its pages need.
  EXPECT_LE(table.slot_capacity(), 4 * pages.size() * StoredItems::kPageSize);
}

TEST(StoredItems, RandomSetsAndClearsMatchAMap) {
  for (uint32_t spread : {40u, 5000u, 1u << 30}) {
    std::mt19937 rng(spread);
    std::uniform_int_distribution<uint32_t> pick(1, spread);
    StoredItems table;
    std::map<uint32_t, uint32_t> model;
    uint64_t changes = table.changes();
    for (int step = 0; step < 3000; ++step) {
      const uint32_t id = pick(rng);
      if (rng() % 3 == 0) {
        HostRef dropped = table.clear(id);
        EXPECT_EQ(dropped.get(), model.count(id) ? object_for(id) : nullptr);
        EXPECT_EQ(table.changes() > changes, model.erase(id) == 1);
      } else {
        const auto writes = static_cast<uint32_t>(step);
        put(table, id, writes);
        model[id] = writes;
        EXPECT_GT(table.changes(), changes);
      }
      changes = table.changes();
      if (step % 500 == 0 || step == 2999) {
        std::vector<uint32_t> probes;
        for (int i = 0; i < 200; ++i) probes.push_back(pick(rng));
        for (const auto& [id, writes] : model) probes.push_back(id);
        expect_matches(table, model, probes);
        std::sort(probes.begin(), probes.end());
        expect_matches(table, model, probes);
      }
    }
  }
}

TEST(StoredItems, PagesGoWithTheirLastObject) {
  StoredItems table;
  // Ids far apart: a page each, not a page per stretch of ids between them.
  for (uint32_t k = 1; k <= 1000; ++k) put(table, k * 100'003);
  EXPECT_EQ(table.page_count(), 1000u);
  EXPECT_EQ(table.slot_capacity(), 1000u * StoredItems::kPageSize);
  for (uint32_t k = 1; k <= 1000; ++k) {
    EXPECT_EQ(table.clear(k * 100'003).get(), object_for(k * 100'003));
  }
  EXPECT_EQ(table.page_count(), 0u);
  // Dense ids share pages; a page stays while any of its slots holds one.
  for (uint32_t id = 0; id < 64; ++id) put(table, id);
  EXPECT_EQ(table.page_count(), 64 / StoredItems::kPageSize);
  // A whole chunk is one block of its slots, and its block shrinks as it
  // empties.
  for (uint32_t id = 0; id < 1024; ++id) put(table, id);
  EXPECT_EQ(table.slot_capacity(), 1024u);
  for (uint32_t id = 1; id < 1024; ++id) table.clear(id);
  EXPECT_EQ(table.page_count(), 1u);
  EXPECT_EQ(table.slot_capacity(), StoredItems::kPageSize);
  ASSERT_NE(table.find(0), nullptr);
  // Clearing an empty slot, or an id never stored, changes nothing.
  const uint64_t changes = table.changes();
  EXPECT_EQ(table.clear(1).get(), nullptr);
  EXPECT_EQ(table.clear(1u << 31).get(), nullptr);
  EXPECT_EQ(table.changes(), changes);
  EXPECT_EQ(table.page_count(), 1u);
}

}  // namespace
}  // namespace vantrel
