#include "index/core/structures/positional_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "index/core/structures/string_run.h"

namespace vantrel {
namespace {

Bitmap ids(std::initializer_list<uint32_t> list) {
  Bitmap b;
  for (uint32_t x : list) b.add(x);
  return b;
}

// The run's order is the strings' unsigned byte order over the kept bytes,
// then the length, then the id: entries drawn from bytes at the edges of
// the signed and unsigned ranges, near-equal lengths and ids.
TEST(StringRun, OrderIsUnsignedBytesThenLengthThenId) {
  std::mt19937 rng(3);
  const char alphabet[] = {'\x00', '\x01', '\x7f', '\x80', '\xfe', '\xff', 'a'};
  auto random_entry = [&] {
    std::string s(rng() % 14, 'a');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    return StringRunTraits::entry_of(s, rng() % 3);
  };
  auto reference = [](const StringRunTraits::Entry& a,
                      const StringRunTraits::Entry& b) {
    int c = std::memcmp(a.bytes, b.bytes, StringRunTraits::kRunBytes);
    if (c != 0) return c < 0;
    if (a.len != b.len) return a.len < b.len;
    return a.id < b.id;
  };
  StringRunTraits::Order order;
  for (int i = 0; i < 20000; ++i) {
    auto a = random_entry();
    auto b = i % 4 == 0 ? a : random_entry();
    if (i % 8 == 0) b.id = a.id + 1;
    ASSERT_EQ(order(a, b), reference(a, b)) << i;
    ASSERT_EQ(order(b, a), reference(b, a)) << i;
  }
}

TEST(PositionalBitmap, PlacementGrowsToAnEvenCountWithRoomAroundThePivot) {
  struct Case {
    size_t len;
    size_t positions;
  };
  for (Case c : {Case{1, 2}, Case{2, 4}, Case{3, 4}, Case{4, 6}, Case{5, 6}}) {
    PositionalBitmap pb(0);
    pb.insert(std::string(c.len, 'x'), 1);
    EXPECT_EQ(pb.size(), c.positions) << "length " << c.len;
  }
  PositionalBitmap pb(0);
  pb.insert("", 1);
  EXPECT_EQ(pb.size(), 0u) << "the empty string is not laid out";
}

// Strings inserted one at a time reach the cells in batches; until then
// every query finds them as it finds the filed ones: equalities and
// prefixes longer than the run keeps (read off the run and narrowed by the
// cells, or from the cells alone when the run's range is too broad),
// suffixes, substrings, all strings, and a removal of one.
TEST(PositionalBitmap, WaitingStringsAnswerLikeFiledOnes) {
  const std::string head = "abcdefghijk";
  ASSERT_EQ(head.size(), StringRunTraits::kRunBytes);
  for (size_t run_floor : {size_t{1}, PositionalBitmap::kRunFloor}) {
    for (size_t waiting : {size_t{2}, size_t{10}, PositionalBitmap::kTailLimit,
                           PositionalBitmap::kTailLimit + 5}) {
      SCOPED_TRACE("run floor " + std::to_string(run_floor) + ", " +
                   std::to_string(waiting) + " single inserts");
      PositionalBitmap pb(0, run_floor);
      std::map<uint32_t, std::string> model;
      auto put = [&](uint32_t id, const std::string& s) {
        pb.insert(s, id);
        model[id] = s;
      };
      put(1, head + "zz");  // laid out by the first string: in the cells
      for (uint32_t i = 0; i < waiting; ++i) {
        put(10 + i, head + (i % 2 == 0 ? "zz" : "zy") + std::to_string(i));
      }
      pb.remove(model.at(11), 11);
      model.erase(11);
      auto select = [&](auto match) {
        Bitmap b;
        for (const auto& [id, s] : model) {
          if (match(s)) b.add(id);
        }
        return b;
      };
      const std::string zz = head + "zz";
      const std::string some = model.at(10);
      EXPECT_EQ(pb.equals(zz), select([&](auto& s) { return s == zz; }));
      EXPECT_EQ(pb.equals(some), select([&](auto& s) { return s == some; }));
      for (const std::string& p : {zz, head + "zy", head + "z", head}) {
        EXPECT_EQ(pb.starts_with(p),
                  select([&](auto& s) { return s.starts_with(p); }))
            << p;
      }
      EXPECT_EQ(pb.ends_with("1"),
                select([](auto& s) { return s.ends_with("1"); }));
      EXPECT_EQ(pb.contains("kzy"),
                select([](auto& s) { return s.find("kzy") != s.npos; }));
      EXPECT_EQ(pb.all_strings(), select([](auto&) { return true; }));
    }
  }
}

TEST(PositionalBitmap, FourByteFirstString) {
  PositionalBitmap pb(0);
  pb.insert("abcd", 1);
  EXPECT_EQ(pb.equals("abcd"), ids({1}));
  EXPECT_TRUE(pb.equals("abc").isEmpty());
  EXPECT_EQ(pb.starts_with("abcd"), ids({1}));
  EXPECT_EQ(pb.contains("abcd"), ids({1}));
  EXPECT_TRUE(pb.equals("abcdefgh").isEmpty());
  EXPECT_EQ(pb.size(), 6u) << "a query never grows the array";
}

// A string as long as the array (even length) must still be found after the
// array grows for a longer one.
TEST(PositionalBitmap, EvenStringStaysFoundAfterGrowth) {
  PositionalBitmap pb(0);
  pb.insert("abcd", 1);
  pb.insert("wxyz", 2);
  pb.insert("0123456789", 3);
  pb.insert("abcdefghijkl", 4);
  EXPECT_EQ(pb.equals("abcd"), ids({1}));
  EXPECT_EQ(pb.starts_with("abc"), ids({1, 4}));
  EXPECT_EQ(pb.ends_with("yz"), ids({2}));
  EXPECT_EQ(pb.ends_with("89"), ids({3}));
  pb.remove("abcd", 1);
  pb.remove("wxyz", 2);
  pb.remove("0123456789", 3);
  pb.remove("abcdefghijkl", 4);
  EXPECT_TRUE(pb.is_empty());
}

// Start and end marks are kept apart: a two-byte string matches neither by
// its last byte alone nor by its first byte alone.
TEST(PositionalBitmap, BoundaryMarksDoNotLeakAcrossEnds) {
  for (const char* other : {"", "q", "qrstuvwxy"}) {
    PositionalBitmap pb(0);
    pb.insert("ab", 1);
    pb.insert("b", 2);
    pb.insert("a", 3);
    if (*other) pb.insert(other, 9);
    SCOPED_TRACE(other);
    EXPECT_EQ(pb.equals("b"), ids({2}));
    EXPECT_EQ(pb.equals("a"), ids({3}));
    EXPECT_EQ(pb.starts_with("b"), ids({2}));
    EXPECT_EQ(pb.ends_with("a"), ids({3}));
    EXPECT_EQ(pb.starts_with("a"), ids({1, 3}));
    EXPECT_EQ(pb.ends_with("b"), ids({1, 2}));
  }
}

TEST(PositionalBitmap, ContainsFindsOccurrencesAfterTheMiddle) {
  PositionalBitmap pb(0);
  pb.insert("xxxxxxabc", 1);
  pb.insert("abcxxxxxx", 2);
  pb.insert("xxxabcxxx", 3);
  pb.insert("ab", 4);
  EXPECT_EQ(pb.contains("abc"), ids({1, 2, 3}));
  EXPECT_EQ(pb.contains("c"), ids({1, 2, 3}));
  EXPECT_EQ(pb.contains("xxxxxxabc"), ids({1}));
  EXPECT_TRUE(pb.contains("xxxxxxxxxxxx").isEmpty());
}

TEST(PositionalBitmap, EmptyStringHasItsOwnSet) {
  PositionalBitmap pb(0);
  pb.insert("", 1);
  pb.insert("a", 2);
  pb.insert("", 3);
  EXPECT_EQ(pb.equals(""), ids({1, 3}));
  EXPECT_EQ(pb.empty_ids(), ids({1, 3}));
  for (auto query :
       {&PositionalBitmap::starts_with, &PositionalBitmap::ends_with,
        &PositionalBitmap::contains}) {
    EXPECT_EQ((pb.*query)(""), ids({2})) << "empty pattern: non-empty strings";
  }
  EXPECT_EQ(pb.all_strings(), ids({2}));
  pb.remove("", 1);
  EXPECT_EQ(pb.equals(""), ids({3}));
  PositionalBitmap fresh(0);
  EXPECT_TRUE(fresh.equals("").isEmpty());
  EXPECT_TRUE(fresh.starts_with("").isEmpty());
  EXPECT_TRUE(fresh.ends_with("x").isEmpty());
}

TEST(PositionalBitmap, RemovingUnplaceableStringIsANoOp) {
  PositionalBitmap pb(0);
  pb.remove("abc", 1);  // no positions at all
  pb.insert("abc", 1);
  pb.remove("abcdefghij", 1);
  pb.remove("abcd", 1);  // as long as the array, even: never placeable
  pb.remove("abd", 1);   // placeable, but not the string `1` holds
  EXPECT_EQ(pb.size(), 4u);
  EXPECT_EQ(pb.equals("abc"), ids({1}));
  EXPECT_EQ(pb.starts_with("ab"), ids({1}));
  EXPECT_EQ(pb.estimate_equal("abc"), 1u);
}

TEST(PositionalBitmap, RemovalAfterGrowthRestoresEveryCell) {
  PositionalBitmap pb(0);
  pb.insert("abcdefgh", 1);
  pb.insert("xyz", 2);
  pb.insert("0123456789abcdefghij", 3);
  pb.remove("xyz", 2);
  pb.remove("0123456789abcdefghij", 3);
  pb.remove("abcdefgh", 1);
  EXPECT_TRUE(pb.is_empty());
}

// Brute-force model: byte strings over a small alphabet (so that patterns
// match often), with embedded zero and high bytes.
// A string far longer than the laid-out limit costs no positions and is
// still found exactly by every query; strings around it are unaffected.
TEST(PositionalBitmap, LongStringsAreKeptWholeAndQueriedExactly) {
  PositionalBitmap pb(0);
  std::string huge(1000000, 'x');
  huge.replace(500000, 3, "abc");
  huge.back() = 'z';
  pb.insert(huge, 1);
  pb.insert(huge, 2);
  pb.insert("xxz", 3);
  pb.insert(std::string(PositionalBitmap::kMaxPlaced + 1, 'x'), 4);
  EXPECT_LE(pb.size(),
            PositionalBitmap::positions_for(PositionalBitmap::kMaxPlaced));
  EXPECT_EQ(pb.equals(huge), ids({1, 2}));
  EXPECT_TRUE(pb.equals(huge.substr(1)).isEmpty());
  EXPECT_EQ(pb.ends_with("xz"), ids({1, 2, 3}));
  EXPECT_EQ(pb.ends_with(huge.substr(10)), ids({1, 2}));
  EXPECT_EQ(pb.starts_with("xxx"), ids({1, 2, 4}));
  EXPECT_EQ(pb.contains("xabcx"), ids({1, 2}));
  EXPECT_EQ(pb.contains(huge.substr(400000, 200000)), ids({1, 2}));
  EXPECT_EQ(pb.all_strings(), ids({1, 2, 3, 4}));
  pb.remove(huge, 1);
  EXPECT_EQ(pb.equals(huge), ids({2}));
  pb.remove(huge, 2);
  pb.remove("xxz", 3);
  pb.remove(std::string(PositionalBitmap::kMaxPlaced + 1, 'x'), 4);
  EXPECT_TRUE(pb.is_empty());
}

class Model {
 public:
  void put(uint32_t id, std::string s) { strings_[id] = std::move(s); }
  void erase(uint32_t id) { strings_.erase(id); }
  const std::map<uint32_t, std::string>& strings() const { return strings_; }

