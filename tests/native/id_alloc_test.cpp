#include "index/core/id_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "common/check.h"

namespace vantrel {
namespace {

// The allocator is process-wide; each test drains what it allocated.

TEST(IdAlloc, CounterHandsOutIncreasingIds) {
  uint32_t a = allocate_id();
  uint32_t b = allocate_id();
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
  free_id(a);
  free_id(b);
  // Drain the two ids we returned so later tests see a fresh counter.
  EXPECT_EQ(allocate_id(), b);
  EXPECT_EQ(allocate_id(), a);
}

TEST(IdAlloc, MostRecentlyFreedIsReusedFirst) {
  free_id(7);
  free_id(9);
  EXPECT_EQ(allocate_id(), 9u);
  EXPECT_EQ(allocate_id(), 7u);
}

TEST(IdAlloc, CounterResumesAfterFreeListEmpties) {
  uint64_t next = id_alloc_internal::next_counter_value();
  uint32_t a = allocate_id();
  free_id(a);
  EXPECT_EQ(allocate_id(), a);
  EXPECT_EQ(allocate_id(), next + 1);
}

// Each half runs out at its own end, without wrapping and without taking
// from the other; a freed id goes back to its own half.
TEST(IdAlloc, ExhaustionFailsInsteadOfWrapping) {
  struct Half {
    IdKind kind;
    uint32_t last;
  };
  for (Half h : {Half{IdKind::kObject, kFirstElementId - 1},
                 Half{IdKind::kElement, 4294967295u}}) {
    uint64_t saved = id_alloc_internal::next_counter_value(h.kind);
    id_alloc_internal::set_next_counter_value(h.last - 1, h.kind);
    EXPECT_EQ(allocate_id(h.kind), h.last - 1);
    EXPECT_EQ(allocate_id(h.kind), h.last);
    EXPECT_FALSE(try_allocate_id(h.kind).has_value());
    EXPECT_THROW(allocate_id(h.kind), InternalError);
    clear_panicking();
    free_id(h.last);
    EXPECT_EQ(allocate_id(h.kind), h.last);
    id_alloc_internal::set_next_counter_value(saved, h.kind);
  }
  EXPECT_LT(allocate_id(IdKind::kObject), kFirstElementId);
  EXPECT_GE(allocate_id(IdKind::kElement), kFirstElementId);
}

// Many at once are the ids one at a time would give, freed ones first; a
// request larger than what is free takes nothing.
TEST(IdAlloc, ManyAtOnceMatchOneAtATime) {
  uint64_t saved = id_alloc_internal::next_counter_value(IdKind::kElement);
  const uint32_t last = 4294967295u;
  id_alloc_internal::set_next_counter_value(last - 2, IdKind::kElement);
  free_ids(std::vector<uint32_t>{kFirstElementId + 5, kFirstElementId + 9});
  std::vector<uint32_t> got{42};
  EXPECT_FALSE(try_allocate_ids(IdKind::kElement, 6, got));
  EXPECT_EQ(got, std::vector<uint32_t>{42});
  ASSERT_TRUE(try_allocate_ids(IdKind::kElement, 5, got));
  EXPECT_EQ(got,
            (std::vector<uint32_t>{42, kFirstElementId + 9, kFirstElementId + 5,
                                   last - 2, last - 1, last}));
  EXPECT_FALSE(try_allocate_id(IdKind::kElement).has_value());
  free_ids(std::vector<uint32_t>{last - 2, last - 1, last});
  EXPECT_EQ(allocate_id(IdKind::kElement), last);
  id_alloc_internal::set_next_counter_value(saved, IdKind::kElement);
}

TEST(IdAlloc, ConcurrentAllocationsAreUnique) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        uint32_t id = allocate_id();
        got[t].push_back(id);
        if (i % 3 == 0) {
          free_id(id);
          got[t].pop_back();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  size_t total = 0;
  for (auto& v : got) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), total);
  for (auto& v : got)
    for (uint32_t id : v) free_id(id);
}

}  // namespace
}  // namespace vantrel
