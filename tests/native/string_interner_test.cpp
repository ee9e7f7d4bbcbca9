#include "index/core/structures/string_interner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/check.h"

namespace vantrel {
namespace {

uint64_t constant_hash(std::string_view) { return 42; }

TEST(StrInterner, DenseIdsInOrderOfFirstInterning) {
  StrInterner in;
  EXPECT_EQ(in.intern("color"), 0u);
  EXPECT_EQ(in.intern("year"), 1u);
  uint64_t gen = in.generation();
  EXPECT_EQ(in.intern("color"), 0u);
  EXPECT_EQ(in.generation(), gen) << "a known name must not publish";
  EXPECT_EQ(in.resolve(1), "year");
}

TEST(StrInterner, EmptyStringIsAName) {
  StrInterner in;
  in.intern("a");
  EXPECT_EQ(in.intern(""), 1u);
  EXPECT_EQ(in.lookup(""), 1u);
}

TEST(StrInterner, CollidingHashesKeepTheirOwnIds) {
  StrInterner in(&constant_hash);
  EXPECT_EQ(in.intern("ab"), 0u);
  EXPECT_EQ(in.intern("cd"), 1u);
  EXPECT_EQ(in.intern("xyz"), 2u);
  EXPECT_EQ(in.lookup("ab"), 0u);
  EXPECT_EQ(in.lookup("cd"), 1u);
  EXPECT_EQ(in.lookup("ef"), std::nullopt);
  EXPECT_EQ(in.resolve(1), "cd");
}

TEST(StrInterner, LookupNeverAdds) {
  StrInterner in;
  EXPECT_EQ(in.lookup("probe"), std::nullopt);
  EXPECT_EQ(in.snapshot()->size(), 0u);
  EXPECT_EQ(in.generation(), 0u);
}

TEST(StrInterner, OldSnapshotDoesNotSeeNewNames) {
  StrInterner in;
  in.intern("a");
  auto before = in.snapshot();
  uint32_t id = in.intern("b");
  EXPECT_EQ(before->get("b"), std::nullopt);
  EXPECT_EQ(in.snapshot()->get("b"), id);
  EXPECT_EQ(before->resolve(0), "a");
}

TEST(StrInterner, ResolveOutOfRangeIsInternalError) {
  StrInterner in;
  EXPECT_THROW(in.snapshot()->resolve(3), InternalError);
  clear_panicking();
}

TEST(StrInterner, ConcurrentInterningOfOneNewNameGivesOneId) {
  for (InternHashFn hash : {&StrInterner::default_hash, &constant_hash}) {
    StrInterner in(hash);
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<std::vector<uint32_t>> got(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          got[t].push_back(in.intern("name" + std::to_string(i)));
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
    std::set<uint32_t> distinct(got[0].begin(), got[0].end());
    EXPECT_EQ(distinct.size(), 200u);
    EXPECT_EQ(in.snapshot()->size(), 200u);
  }
}

}  // namespace
}  // namespace vantrel
