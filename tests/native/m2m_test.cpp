#include "index/core/structures/m2m.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

using Ids = std::vector<uint32_t>;

Ids ids_of(const Bitmap& b) {
  Ids out(b.cardinality());
  b.toUint32Array(out.data());
  return out;
}

Bitmap bitmap_of(const Ids& ids) { return Bitmap(ids.size(), ids.data()); }

TEST(M2MU32, SinglePair) {
  M2MU32 r;
  r.insert(5, 9);
  EXPECT_EQ(ids_of(r.parents_of(bitmap_of({9}))), Ids{5});
  EXPECT_EQ(ids_of(r.children_of(bitmap_of({5}))), Ids{9});
  EXPECT_TRUE(r.has_child(9));
  EXPECT_FALSE(r.has_child(5));
  EXPECT_FALSE(r.is_empty());
  EXPECT_EQ(r.pair_count(), 1u);
}

TEST(M2MU32, EmptyRelationAnswersEmptySets) {
  M2MU32 r;
  EXPECT_TRUE(r.is_empty());
  EXPECT_TRUE(r.parents_of(bitmap_of({0, 1, 7})).isEmpty());
  EXPECT_TRUE(r.children_of(bitmap_of({0, 1, 7})).isEmpty());
  EXPECT_TRUE(r.parents_of(3).isEmpty());
  EXPECT_FALSE(r.has_child(0));
}

// Two children of one parent whose digits together cover a third id must not
// make that third id look like a child of the parent.
TEST(M2MU32, PartnersOfDifferentPairsDoNotCombine) {
  M2MU32 r;
  r.insert(1, 1);
  r.insert(1, 16);
  EXPECT_TRUE(r.parents_of(bitmap_of({17})).isEmpty());
  EXPECT_FALSE(r.has_child(17));
  EXPECT_EQ(ids_of(r.children_of(bitmap_of({1}))), (Ids{1, 16}));
  EXPECT_EQ(ids_of(r.parents_of(bitmap_of({1, 16, 17}))), Ids{1});
}

// Removing one pair leaves a pair that shares digits with it intact.
TEST(M2MU32, RemoveTakesOutExactlyOnePair) {
  M2MU32 r;
  r.insert(2, 7);
  r.insert(18, 7);
  r.remove(2, 7);
  EXPECT_TRUE(r.has_child(7));
  EXPECT_EQ(ids_of(r.parents_of(bitmap_of({7}))), Ids{18});
  EXPECT_EQ(ids_of(r.children_of(bitmap_of({18}))), Ids{7});
  EXPECT_TRUE(r.children_of(bitmap_of({2})).isEmpty());
  EXPECT_EQ(r.pair_count(), 1u);

  r.remove(18, 7);
  EXPECT_FALSE(r.has_child(7));
  EXPECT_TRUE(r.is_empty());
}

TEST(M2MU32, InsertIsIdempotentAndRemoveOfAbsentPairChangesNothing) {
  M2MU32 r;
  r.insert(3, 4);
  r.insert(3, 4);
  EXPECT_EQ(r.pair_count(), 1u);
  r.remove(4, 3);  // the reversed pair was never recorded
  r.remove(3, 5);
  EXPECT_EQ(r.pair_count(), 1u);
  EXPECT_TRUE(r.has_child(4));
  r.remove(3, 4);
  EXPECT_TRUE(r.is_empty());
  EXPECT_FALSE(r.has_child(4));
}

// An id with many partners crosses into the bitmap form and back; the
// answers stay exact on both sides.
TEST(M2MU32, ManyPartnersSwitchFormAndStayExact) {
  M2MU32 r;
  constexpr uint32_t kMany = 200;
  for (uint32_t c = 0; c < kMany; ++c) r.insert(7, 1000 + c * 3);
  for (uint32_t p = 0; p < kMany; ++p) r.insert(p * 5, 42);
  EXPECT_EQ(r.children_of(7).cardinality(), kMany);
  EXPECT_EQ(r.parents_of(42).cardinality(), kMany);
  for (uint32_t c = 0; c < kMany; c += 2) r.remove(7, 1000 + c * 3);
  for (uint32_t p = 0; p + 3 < kMany; ++p) r.remove(p * 5, 42);
  Ids odd;
  for (uint32_t c = 1; c < kMany; c += 2) odd.push_back(1000 + c * 3);
  EXPECT_EQ(ids_of(r.children_of(7)), odd);
  EXPECT_EQ(ids_of(r.parents_of(42)), (Ids{985, 990, 995}));
  EXPECT_EQ(ids_of(r.parents_of(bitmap_of({42, 1003}))),
            (Ids{7, 985, 990, 995}));
}

