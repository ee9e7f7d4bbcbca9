/*
 * Checks a set of 32-bit ids that has three forms: an Inline array, a Large bitmap, and the Empty
 * state a move leaves behind. Helpers build a set in a chosen form, and ids_of turns one into a
 * sorted list, so a test can compare form and contents separately. Conversion follows lengths, not
 * distinct ids: add converts an array that already has three, and union_with converts when the
 * lengths of two arrays sum to more than four. The last test mixes the operations at random
 * against std::set and expects no exception.
 */
#include "index/core/structures/hybrid_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "common/check.h"

namespace vantrel {
namespace {

using Form = HybridSet::Form;
using Ids = std::vector<uint32_t>;

Ids ids_of(const Bitmap& b) {
  Ids out(b.cardinality());
  b.toUint32Array(out.data());
  return out;
}

Ids ids_of(const HybridSet& s) { return ids_of(s.to_bitmap()); }

// at(0) throws on an empty list, since a set starts from its first id. A fourth distinct id in the
// list makes the result Large.
HybridSet set_of(const Ids& ids) {
  HybridSet s(ids.at(0));
  for (size_t i = 1; i < ids.size(); ++i) s.add(ids[i]);
  return s;
}

// Builds an Inline set of up to four ids the way a merge does, since add
// never grows an array past three.
HybridSet inline_of(const Ids& ids) {
  HybridSet s(ids.at(0));
  // Each step adds a one-id set, so the length sums run 2, 3, 4 and stay within the array; a fifth
  // id would convert.
  for (size_t i = 1; i < ids.size(); ++i) s.union_with(HybridSet(ids[i]));
  return s;
}

// Pads with ids outside the test ranges until add converts, then takes the
// padding out again: the set stays Large.
HybridSet large_of(const Ids& ids) {
  HybridSet s = set_of(ids);
  // From one id, the first two pads fill the array to three and the third converts it. A list that
  // is Large already gets no padding.
  for (uint32_t pad = 0xFFFFFFF0u; s.form() != Form::kLarge; ++pad) {
    s.add(pad);
  }
  // The counter wraps from 0xFFFFFFFF to 0 after sixteen removals, which ends the loop. Pads that
  // were never added are removed without effect.
  for (uint32_t pad = 0xFFFFFFF0u; pad != 0; ++pad) s.remove(pad);
  return s;
}

HybridSet moved_out() {
  HybridSet s(1);
  HybridSet taken = std::move(s);
  return s;  // NOLINT(bugprone-use-after-move): Empty is the point
}

TEST(HybridSet, AddingAPresentIdAtTheLimitStillConverts) {
  HybridSet s = set_of({5, 7, 9});
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_EQ(ids_of(s), (Ids{5, 7, 9}));
  s.add(9);
  EXPECT_EQ(s.form(), Form::kLarge);
  EXPECT_EQ(ids_of(s), (Ids{5, 7, 9}));
}

TEST(HybridSet, RepeatedAddKeepsOneId) {
  // Below the limit a duplicate leaves the length at one, so the third add does not convert.
  HybridSet s = set_of({5, 5, 5});
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_EQ(ids_of(s), Ids{5});
}

TEST(HybridSet, RemovingEverythingKeepsTheForm) {
  HybridSet small = set_of({3, 1});
  small.remove(1);
  small.remove(2);
  small.remove(3);
  EXPECT_EQ(small.form(), Form::kInline);
  // An Inline array of length zero is empty but is not the Empty form, on which is_empty throws.
  EXPECT_TRUE(small.is_empty());

  HybridSet large = large_of({1, 2, 3, 4, 5});
  for (uint32_t id = 1; id <= 5; ++id) large.remove(id);
  EXPECT_EQ(large.form(), Form::kLarge);
  EXPECT_TRUE(large.is_empty());
  large.add(8);
  EXPECT_EQ(large.form(), Form::kLarge) << "never back to Inline";
  EXPECT_EQ(ids_of(large), Ids{8});
}

// The full union_with table, including the length-sum rule for two arrays.
TEST(HybridSet, UnionTable) {
  struct Case {
    const char* name;
    HybridSet self, other;
    Form want_form;
    Ids want;
  };
  // The sum counts shared ids twice: 1,2 with 2,3 gives 4 and stays Inline, while 1,2,3 with 1,2
  // gives 5 and becomes Large although only three ids remain.
  Case cases[] = {
      {"empty+empty", moved_out(), moved_out(), Form::kEmpty, {}},
      {"empty+inline", moved_out(), set_of({4, 2}), Form::kInline, {2, 4}},
      {"empty+large", moved_out(), large_of({6}), Form::kLarge, {6}},
      {"inline+empty", set_of({1}), moved_out(), Form::kInline, {1}},
      {"1,2 + 2,3", set_of({1, 2}), set_of({2, 3}), Form::kInline, {1, 2, 3}},
      {"1,2 + 3,4",
       set_of({1, 2}),
       set_of({3, 4}),
       Form::kInline,
       {1, 2, 3, 4}},
      {"1,2 + 2,3,4",
       set_of({1, 2}),
       set_of({2, 3, 4}),
       Form::kLarge,
       {1, 2, 3, 4}},
      {"1,2,3 + 1,2",
       set_of({1, 2, 3}),
       set_of({1, 2}),
       Form::kLarge,
       {1, 2, 3}},
      {"inline+large", set_of({1, 9}), large_of({5}), Form::kLarge, {1, 5, 9}},
      {"large+empty", large_of({7}), moved_out(), Form::kLarge, {7}},
      {"large+inline", large_of({7}), set_of({1, 8}), Form::kLarge, {1, 7, 8}},
      {"large+large",
       large_of({7, 100000}),
       large_of({7, 3}),
       Form::kLarge,
       {3, 7, 100000}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids other_before = ids_of(c.other);
    Form other_form = c.other.form();
    c.self.union_with(c.other);
    EXPECT_EQ(c.self.form(), c.want_form);
    EXPECT_EQ(ids_of(c.self), c.want);
    EXPECT_EQ(ids_of(c.other), other_before) << "other is read only";
    EXPECT_EQ(c.other.form(), other_form);
  }
}

TEST(HybridSet, UnionWithItselfFollowsTheLengthRule) {
  HybridSet two = set_of({1, 2});
  two.union_with(two);
  EXPECT_EQ(two.form(), Form::kInline);
  EXPECT_EQ(ids_of(two), (Ids{1, 2}));

  HybridSet three = set_of({1, 2, 3});
  three.union_with(three);
  EXPECT_EQ(three.form(), Form::kLarge);
  EXPECT_EQ(ids_of(three), (Ids{1, 2, 3}));

  HybridSet large = large_of({4, 5});
  large.union_with(large);
  EXPECT_EQ(ids_of(large), (Ids{4, 5}));
}

TEST(HybridSet, RetainIn) {
  Bitmap five_nine;
  five_nine.add(5);
  five_nine.add(9);

  HybridSet s = set_of({1, 5, 9});
  s.retain_in(five_nine);
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_EQ(ids_of(s), (Ids{5, 9}));
  s.retain_in(Bitmap());
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_TRUE(s.is_empty());

  HybridSet four = inline_of({1, 5, 9, 13});
  ASSERT_EQ(four.form(), Form::kInline);
  // The kept ids are the set's own. Both temporary vectors live to the end of the full expression,
  // so the data pointer stays valid while the bitmap is built.
  four.retain_in(
      Bitmap(ids_of(four.to_bitmap()).size(), ids_of(four.to_bitmap()).data()));
  EXPECT_EQ(ids_of(four), (Ids{1, 5, 9, 13})) << "all four survive";

  HybridSet large = large_of({1, 5, 9, 70000});
  large.retain_in(five_nine);
  EXPECT_EQ(large.form(), Form::kLarge);
  EXPECT_EQ(ids_of(large), (Ids{5, 9}));

  HybridSet empty = moved_out();
  empty.retain_in(five_nine);
  EXPECT_EQ(empty.form(), Form::kEmpty);
}

TEST(HybridSet, CopiesAreIndependent) {
  for (HybridSet original : {set_of({1, 2}), large_of({1, 2})}) {
    HybridSet copy = original;
    EXPECT_EQ(copy.form(), original.form());
    // A copy that shared its storage would show the changed ids in the original as well.
    copy.add(3);
    copy.remove(1);
    EXPECT_EQ(ids_of(original), (Ids{1, 2}));
    EXPECT_EQ(ids_of(copy), (Ids{2, 3}));
  }
}

TEST(HybridSet, SelfAssignmentKeepsTheIds) {
  for (HybridSet s : {set_of({1, 2}), large_of({1, 2})}) {
    HybridSet& alias = s;
    // An assignment that freed its own storage before reading the source would lose the ids here.
    s = alias;
    EXPECT_EQ(ids_of(s), (Ids{1, 2}));
  }
}

TEST(HybridSet, MovedOutSetIsEmptyAndCanBeRebuilt) {
  HybridSet s = large_of({1, 2});
  HybridSet taken = std::move(s);
  EXPECT_EQ(taken.form(), Form::kLarge);
  EXPECT_EQ(ids_of(taken), (Ids{1, 2}));
  EXPECT_EQ(s.form(), Form::kEmpty);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(s.to_bitmap().isEmpty());
  // Using an unrebuilt moved-out set is the owner's invariant violation.
  EXPECT_THROW(s.is_empty(), InternalError);
  EXPECT_THROW(s.remove(1), InternalError);
  // add is what makes a moved-out set usable again; it starts over as Inline even though the set
  // was Large before.
  s.add(4);
  EXPECT_EQ(s.form(), Form::kInline);
  EXPECT_EQ(ids_of(s), Ids{4});
  EXPECT_FALSE(s.is_empty());
}

// Random sequences of every public operation on sets created the way map
// entries are, against a std::set model. No sequence may reach the internal
// errors of the Empty form or of the array's capacity, and an Inline set
// never holds more than four ids.
TEST(HybridSet, RandomOperationsMatchSetModelWithoutInternalErrors) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    constexpr int kSets = 4;
    std::vector<HybridSet> sets;
    std::vector<std::set<uint32_t>> models(kSets);
    uint32_t range = round % 3 == 0 ? 12 : 200;
    for (int i = 0; i < kSets; ++i) {
      uint32_t first = rng() % range;
      sets.emplace_back(first);
      models[i].insert(first);
    }
    for (int step = 0; step < 60; ++step) {
      // i and j may be equal, so self-union and self-assignment can occur too.
      int i = rng() % kSets;
      int j = rng() % kSets;
      uint32_t id = rng() % range;
      HybridSet& s = sets[i];
      std::set<uint32_t>& m = models[i];
      ASSERT_NO_THROW({
        switch (rng() % 7) {
          case 0:
          case 1:
            s.add(id);
            m.insert(id);
            break;
          case 2:
            s.remove(id);
            m.erase(id);
            break;
          case 3:
            s.union_with(sets[j]);
            m.insert(models[j].begin(), models[j].end());
            break;
          case 4: {
            Bitmap keep;
            for (uint32_t k = 0; k < range; ++k) {
              if (rng() % 3 != 0) keep.add(k);
            }
            s.retain_in(keep);
            std::erase_if(m, [&](uint32_t v) { return !keep.contains(v); });
            break;
          }
          case 5:
            sets[j] = s;  // copy assignment
            models[j] = m;
            break;
          case 6:
            EXPECT_EQ(s.is_empty(), m.empty());
            break;
        }
      });
      // Each set began with one id and is not moved from during the steps, so the Empty form must
      // not appear.
      ASSERT_NE(s.form(), Form::kEmpty);
      // std::set iterates in ascending order, which matches ids_of. Only sets[i] is compared; a
      // target overwritten by the copy case is checked when a later step picks it.
      ASSERT_EQ(ids_of(s), Ids(m.begin(), m.end()));
    }
  }
}

}  // namespace
}  // namespace vantrel
