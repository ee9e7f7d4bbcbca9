#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/check.h"
#include "index/core/structures/hybrid_set.h"
#include "index/core/structures/shards/hashmap.h"

namespace vantrel {
namespace {

// A key that carries its own stored hash, like the engine's values do. The
// hash is chosen by the test so that collisions and shard placement can be
// forced.
struct Key {
  int value;
  uint64_t stored_hash;
  uint64_t hash() const { return stored_hash; }
  bool operator==(const Key& o) const { return value == o.value; }
};

Key key(int v) { return {v, uint64_t(v) * 0x9e3779b97f4a7c15ull}; }

using Map = ShardedHashMap<Key, std::string>;

TEST(ShardedHashMap, GetOfAbsentKeyIsNoneAndChangesNothing) {
  Map m;
  EXPECT_EQ(m.get(key(1)), std::nullopt);
  EXPECT_TRUE(m.is_empty());
}

TEST(ShardedHashMap, IsEmptyFollowsInsertAndErase) {
  Map m = Map::with_shard_count();
  EXPECT_TRUE(m.is_empty());
  m.get_shard(key(3))->emplace(key(3), "three");
  EXPECT_FALSE(m.is_empty());
  EXPECT_EQ(m.get(key(3)), "three");
  m.get_shard(key(3))->erase(key(3));
  EXPECT_TRUE(m.is_empty());
}

TEST(ShardedHashMap, GetReturnsACopy) {
  Map m;
  m.get_shard(key(1))->emplace(key(1), "a");
  std::optional<std::string> copy = m.get(key(1));
  (*m.get_shard(key(1)))[key(1)] = "b";
  EXPECT_EQ(copy, "a");
  EXPECT_EQ(m.get(key(1)), "b");
}

TEST(ShardedHashMap, ShardIsMaskedWordHashOfStoredHash) {
  Key k{0, 0x0000000200000001ull};
  uint32_t s = (1u * kMix32Multiplier + 2u) * kMix32Multiplier;
  EXPECT_EQ(Map::shard_index(k), std::rotl(s, 15) & 15u);
}

// Keys that are different but share a stored hash must both be found: the
// map compares keys, the hash only places them.
TEST(ShardedHashMap, CollidingStoredHashesStayDistinct) {
  Map m;
  Key a{1, 42};
  Key b{2, 42};
  ASSERT_EQ(Map::shard_index(a), Map::shard_index(b));
  m.get_shard(a)->emplace(a, "a");
  m.get_shard(b)->emplace(b, "b");
  EXPECT_EQ(m.get(a), "a");
  EXPECT_EQ(m.get(b), "b");
  EXPECT_EQ(m.get(Key{3, 42}), std::nullopt);
}

// Random inserts, overwrites and erases against a std::map; then
// for_each_shard_mut must see every entry exactly once, each in its own
// shard, shard by shard.
TEST(ShardedHashMap, MatchesMapModelAndVisitsEveryEntryOnce) {
  std::mt19937 rng(3);
  Map m;
  std::map<int, std::string> model;
  for (int i = 0; i < 20000; ++i) {
    int v = rng() % 2000;
    if (rng() % 4 == 0) {
      m.get_shard(key(v))->erase(key(v));
      model.erase(v);
    } else {
      std::string s = std::to_string(i);
      (*m.get_shard(key(v)))[key(v)] = s;
      model[v] = s;
    }
  }
  for (int v = 0; v < 2000; ++v) {
    auto it = model.find(v);
    ASSERT_EQ(m.get(key(v)),
              it == model.end() ? std::nullopt : std::optional(it->second));
  }

  std::map<int, std::string> seen;
  uint32_t shard = 0;
  m.for_each_shard_mut([&](Map::Map& map) {
    for (auto& [k, val] : map) {
      EXPECT_EQ(Map::shard_index(k), shard);
      EXPECT_TRUE(seen.emplace(k.value, val).second) << "visited twice";
    }
    ++shard;
  });
  EXPECT_EQ(shard, Map::SHARD_COUNT);
  EXPECT_EQ(seen, model);
}

TEST(ShardedHashMap, ForEachShardMutCanRewriteEntries) {
  Map m;
  for (int v = 0; v < 100; ++v) m.get_shard(key(v))->emplace(key(v), "x");
  m.for_each_shard_mut([](Map::Map& map) {
    absl::erase_if(map, [](const auto& e) { return e.first.value % 2 == 0; });
    for (auto& e : map) e.second += "y";
  });
  for (int v = 0; v < 100; ++v) {
    EXPECT_EQ(m.get(key(v)),
              v % 2 == 0 ? std::nullopt : std::optional<std::string>("xy"));
  }
}

// The engine's use: value -> HybridSet, entries created holding their first
// id; an equality query copies the set under the read lock and converts the
// copy after the lock is gone.
TEST(ShardedHashMap, HybridSetValuesAreCopiedOut) {
  ShardedHashMap<Key, HybridSet> m;
  for (uint32_t id : {10u, 11u, 12u, 13u}) {
    auto shard = m.get_shard(key(7));
    auto [it, inserted] = shard->try_emplace(key(7), id);
    if (!inserted) it->second.add(id);
  }
  std::optional<HybridSet> copy = m.get(key(7));
  ASSERT_TRUE(copy.has_value());
  m.get_shard(key(7))->find(key(7))->second.remove(10);
  Bitmap ids = copy->to_bitmap();
  EXPECT_EQ(ids.cardinality(), 4u);
  EXPECT_TRUE(ids.contains(10));
  EXPECT_FALSE(m.get(key(7))->to_bitmap().contains(10));
}

TEST(ShardedHashMap, ConcurrentWritersOnDistinctKeys) {
  Map m;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int v = t * kPerThread + i;
        m.get_shard(key(v))->emplace(key(v), std::to_string(v));
        EXPECT_EQ(m.get(key(v)), std::to_string(v));
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  m.for_each_shard_mut([&](Map::Map& map) { total += map.size(); });
  EXPECT_EQ(total, size_t{kThreads * kPerThread});
}

// An internal failure while a shard is write-locked poisons that shard only.
TEST(ShardedHashMap, PoisonedShardFailsWhileOthersWork) {
  Map m;
  Key a = key(1);
  Key b = key(2);
  for (int v = 2; Map::shard_index(b) == Map::shard_index(a); ++v) b = key(v);
  m.get_shard(a)->emplace(a, "a");
  m.get_shard(b)->emplace(b, "b");

  EXPECT_THROW(
      {
        auto shard = m.get_shard(a);
        panic("failure while writing");
      },
      InternalError);
  clear_panicking();

  EXPECT_THROW(m.get(a), InternalError);
  clear_panicking();
  EXPECT_THROW(m.get_shard(a), InternalError);
  clear_panicking();
  EXPECT_EQ(m.get(b), "b");
  m.get_shard(b)->erase(b);
  // With every healthy shard empty, the walk has to reach the poisoned one.
  EXPECT_THROW(m.is_empty(), InternalError);
  clear_panicking();
}

}  // namespace
}  // namespace vantrel