TEST(M2MU32, CopyIsDeep) {
  M2MU32 a;
  for (uint32_t c = 0; c < 100; ++c) a.insert(1, c);
  a.insert(2, 5);
  M2MU32 b = a;
  b.remove(1, 5);
  b.insert(3, 5);
  EXPECT_EQ(ids_of(a.parents_of(5)), (Ids{1, 2}));
  EXPECT_EQ(ids_of(b.parents_of(5)), (Ids{2, 3}));
  EXPECT_EQ(a.children_of(1).cardinality(), 100u);
  a = a;  // self-assignment keeps everything
  EXPECT_EQ(a.pair_count(), 101u);
  // Copy-assigning over a filled relation and moving leave no page shared
  // between two relations (the sanitizer build catches a double free).
  b = a;
  EXPECT_EQ(ids_of(b.parents_of(5)), (Ids{1, 2}));
  M2MU32 c = std::move(b);
  EXPECT_EQ(ids_of(c.parents_of(5)), (Ids{1, 2}));
  c = std::move(a);
  EXPECT_EQ(c.children_of(1).cardinality(), 100u);
}

// Random inserts and removes against a std::set of pairs; every lookup, in
// both directions and for sets of ids, must return exactly the model's
// partners. Ids are drawn from small ranges so that ids get many partners
// and pairs collide often; one range reaches high ids.
TEST(M2MU32, MatchesPairSetModel) {
  struct Shape {
    uint32_t parents, children, base;
  };
  const Shape shapes[] = {
      {20, 20, 0}, {4, 300, 0}, {300, 4, 0}, {64, 64, 0xFFFFFF00u}};
  std::mt19937 rng(5);
  for (const Shape& shape : shapes) {
    M2MU32 r;
    std::set<std::pair<uint32_t, uint32_t>> model;
    auto draw_parent = [&] { return shape.base + rng() % shape.parents; };
    auto draw_child = [&] { return shape.base + rng() % shape.children; };
    for (int step = 0; step < 6000; ++step) {
      uint32_t p = draw_parent();
      uint32_t c = draw_child();
      if (rng() % 3 == 0) {
        r.remove(p, c);
        model.erase({p, c});
      } else {
        r.insert(p, c);
        model.insert({p, c});
      }
      if (step % 97 != 0) continue;

      ASSERT_EQ(r.pair_count(), model.size());
      ASSERT_EQ(r.is_empty(), model.empty());
      Ids query_children;
      Ids query_parents;
      for (int k = 0; k < 5; ++k) {
        query_children.push_back(draw_child());
        query_parents.push_back(draw_parent());
      }
      std::set<uint32_t> want_parents;
      std::set<uint32_t> want_children;
      std::set<uint32_t> known_children;
      for (auto [mp, mc] : model) {
        known_children.insert(mc);
        for (uint32_t q : query_children) {
          if (q == mc) want_parents.insert(mp);
        }
        for (uint32_t q : query_parents) {
          if (q == mp) want_children.insert(mc);
        }
      }
      ASSERT_EQ(ids_of(r.parents_of(bitmap_of(query_children))),
                Ids(want_parents.begin(), want_parents.end()));
      ASSERT_EQ(ids_of(r.children_of(bitmap_of(query_parents))),
                Ids(want_children.begin(), want_children.end()));
      ASSERT_EQ(ids_of(r.children().of(bitmap_of(query_parents))),
                Ids(want_children.begin(), want_children.end()));
      for (uint32_t q : query_children) {
        ASSERT_EQ(r.has_child(q), known_children.count(q) == 1) << q;
      }
    }
    // Emptying the relation pair by pair leaves nothing behind.
    for (auto [p, c] : model) r.remove(p, c);
    EXPECT_TRUE(r.is_empty());
    EXPECT_EQ(r.pair_count(), 0u);
    for (uint32_t c = 0; c < shape.children; ++c) {
      ASSERT_FALSE(r.has_child(shape.base + c));
    }
  }
}

