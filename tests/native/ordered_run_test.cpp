#include "index/core/structures/ordered_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace vantrel {
namespace {

using Key = OrderedRun::Key;

bool before(const Key& a, const Key& b) {
  return a.head != b.head ? a.head < b.head : a.significand < b.significand;
}

// Keys at random, or mostly rising (each past every key before it, so that
// they go on the end of the run's main part), inserted one at a time or in
// batches.
class OrderedRunModel
    : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// Random inserts, removals (from the rebuilt vector and from the delta) and
// reinsertions of removed ids, across many rebuilds: every range read, with
// and without bounds and limits, every count and the walk in both
// directions agree with a plain map.
TEST_P(OrderedRunModel, RangesAndCountsMatchAModelAcrossRebuilds) {
  const auto [rising, batched] = GetParam();
  std::mt19937_64 rng(5);
  OrderedRun run;
  std::map<uint32_t, Key> model;  // id -> key
  uint64_t top = 0;
  auto random_key = [&rng, &top, rising = rising] {
    if (rising && rng() % 8 != 0) {
      top += rng() % 3;  // ties with the last key too
      return Key{2, top};
    }
    return Key{static_cast<uint16_t>(rng() % 3), rng() % 40};
  };
  std::vector<OrderedRun::Entry> batch;
  auto insert = [&](const Key& k, uint32_t id) {
    if (!batched) {
      run.insert({k.significand, id, k.head});
      return;
    }
    batch.push_back({k.significand, id, k.head});
    if (rng() % 16 == 0) {
      run.insert_many(std::move(batch));
      batch.clear();
    }
  };
  auto settle = [&] {
    run.insert_many(std::move(batch));
    batch.clear();
  };
  auto check = [&](int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(run.size(), model.size());
    std::vector<std::pair<std::pair<uint16_t, uint64_t>, uint32_t>> sorted;
    for (const auto& [id, k] : model) {
      sorted.push_back({{k.head, k.significand}, id});
    }
    std::sort(sorted.begin(), sorted.end());
    for (bool descending : {false, true}) {
      std::vector<uint32_t> walked;
      run.walk(descending, [&](const OrderedRun::Entry& e) {
        walked.push_back(e.id);
        return true;
      });
      std::vector<uint32_t> expected;
      for (const auto& entry : sorted) expected.push_back(entry.second);
      if (descending) std::reverse(expected.begin(), expected.end());
      ASSERT_EQ(walked, expected) << "descending " << descending;
    }
    for (int q = 0; q < 20; ++q) {
      Key lo = random_key(), hi = random_key();
      bool lo_in = rng() % 2, hi_in = rng() % 2;
      bool open_lo = rng() % 5 == 0, open_hi = rng() % 5 == 0;
      Bitmap expect;
      for (const auto& [id, k] : model) {
        bool above = open_lo || (lo_in ? !before(k, lo) : before(lo, k));
        bool below = open_hi || (hi_in ? !before(hi, k) : before(k, hi));
        if (above && below) expect.add(id);
      }
      Bitmap got;
      got.add(999999);  // replaced on success, kept on refusal
      size_t limit = rng() % 2 ? SIZE_MAX : rng() % 400;
      bool all = run.collect(open_lo ? nullptr : &lo, lo_in,
                             open_hi ? nullptr : &hi, hi_in, limit, got);
      if (all) {
        EXPECT_EQ(got, expect);
        EXPECT_LE(expect.cardinality(), limit);
      } else {
        EXPECT_TRUE(got.contains(999999));
        EXPECT_GT(expect.cardinality() + 2000, limit);  // refusals are near
      }
      uint64_t exact = 0;
      for (const auto& [id, k] : model) {
        exact += !before(k, lo) && !before(lo, k);
      }
      EXPECT_GE(run.count_at_least(lo), exact);
    }
  };
  uint32_t next_id = 0;
  for (int round = 0; round < 60; ++round) {
    for (int op = 0; op < 300; ++op) {
      if (model.empty() || rng() % 3) {
        Key k = random_key();
        uint32_t id = next_id++;
        insert(k, id);
        model[id] = k;
      } else {
        settle();  // what is erased must be in the run
        auto it = model.lower_bound(static_cast<uint32_t>(rng() % next_id));
        if (it == model.end()) it = model.begin();
        run.erase({it->second.significand, it->first, it->second.head});
        if (rng() % 2) {  // the id comes back with another key
          Key k = random_key();
          insert(k, it->first);
          it->second = k;
        } else {
          model.erase(it);
        }
      }
    }
    settle();
    check(round);
  }
  Bitmap keep;
  for (const auto& [id, k] : model) {
    if (id % 3) keep.add(id);
  }
  run.retain_in(keep);
  std::erase_if(model, [&](const auto& e) { return !keep.contains(e.first); });
  check(-1);
  OrderedRun other;
  for (uint32_t i = 0; i < 50; ++i) {
    Key k = random_key();
    other.insert({k.significand, next_id + i, k.head});
    model[next_id + i] = k;
  }
  run.add_all(other);
  check(-2);
}

INSTANTIATE_TEST_SUITE_P(KeysAndFillings, OrderedRunModel,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Bool()));

}  // namespace
}  // namespace vantrel
