/*
 * Checks a bitmap that takes pushed ids into a buffer of N slots first and moves them into the set
 * later. A push that finds the buffer full commits it before storing its own id, and flush commits
 * whatever is left, so a test must flush before it reads the whole set from bitmap(). Ids added
 * through bitmap() skip the buffer.
 */
#include "index/core/structures/buffered_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace vantrel {
namespace {

std::vector<uint32_t> ids_of(const Bitmap& b) {
  std::vector<uint32_t> out(b.cardinality());
  b.toUint32Array(out.data());
  return out;
}

TEST(BufferedBitmap, FullBufferIsCommittedByTheNextPush) {
  BufferedBitmap<64> cell;
  // Ids 1000 to 1063 fill all 64 slots without a commit; the 65th push moves them and leaves only
  // 5 pending.
  for (uint32_t i = 0; i < 64; ++i) cell.push(1000 + i);
  EXPECT_EQ(cell.pending(), 64u);
  EXPECT_TRUE(cell.bitmap().isEmpty());

  cell.push(5);
  EXPECT_EQ(cell.pending(), 1u);
  EXPECT_EQ(cell.bitmap().cardinality(), 64u);
  EXPECT_TRUE(cell.bitmap().contains(1000));
  EXPECT_TRUE(cell.bitmap().contains(1063));
  EXPECT_FALSE(cell.bitmap().contains(5));
  ASSERT_EQ(cell.pending_ids().size(), 1u);
  EXPECT_EQ(cell.pending_ids()[0], 5u);
}

TEST(BufferedBitmap, FlushWithNothingPendingChangesNothing) {
  BufferedBitmap<32> cell;
  cell.flush();
  EXPECT_TRUE(cell.bitmap().isEmpty());
  cell.bitmap().add(7);
  cell.flush();
  EXPECT_EQ(ids_of(cell.bitmap()), std::vector<uint32_t>{7});
  EXPECT_EQ(cell.pending(), 0u);
}

// Pushes (with duplicates and direct adds mixed in) against a std::set: after
// flush the bitmap holds every id ever pushed, for both capacities in use.
template <uint32_t N>
void check_against_model(uint32_t seed) {
  std::mt19937 rng(seed);
  BufferedBitmap<N> cell;
  std::set<uint32_t> model;
  for (int i = 0; i < 5000; ++i) {
    // 5000 draws from 3000 values must repeat some ids.
    uint32_t id = rng() % 3000;
    if (rng() % 10 == 0) {
      cell.bitmap().add(id);
    } else {
      cell.push(id);
    }
    model.insert(id);
    // Equality is allowed, since a full buffer waits for the next push.
    ASSERT_LE(cell.pending(), N);
  }
  cell.flush();
  EXPECT_EQ(cell.pending(), 0u);
  EXPECT_EQ(ids_of(cell.bitmap()),
            std::vector<uint32_t>(model.begin(), model.end()));
}

TEST(BufferedBitmap, FlushedBitmapHoldsEveryPushedId) {
  check_against_model<64>(1);
  check_against_model<32>(2);
}

TEST(BufferedBitmap, CopyIsIndependent) {
  BufferedBitmap<32> a;
  // One id is pending and one is already in the bitmap when the copy is made, so the copy must
  // carry both parts.
  a.push(1);
  a.bitmap().add(2);
  BufferedBitmap<32> b = a;
  b.push(3);
  b.flush();
  a.flush();
  EXPECT_EQ(ids_of(a.bitmap()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(ids_of(b.bitmap()), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(BufferedBitmap, SelfAssignmentKeepsTheIds) {
  BufferedBitmap<32> a;
  a.bitmap().add(4);
  a.push(5);
  BufferedBitmap<32>& alias = a;
  a = alias;
  a.flush();
  EXPECT_EQ(ids_of(a.bitmap()), (std::vector<uint32_t>{4, 5}));
}

}  // namespace
}  // namespace vantrel