// Removing every pair of a set of parents, whether the set is smaller or
// larger than the relation's parents, leaves exactly the other pairs, in
// both directions.
TEST(M2MU32, RemoveParentsTakesOutExactlyTheirPairs) {
  std::mt19937 rng(11);
  for (uint32_t drawn : {3u, 40u, 400u}) {
    SCOPED_TRACE(drawn);
    M2MU32 r;
    std::set<std::pair<uint32_t, uint32_t>> model;
    for (int i = 0; i < 3000; ++i) {
      // Parent 0 has many children (the bitmap form of a partner set).
      uint32_t p = i % 5 == 0 ? 0 : rng() % 100;
      uint32_t c = rng() % 200;
      r.insert(p, c);
      model.insert({p, c});
    }
    Ids parents;
    for (uint32_t i = 0; i < drawn; ++i) parents.push_back(rng() % 500);
    r.remove_parents(bitmap_of(parents));
    std::set<uint32_t> gone(parents.begin(), parents.end());
    std::erase_if(model, [&](auto pair) { return gone.count(pair.first); });
    ASSERT_EQ(r.pair_count(), model.size());
    for (uint32_t c = 0; c < 200; ++c) {
      std::set<uint32_t> want;
      for (auto [mp, mc] : model) {
        if (mc == c) want.insert(mp);
      }
      ASSERT_EQ(ids_of(r.parents_of(c)), Ids(want.begin(), want.end())) << c;
      ASSERT_EQ(r.has_child(c), !want.empty()) << c;
    }
    for (uint32_t p = 0; p < 100; ++p) {
      std::set<uint32_t> want;
      for (auto [mp, mc] : model) {
        if (mp == p) want.insert(mc);
      }
      ASSERT_EQ(ids_of(r.children_of(p)), Ids(want.begin(), want.end())) << p;
    }
  }
}

