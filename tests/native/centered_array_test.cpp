/*
 * Checks a sorted set of up to four ids kept as one contiguous run inside a fixed array, where
 * start() tells which slot the run begins at. Inserts and unions can move the run, so the tests
 * compare its contents and, where placement matters, its start. Anything that would need a fifth
 * slot throws InternalError, so the random test at the end limits its steps to the room left.
 */
#include "index/core/structures/centered_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "common/check.h"

namespace vantrel {
namespace {

std::vector<uint32_t> run(const CenteredArray& a) {
  return {a.as_slice().begin(), a.as_slice().end()};
}

// Inserts one at a time in the given order, so a list longer than four throws.
CenteredArray of(std::initializer_list<uint32_t> ids) {
  CenteredArray a;
  for (uint32_t id : ids) a.insert(id);
  return a;
}

// Invariants every operation must keep: the run fits and strictly ascends.
void expect_well_formed(const CenteredArray& a) {
  ASSERT_LE(a.start() + a.len(), CenteredArray::ARRAY_CAPACITY);
  for (size_t i = 1; i < a.as_slice().size(); ++i) {
    ASSERT_LT(a.as_slice()[i - 1], a.as_slice()[i]);
  }
}

TEST(CenteredArray, InsertionsCentreTheRun) {
  CenteredArray a;
  a.insert(5);
  EXPECT_EQ(a.start(), 2u);
  EXPECT_EQ(a.slots()[2], 5u);
  EXPECT_EQ(run(a), std::vector<uint32_t>{5});

  a.insert(7);
  EXPECT_EQ(a.start(), 2u);
  EXPECT_EQ(run(a), (std::vector<uint32_t>{5, 7}));

  a.insert(9);  // touches the right end first: re-centred to slot 1
  EXPECT_EQ(a.start(), 1u);
  EXPECT_EQ(run(a), (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_EQ(a.slots()[1], 5u);
  EXPECT_EQ(a.slots()[3], 9u);
}

TEST(CenteredArray, InsertAtFrontShiftsLeft) {
  CenteredArray a = of({5, 7});
  ASSERT_EQ(a.start(), 2u);
  a.insert(3);
  // 5 and 7 were in slots 2 and 3; the smaller id makes the run begin at 0, so the three ids now
  // take slots 0 to 2.
  EXPECT_EQ(a.start(), 0u);
  EXPECT_EQ(run(a), (std::vector<uint32_t>{3, 5, 7}));
}

TEST(CenteredArray, PresentIdChangesNoElement) {
  CenteredArray a = of({5, 7, 9});
  a.insert(7);
  EXPECT_EQ(run(a), (std::vector<uint32_t>{5, 7, 9}));
  a.insert(5);
  EXPECT_EQ(run(a), (std::vector<uint32_t>{5, 7, 9}));
}

TEST(CenteredArray, RemovingTheOnlyIdKeepsStart) {
  CenteredArray a = of({5});
  a.remove(6);
  EXPECT_EQ(run(a), std::vector<uint32_t>{5});
  a.remove(5);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.start(), 2u);
}

TEST(CenteredArray, FourthInsertFillsAndFifthIsInternalError) {
  CenteredArray a = of({4, 1, 3, 2});
  EXPECT_EQ(run(a), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_THROW(a.insert(9), InternalError);
  EXPECT_THROW(a.insert(2), InternalError) << "full even for a present id";
  EXPECT_EQ(run(a), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(CenteredArray, UnionTable) {
  struct Case {
    std::vector<uint32_t> a, b, want;
    // Equals (4 - n) / 2 rounded down for n ids in the union: 3 give 0, 1 or 2 give 1, none gives
    // 2. So {2} with {} ends at 1, although inserting 2 alone leaves the start at 2.
    uint32_t want_start;
  };
  const Case cases[] = {
      {{1, 4}, {4, 9}, {1, 4, 9}, 0},
      {{2}, {}, {2}, 1},
      {{}, {}, {}, 2},
      {{3}, {3}, {3}, 1},
      {{1, 3}, {2, 4}, {1, 2, 3, 4}, 0},
      {{7, 8, 9}, {1}, {1, 7, 8, 9}, 0},
      {{1, 2, 3}, {1, 2}, {1, 2, 3}, 0},  // overlap: fits without a fifth slot
      {{5, 6}, {5, 6}, {5, 6}, 1},
  };
  for (const Case& c : cases) {
    CenteredArray a;
    CenteredArray b;
    for (uint32_t id : c.a) a.insert(id);
    for (uint32_t id : c.b) b.insert(id);
    a.union_with(b);
    EXPECT_EQ(run(a), c.want);
    EXPECT_EQ(a.start(), c.want_start);
    EXPECT_EQ(run(b), c.b) << "the other array is read only";
  }
}

TEST(CenteredArray, UnionNeedingAFifthSlotIsInternalErrorAndKeepsSelf) {
  CenteredArray a = of({1, 2, 3});
  CenteredArray b = of({4, 5});
  EXPECT_THROW(a.union_with(b), InternalError);
  EXPECT_EQ(run(a), (std::vector<uint32_t>{1, 2, 3}));
}

// Random inserts and merges (within the capacity preconditions) and removes
// against a std::set, checking the contents and the placement invariants
// after every step.
TEST(CenteredArray, MatchesSetModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    CenteredArray a;
    std::set<uint32_t> model;
    for (int step = 0; step < 12; ++step) {
      uint32_t id = rng() % 8;
      // 0 merges, 1 and 2 insert, 3 and 4 remove. A full array removes on 1 and 2 as well, because
      // insert would throw even for a present id.
      uint32_t op = rng() % 5;
      if (op == 0) {
        CenteredArray b;
        // Draws at most as many ids as a has free slots, so the union fits even with no overlap:
        // with 3 ids in a, n is 0 or 1, and with 4 it is 0.
        for (uint32_t n = rng() % (5 - a.len()); n > 0; --n) {
          uint32_t other = rng() % 8;
          b.insert(other);
          model.insert(other);
        }
        a.union_with(b);
      } else if (op <= 2 && a.len() <= 3) {
        a.insert(id);
        model.insert(id);
      } else {
        a.remove(id);
        model.erase(id);
      }
      expect_well_formed(a);
      ASSERT_EQ(run(a), std::vector<uint32_t>(model.begin(), model.end()));
    }
  }
}

}  // namespace
}  // namespace vantrel
