/*
 * Checks a hash map that keeps its first eight pairs in a Small form and moves to a Map form when
 * a ninth distinct key arrives. Most tests store a value type that counts its live instances in a
 * static they share; they zero it first and keep their maps in an inner block, so the closing
 * check for zero runs after destruction. A random test compares lookups, replaced values and
 * iteration with std::map, and the last one pins the printed text.
 */
#include "index/core/hybrid_hashmap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vantrel {
namespace {

// A value that counts how many of its kind are alive, to see that every value
// is released exactly once (no leak, no double release).
struct Tracked {
  static inline int alive = 0;
  int v = 0;
  explicit Tracked(int x) : v(x) { ++alive; }
  // A moved-from object still runs its destructor, so a move must count one more. Declaring it
  // also removes the implicit copies, which makes the type move-only.
  Tracked(Tracked&& o) noexcept : v(o.v) { ++alive; }
  Tracked& operator=(Tracked&& o) noexcept {
    v = o.v;
    return *this;
  }
  ~Tracked() { --alive; }
};

using Map = HybridHashmap<uint32_t, Tracked>;

std::vector<uint32_t> keys_in_order(const Map& m) {
  std::vector<uint32_t> out;
  m.for_each([&](uint32_t k, const Tracked&) { out.push_back(k); });
  return out;
}

TEST(HybridHashmap, EightKeysStaySmallTheNinthSwitchesForGood) {
  Tracked::alive = 0;
  {
    Map m;
    for (uint32_t k = 0; k < 8; ++k) EXPECT_FALSE(m.insert(k * 10, Tracked(k)));
    EXPECT_TRUE(m.is_small());
    EXPECT_EQ(m.len(), 8u);
    // Key 30 was filed with the value 3. A full Small map takes a replacement without switching,
    // since no ninth key appears.
    std::optional<Tracked> old = m.insert(30, Tracked(99));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->v, 3);
    EXPECT_TRUE(m.is_small());
    EXPECT_EQ(m.len(), 8u);
    // Replacing does not move the pair: first-insertion order.
    EXPECT_EQ(keys_in_order(m),
              (std::vector<uint32_t>{0, 10, 20, 30, 40, 50, 60, 70}));
    EXPECT_EQ(m.get(30)->v, 99);
    EXPECT_EQ(m.get(31), nullptr);

    EXPECT_FALSE(m.insert(80, Tracked(8)));
    EXPECT_FALSE(m.is_small());
    EXPECT_EQ(m.len(), 9u);
    for (uint32_t k = 0; k < 9; ++k) ASSERT_NE(m.get(k * 10), nullptr);
    EXPECT_EQ(m.get(30)->v, 99);

    std::optional<Tracked> again = m.insert(80, Tracked(-8));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->v, 8);
    EXPECT_EQ(m.len(), 9u);
    EXPECT_FALSE(m.is_small());  // never back, even though nothing grew
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(HybridHashmap, ReplacedValuesAreHandedBackOnceInBothForms) {
  Tracked::alive = 0;
  {
    Map m;
    for (int round = 0; round < 2; ++round) {
      // Round 0 works in the Small form, round 1 in the Map form.
      if (round == 1) {
        // These twenty keys join key 1 from round 0, which makes 21 pairs and forces the switch.
        for (uint32_t k = 100; k < 120; ++k) m.insert(k, Tracked(0));
      }
      // In round 1 this replaces the 2 left by round 0; the value handed back dies with the
      // statement, before the count is taken.
      m.insert(1, Tracked(1));
      int before = Tracked::alive;
      {
        std::optional<Tracked> old = m.insert(1, Tracked(2));
        ASSERT_TRUE(old);
        EXPECT_EQ(old->v, 1);
        EXPECT_EQ(Tracked::alive, before + 1);  // the old one, held here
      }
      EXPECT_EQ(Tracked::alive, before);
      EXPECT_EQ(m.get(1)->v, 2);
    }
    Map taken = m.take();
    EXPECT_EQ(m.len(), 0u);
    EXPECT_TRUE(m.is_small());
    EXPECT_EQ(taken.len(), 21u);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

// Random inserts against std::map, through the switch and well beyond it.
TEST(HybridHashmap, MatchesAMapModel) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    Tracked::alive = 0;
    {
      Map m;
      std::map<uint32_t, int> model;
      uint32_t key_range = 1 + rng() % 64;
      int ops = 1 + static_cast<int>(rng() % 200);
      bool switched = false;
      for (int i = 0; i < ops; ++i) {
        uint32_t k = rng() % key_range;
        int v = static_cast<int>(rng());
        std::optional<Tracked> old = m.insert(k, Tracked(v));
        auto it = model.find(k);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) ASSERT_EQ(old->v, it->second);
        model[k] = v;
        ASSERT_EQ(m.len(), model.size());
        // With a key range of eight or less the model never passes eight keys, and the map must
        // stay Small for the whole trial.
        switched = switched || model.size() > 8;
        ASSERT_EQ(m.is_small(), !switched);
      }
      // The two keys past the range were never inserted, so absent lookups are tested even when
      // every other key is present.
      for (uint32_t k = 0; k < key_range + 2; ++k) {
        auto it = model.find(k);
        const Tracked* got = m.get(k);
        ASSERT_EQ(got != nullptr, it != model.end());
        if (got) ASSERT_EQ(got->v, it->second);
      }
      std::map<uint32_t, int> seen;
      m.for_each([&](uint32_t k, const Tracked& t) {
        EXPECT_TRUE(seen.emplace(k, t.v).second);
      });
      EXPECT_EQ(seen, model);
      EXPECT_EQ(Tracked::alive, static_cast<int>(model.size()));
    }
    ASSERT_EQ(Tracked::alive, 0);
  }
}

TEST(HybridHashmap, PrintedForms) {
  HybridHashmap<uint32_t, int> m;
  auto print = [](std::string* out, const int& v) {
    *out += std::to_string(v);
  };
  std::string small;
  m.insert(3, 30);
  m.append_debug(&small, print);
  // The Small form prints eight placeholders whether or not a slot is filled; only len shows the
  // pair.
  EXPECT_EQ(small,
            "Small(SmallKVMap { keys: [_, _, _, _, _, _, _, _], values: "
            "[_, _, _, _, _, _, _, _], len: 1 })");
  for (uint32_t k = 10; k < 18; ++k) m.insert(k, static_cast<int>(k));
  std::string big;
  m.append_debug(&big, print);
  EXPECT_EQ(big.rfind("Map({", 0), 0u);
  EXPECT_NE(big.find("3: 30"), std::string::npos);
  EXPECT_NE(big.find("17: 17"), std::string::npos);
  EXPECT_EQ(big.substr(big.size() - 2), "})");
}

}  // namespace
}  // namespace vantrel