  template <typename Pred>
  Bitmap select(Pred pred) const {
    Bitmap b;
    for (const auto& [id, s] : strings_) {
      if (pred(std::string_view(s))) b.add(id);
    }
    return b;
  }

 private:
  std::map<uint32_t, std::string> strings_;
};

std::string random_bytes(std::mt19937& rng, size_t len) {
  static const char alphabet[] = {'a', 'b', 'c', '\0', '\xff'};
  std::string s;
  for (size_t i = 0; i < len; ++i) s.push_back(alphabet[rng() % 5]);
  return s;
}

size_t random_length(std::mt19937& rng, size_t longest) {
  // Now and then a string around the longest laid-out length, on either
  // side of it.
  if (rng() % 40 == 0) return PositionalBitmap::kMaxPlaced - 3 + rng() % 8;
  switch (rng() % 5) {
    case 0:
      return rng() % 3;  // empty, one and two bytes
    case 1:
      return rng() % (longest + 1);
    default:
      return rng() % 8;
  }
}

void check_queries(const PositionalBitmap& pb, const Model& model,
                   std::mt19937& rng, int rounds) {
  EXPECT_EQ(pb.equals(""),
            model.select([](std::string_view s) { return s.empty(); }));
  EXPECT_EQ(pb.all_strings(),
            model.select([](std::string_view s) { return !s.empty(); }));
  std::vector<std::string> stored;
  for (const auto& [id, s] : model.strings()) stored.push_back(s);
  for (int r = 0; r < rounds; ++r) {
    std::string p;
    if (!stored.empty() && rng() % 2) {
      // A piece of a stored string: a prefix, suffix or inner run.
      const std::string& s = stored[rng() % stored.size()];
      size_t a = s.empty() ? 0 : rng() % (s.size() + 1);
      size_t b = s.empty() ? 0 : rng() % (s.size() + 1);
      if (a > b) std::swap(a, b);
      switch (rng() % 3) {
        case 0:
          p = s.substr(0, b);
          break;
        case 1:
          p = s.substr(a);
          break;
        default:
          p = s.substr(a, b - a);
      }
    } else {
      p = random_bytes(rng, random_length(rng, 12));
    }
    SCOPED_TRACE("pattern of length " + std::to_string(p.size()));
    Bitmap equal = model.select([&](std::string_view s) { return s == p; });
    EXPECT_EQ(pb.equals(p), equal);
    EXPECT_GE(pb.estimate_equal(p), equal.cardinality());
    EXPECT_EQ(pb.starts_with(p), model.select([&](std::string_view s) {
      return !s.empty() && s.starts_with(p);
    }));
    EXPECT_EQ(pb.ends_with(p), model.select([&](std::string_view s) {
      return !s.empty() && s.ends_with(p);
    }));
    EXPECT_EQ(pb.contains(p), model.select([&](std::string_view s) {
      return !s.empty() && s.find(p) != std::string_view::npos;
    }));
  }
}

// How strings go in: one insert each, through the cells' buffers, or in
// batches (insert_many) that end at every check.
enum class Filling { kDirect, kBuffered, kBatched };

// (filling, dict_limit, run_floor): laid out from the first string, after
// a few distinct strings, or never within the test; prefixes and equalities
// read off the run, or (floor 0) often left to the cells.
class PositionalModelTest
    : public ::testing::TestWithParam<std::tuple<Filling, size_t, size_t>> {};

TEST_P(PositionalModelTest, QueriesMatchBruteForce) {
  const auto [filling, dict_limit, run_floor] = GetParam();
  const bool buffered = filling == Filling::kBuffered;
  std::mt19937 rng(filling == Filling::kDirect ? 17 : 5);
  PositionalBitmap pb(dict_limit, run_floor);
  // Batched strings, kept in place until their batch is filed.
  std::deque<std::string> texts;
  std::vector<std::pair<std::string_view, uint32_t>> batch;
  auto file_batch = [&] {
    pb.insert_many(batch);
    batch.clear();
    texts.clear();
  };
  Model model;
  std::vector<uint32_t> order(1500);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  size_t longest = 2;
  for (size_t i = 0; i < order.size(); ++i) {
    // The longest length creeps up, so the array grows many times while
    // strings are already stored, by even and by odd lengths.
    if (i % 100 == 99) longest += 1 + rng() % 3;
    std::string s = random_bytes(rng, random_length(rng, longest));
    if (filling == Filling::kBatched) {
      texts.push_back(s);
      batch.emplace_back(texts.back(), order[i]);
    } else if (buffered) {
      pb.push(s, order[i]);
    } else {
      pb.insert(s, order[i]);
    }
    model.put(order[i], std::move(s));
    if (i % 250 == 249 || i == 10) {
      if (buffered) pb.flush();
      file_batch();
      check_queries(pb, model, rng, 20);
      // The dictionary never holds more texts than its limit.
      std::set<std::string_view> distinct;
      for (const auto& [id, text] : model.strings()) {
        if (!text.empty()) distinct.insert(text);
      }
      EXPECT_EQ(pb.is_laid_out(), distinct.size() > dict_limit);
    }
  }
  if (buffered) pb.flush();
  file_batch();
  // Remove a third, then grow once more and check again.
  std::vector<uint32_t> removed;
  for (const auto& [id, s] : model.strings()) {
    if (rng() % 3 == 0) removed.push_back(id);
  }
  for (uint32_t id : removed) {
    pb.remove(model.strings().at(id), id);
    model.erase(id);
  }
  check_queries(pb, model, rng, 60);
  std::string longer = random_bytes(rng, longest + 5);
  pb.insert(longer, 100000);
  model.put(100000, longer);
  check_queries(pb, model, rng, 60);
  for (const auto& [id, s] : model.strings()) pb.remove(s, id);
  EXPECT_TRUE(pb.is_empty());
}

INSTANTIATE_TEST_SUITE_P(
    Fillings, PositionalModelTest,
    ::testing::Combine(::testing::Values(Filling::kDirect, Filling::kBuffered,
                                         Filling::kBatched),
                       ::testing::Values(size_t{0}, size_t{16}, size_t{100000}),
                       ::testing::Values(PositionalBitmap::kRunFloor,
                                         size_t{0})));

TEST(PositionalBitmap, RetainAndUnionMatchModel) {
  std::mt19937 rng(23);
  // Target shorter than, as long as and longer than the source.
  // Each side laid out or still holding its strings whole.
  for (auto [few_a, few_b] : {std::pair<size_t, size_t>{0, 0},
                              {100000, 0},
                              {0, 100000},
                              {100000, 100000}})
    for (size_t target_longest : {3u, 10u, 20u, 200u}) {
      PositionalBitmap a(few_a), b(few_b);
      Model model;
      Bitmap keep;
      for (uint32_t id = 0; id < 300; ++id) {
        bool to_a = id % 2;
        std::string s =
            random_bytes(rng, random_length(rng, to_a ? target_longest : 10));
        (to_a ? a : b).insert(s, id);
        if (to_a && rng() % 3 == 0) continue;  // dropped by retain_in
        if (to_a) keep.add(id);
        model.put(id, std::move(s));
      }
      // Pin the array sizes: the longest string of each side.
      a.insert(std::string(target_longest, 'a'), 1000);
      keep.add(1000);
      model.put(1000, std::string(target_longest, 'a'));
      b.insert(std::string(10, 'b'), 1001);
      model.put(1001, std::string(10, 'b'));
      a.retain_in(keep);
      a.union_with(b);
      SCOPED_TRACE("target longest " + std::to_string(target_longest) +
                   ", few " + std::to_string(few_a) + "/" +
                   std::to_string(few_b));
      check_queries(a, model, rng, 40);
    }
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Ordered listings equal a stable sort of the model by byte order, in both
// directions, for random subsets and limits, in the dictionary form and
// laid out (strings that fit the run's key and longer ones; the empty
// string). When an answer is refused, it is for a reason the contract
// names: two chosen ids with long strings sharing the run's key bytes, or
// a string kept whole.
TEST(PositionalBitmapOrderedIds, MatchesStableSort) {
  using Status = OrderedIds::Status;
  std::mt19937 rng(29);
  for (size_t dict_limit : {size_t{0}, PositionalBitmap::kDictLimit}) {
    PositionalBitmap pb(dict_limit);
    Model model;
    for (uint32_t id = 0; id < 600; ++id) {
      size_t len = rng() % 4 == 0 ? 9 + rng() % 6 : rng() % 6;
      std::string s = random_bytes(rng, len);
      if (id % 97 == 0) s = std::string(200, 'b');  // kept whole
      pb.insert(s, id);
      model.put(id, s);
    }
    for (int round = 0; round < 60; ++round) {
      Bitmap among;
      std::vector<uint32_t> members;
      for (const auto& [id, s] : model.strings()) {
        if (rng() % (round % 3 + 1) == 0 && (round % 2 == 0 || id % 97 != 0)) {
          among.add(id);
          members.push_back(id);
        }
      }
      for (bool descending : {false, true}) {
        std::vector<uint32_t> expected = members;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](uint32_t a, uint32_t b) {
                           const std::string& x = model.strings().at(a);
                           const std::string& y = model.strings().at(b);
                           return descending ? y < x : x < y;
                         });
        size_t limit = round % 4 == 0 ? SIZE_MAX : rng() % 40;
        if (limit < expected.size()) expected.resize(limit);
        OrderedIds got = pb.ordered_ids(among, descending, limit, SIZE_MAX);
        if (got.status == Status::kOrdered) {
          EXPECT_EQ(got.ids, expected) << "round " << round;
        } else {
          ASSERT_EQ(got.status, Status::kTooCostly);
          EXPECT_TRUE(pb.is_laid_out()) << "a dictionary orders everything";
        }
      }
    }
    if (!pb.is_laid_out()) continue;
    // Ids whose strings fit the key are always ordered.
    Bitmap short_ones;
    for (const auto& [id, s] : model.strings()) {
      if (s.size() <= StringRunTraits::kRunBytes) short_ones.add(id);
    }
    EXPECT_EQ(pb.ordered_ids(short_ones, true, SIZE_MAX, SIZE_MAX).status,
              Status::kOrdered);
    Bitmap outsider = short_ones;
    outsider.add(100000);
    EXPECT_EQ(pb.ordered_ids(outsider, false, SIZE_MAX, SIZE_MAX).status,
              Status::kNotAllOfKind);
  }
}

}  // namespace
}  // namespace vantrel