// Lookups over a large share of a big relation (large batches of partner
// ids, spread over the whole id range) against the pair model.
TEST(M2MU32, LargeLookupsMatchPairModel) {
  std::mt19937 rng(9);
  M2MU32 r;
  std::set<std::pair<uint32_t, uint32_t>> model;
  Ids children;
  Ids parents;
  for (int i = 0; i < 30000; ++i) {
    uint32_t c = rng() % 4 == 0 ? rng() : rng() % 20000;
    uint32_t p = rng() % 2 == 0 ? rng() : 1000000 + rng() % 50000;
    r.insert(p, c);
    model.insert({p, c});
    children.push_back(c);
    parents.push_back(p);
  }
  for (int round = 0; round < 3; ++round) {
    Ids query_children;
    Ids query_parents;
    for (uint32_t c : children) {
      if (rng() % 3 != 0) query_children.push_back(c);
    }
    for (uint32_t p : parents) {
      if (rng() % 3 != 0) query_parents.push_back(p);
    }
    Bitmap qc = bitmap_of(query_children);
    Bitmap qp = bitmap_of(query_parents);
    std::set<uint32_t> want_parents;
    std::set<uint32_t> want_children;
    for (auto [p, c] : model) {
      if (qc.contains(c)) want_parents.insert(p);
      if (qp.contains(p)) want_children.insert(c);
    }
    ASSERT_EQ(ids_of(r.parents_of(qc)),
              Ids(want_parents.begin(), want_parents.end()));
    // The same lookup from the ids read out of the set.
    Ids qc_ids = ids_of(qc);
    ASSERT_EQ(ids_of(r.parents_of(std::span<const uint32_t>(qc_ids))),
              Ids(want_parents.begin(), want_parents.end()));
    ASSERT_EQ(ids_of(r.children_of(qp)),
              Ids(want_children.begin(), want_children.end()));
    // Drop a third of the pairs between rounds.
    for (auto it = model.begin(); it != model.end();) {
      if (rng() % 3 == 0) {
        r.remove(it->first, it->second);
        it = model.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// A child's holders move between the one-slot form and a shared set as
// holders come and go; the two largest ids cannot be written into a slot
// and must still be found, alone or with others.
TEST(M2MU32, HolderFormsAndTheLargestIds) {
  const uint32_t top = 0xFFFFFFFFu;
  const Ids holders_in_turn[] = {
      {7}, {7, 9}, {9}, {top}, {top - 1, top}, {top - 1}, {0, top}, {}};
  M2MU32 r;
  Ids current;
  for (const Ids& want : holders_in_turn) {
    for (uint32_t h : current) r.remove(h, 42);
    for (uint32_t h : want) r.insert(h, 42);
    current = want;
    EXPECT_EQ(ids_of(r.parents_of(42)), want);
    EXPECT_EQ(ids_of(r.parents_of(bitmap_of({41, 42, 43}))), want);
    EXPECT_EQ(r.has_child(42), !want.empty());
    EXPECT_FALSE(r.has_child(43));
  }
  EXPECT_TRUE(r.is_empty());
  // Children at the top of the id range, held by small ids.
  r.insert(1, top);
  r.insert(2, top - 1);
  EXPECT_EQ(ids_of(r.parents_of(bitmap_of({top - 1, top}))), (Ids{1, 2}));
}

// Held ids that crowd a range, from far up the id space, are looked up
// through a directory of their pages; held ids spread thin go through the
// page table alone. A relation passes from one to the other as children
// come (in order, in reverse, below and above the range, one far away) and
// go (all but a few), and when copied or moved: every lookup must stay
// exact throughout.
TEST(M2MU32, LookupsStayExactAsHeldIdsCrowdAndThinOut) {
  std::mt19937 rng(4);
  M2MU32 r;
  std::set<std::pair<uint32_t, uint32_t>> model;  // (parent, child)
  auto check = [&](const M2MU32& rel, const char* phase) {
    SCOPED_TRACE(phase);
    Ids all_children;
    Ids some_children;
    for (auto [p, c] : model) all_children.push_back(c);
    for (uint32_t c : all_children) {
      if (rng() % 4 == 0) some_children.push_back(c);
    }
    // Ids next to held ones and far from them, held by nobody.
    for (uint32_t c : {0u, 1u, 4'999'999u, 5'000'001u, 0x7FFFFFFFu}) {
      some_children.push_back(c);
    }
    std::sort(some_children.begin(), some_children.end());
    for (const Ids* query : {&all_children, &some_children}) {
      Bitmap q = bitmap_of(*query);
      std::set<uint32_t> want;
      for (auto [p, c] : model) {
        if (q.contains(c)) want.insert(p);
      }
      ASSERT_EQ(ids_of(rel.parents_of(q)), Ids(want.begin(), want.end()));
    }
    std::map<uint32_t, Ids> parents_by_child;
    for (auto [p, c] : model) parents_by_child[c].push_back(p);
    for (uint32_t c : some_children) {
      Ids want = parents_by_child[c];
      std::sort(want.begin(), want.end());
      ASSERT_EQ(ids_of(rel.parents_of(c)), want) << "child " << c;
      ASSERT_EQ(rel.has_child(c), !want.empty()) << "child " << c;
    }
  };
  auto add = [&](uint32_t c) {
    uint32_t p = c / 2 + rng() % 3;
    r.insert(p, c);
    model.insert({p, c});
  };
  const uint32_t base = 5'000'000;
  for (uint32_t c = base; c < base + 20'000; c += 2) add(c);
  check(r, "a dense range far up");
  for (uint32_t c = base - 2; c > base - 6'000; c -= 3) add(c);
  check(r, "growing downwards");
  for (uint32_t c = base + 20'000; c < base + 40'000; c += 5) add(c);
  check(r, "growing upwards");
  add(4'000'000'000u);
  check(r, "one child far away");
  for (uint32_t c = base + 40'000; c < base + 200'000; c += 2) add(c);
  check(r, "crowded again");
  for (auto it = model.begin(); it != model.end();) {
    if (rng() % 20 != 0) {
      r.remove(it->first, it->second);
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  check(r, "thinned out");
  for (uint32_t c = base + 1; c < base + 30'000; c += 2) add(c);
  check(r, "crowded once more");
  M2MU32 copy(r);
  check(copy, "a copy");
  M2MU32 moved(std::move(copy));
  check(moved, "moved");
}

}  // namespace
}  // namespace vantrel
