#include "index/core/structures/ordered_bitmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vantrel {
namespace {

using Num = std::variant<int64_t, double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormMin = std::numeric_limits<double>::denorm_min();
constexpr double kNormMin = std::numeric_limits<double>::min();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t k2p53 = int64_t{1} << 53;
constexpr int64_t k2p60 = int64_t{1} << 60;

NumericKey key_of(const Num& v) {
  return std::visit([](auto x) { return encode_numeric_key(x); }, v);
}

bool is_nan(const Num& v) {
  return std::holds_alternative<double>(v) && std::isnan(std::get<double>(v));
}

// Exact mathematical comparison: the x87 extended format holds every int64
// and every double exactly. REQUIRES: neither is NaN.
int exact_cmp(const Num& a, const Num& b) {
  auto wide = [](const Num& v) {
    return std::visit([](auto x) { return static_cast<long double>(x); }, v);
  };
  long double x = wide(a), y = wide(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::string show(const Num& v) {
  return std::visit(
      [](auto x) {
        if constexpr (std::is_same_v<decltype(x), int64_t>) {
          return std::to_string(x);
        } else {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.17g (float)", x);
          return std::string(buf);
        }
      },
      v);
}

// Values with their rank in the mathematical order (equal values share a
// rank). The ranks are written by hand, independently of any arithmetic.
struct Ranked {
  Num value;
  int rank;
};

const std::vector<Ranked> kOrderTable = {
    {-kInf, 0},
    {-1e300, 1},
    {kI64Min, 2},
    {-9223372036854775808.0, 2},
    {-k2p53 - 1, 3},
    {-9007199254740992.0, 4},
    {-1.5, 5},
    {int64_t{-1}, 6},
    {-1.0, 6},
    {-kNormMin, 7},
    {-(kNormMin - kDenormMin), 8},  // largest negative-magnitude subnormal
    {-kDenormMin * 3, 9},
    {-kDenormMin, 10},
    {-0.0, 11},
    {int64_t{0}, 11},
    {0.0, 11},
    {kDenormMin, 12},
    {kDenormMin * 3, 13},
    {kNormMin - kDenormMin, 14},  // largest subnormal
    {kNormMin, 15},
    {int64_t{1}, 16},
    {1.0, 16},
    {1.5, 17},
    {k2p53, 18},
    {9007199254740992.0, 18},
    {k2p53 + 1, 19},
    {9007199254740994.0, 20},
    {k2p60, 21},
    {k2p60 + 1, 22},
    {kI64Max, 23},
    {9223372036854775808.0, 24},  // 2^63 as a float, above every int64
    {1e300, 25},
    {kInf, 26},
};

TEST(NumericKey, OrderMatchesMathematicalOrderPairwise) {
  for (const Ranked& a : kOrderTable) {
    for (const Ranked& b : kOrderTable) {
      NumericKey ka = key_of(a.value), kb = key_of(b.value);
      SCOPED_TRACE(show(a.value) + " vs " + show(b.value));
      EXPECT_EQ(ka < kb, a.rank < b.rank);
      EXPECT_EQ(ka == kb, a.rank == b.rank);
      EXPECT_EQ(ka > kb, a.rank > b.rank);
      // The slices compare bit by bit: equal numbers need identical bits.
      if (a.rank == b.rank) {
        for (int i = 0; i < kNumericKeyBits; ++i) {
          ASSERT_EQ(ka.bit(i), kb.bit(i)) << "bit " << i;
        }
      }
    }
  }
}

TEST(NumericKey, NanIsUnorderedWithEverything) {
  for (double nan : {kNan, -kNan, std::nan("0x7"), -std::nan("0x7")}) {
    NumericKey kn = encode_numeric_key(nan);
    EXPECT_TRUE(kn.is_nan());
    EXPECT_FALSE(kn == kn);
    for (const Ranked& a : kOrderTable) {
      NumericKey ka = key_of(a.value);
      EXPECT_FALSE(ka.is_nan());
      EXPECT_FALSE(kn < ka || kn > ka || kn == ka || kn <= ka || kn >= ka)
          << show(a.value);
    }
  }
}

TEST(NumericKey, KnownEncodings) {
  EXPECT_EQ(encode_numeric_key(int64_t{1}).head(), 0xBFF);
  EXPECT_EQ(encode_numeric_key(int64_t{1}).significand(), uint64_t{1} << 63);
  EXPECT_EQ(encode_numeric_key(kInf).head(), 0xFFF);
  EXPECT_EQ(encode_numeric_key(kInf).significand(), uint64_t{1} << 63);
  EXPECT_EQ(encode_numeric_key(0.0).head(), 0x800);
  EXPECT_EQ(encode_numeric_key(0.0).significand(), 0u);
  // A negative key is the 76-bit complement of its magnitude's key.
  NumericKey pos = encode_numeric_key(int64_t{12345});
  NumericKey neg = encode_numeric_key(int64_t{-12345});
  for (int i = 0; i < kNumericKeyBits; ++i) EXPECT_NE(pos.bit(i), neg.bit(i));
}

Bitmap ids(std::initializer_list<uint32_t> list) {
  Bitmap b;
  for (uint32_t x : list) b.add(x);
  return b;
}

TEST(NumericalBitmap, MixedIntsAndFloats) {
  NumericalBitmap nb;
  const std::vector<Num> values = {int64_t{-3}, -1.5, int64_t{0}, 0.0,
                                   int64_t{2},  2.0,  k2p60 + 1};
  for (uint32_t i = 0; i < values.size(); ++i)
    nb.insert(key_of(values[i]), i + 1);
  Bitmap all = ids({1, 2, 3, 4, 5, 6, 7});
  auto run = [&](const CompareRoutine& fn, Num k) {
    Bitmap out;
    fn(nb, key_of(k), out, all);
    return out;
  };
  EXPECT_EQ(run(GET_GT_FN, int64_t{0}), ids({5, 6, 7}));
  EXPECT_EQ(run(GET_GTE_FN, int64_t{2}), ids({5, 6, 7}));
  EXPECT_EQ(run(GET_LT_FN, int64_t{0}), ids({1, 2}));
  EXPECT_EQ(run(GET_LTE_FN, 0.0), ids({1, 2, 3, 4}));
  EXPECT_EQ(run(GET_GT_FN, k2p60), ids({7}));
  EXPECT_EQ(run(GET_LT_FN, k2p60 + 1), ids({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(run(GET_GT_FN, static_cast<double>(k2p60)), ids({7}));
  EXPECT_EQ(nb.equals(encode_numeric_key(2.0)), ids({5, 6}));
  EXPECT_EQ(nb.equals(encode_numeric_key(-0.0)), ids({3, 4}));
  EXPECT_EQ(
      nb.bt(encode_numeric_key(-1.5), encode_numeric_key(int64_t{2}), all),
      ids({2, 3, 4, 5, 6}));
  EXPECT_TRUE(
      nb.bt(encode_numeric_key(int64_t{2}), encode_numeric_key(-1.5), all)
          .isEmpty());
}

TEST(NumericalBitmap, OutKeepsContentAndBaseLimitsCandidates) {
  NumericalBitmap nb;
  nb.insert(encode_numeric_key(int64_t{10}), 1);
  nb.insert(encode_numeric_key(int64_t{20}), 2);
  Bitmap out = ids({100});
  nb.get_gt_into_base(encode_numeric_key(int64_t{0}), out, ids({2, 50}));
  EXPECT_EQ(out, ids({2, 100}));  // 50 has no value; 1 is not in base
  Bitmap none;
  nb.get_gte_into_base(encode_numeric_key(int64_t{0}), none, Bitmap());
  EXPECT_TRUE(none.isEmpty());
}

TEST(NumericalBitmap, NanIsKeptApartAndMatchesNothing) {
  NumericalBitmap nb;
  nb.insert(encode_numeric_key(kNan), 1);
  nb.insert(encode_numeric_key(-kNan), 2);
  nb.insert(encode_numeric_key(int64_t{5}), 3);
  nb.insert(encode_numeric_key(-kInf), 4);
  nb.insert(encode_numeric_key(kInf), 5);
  const Bitmap all = ids({1, 2, 3, 4, 5});
  const NumericKey nan = encode_numeric_key(kNan);
  for (const CompareRoutine* fn :
       {&GET_GT_FN, &GET_GTE_FN, &GET_LT_FN, &GET_LTE_FN}) {
    Bitmap out;
    (*fn)(nb, nan, out, all);
    EXPECT_TRUE(out.isEmpty()) << "a NaN operand compares false";
  }
  Bitmap gt;
  nb.get_gt_into_base(encode_numeric_key(int64_t{0}), gt, all);
  EXPECT_EQ(gt, ids({3, 5}));
  Bitmap lt;
  nb.get_lt_into_base(encode_numeric_key(int64_t{0}), lt, all);
  EXPECT_EQ(lt, ids({4}));
  Bitmap everything;
  nb.get_gte_into_base(encode_numeric_key(-kInf), everything, all);
  EXPECT_EQ(everything, ids({3, 4, 5}));
  EXPECT_TRUE(nb.equals(nan).isEmpty());
  EXPECT_TRUE(nb.bt(nan, encode_numeric_key(kInf), all).isEmpty());
  EXPECT_TRUE(nb.bt(encode_numeric_key(-kInf), nan, all).isEmpty());

  EXPECT_EQ(nb.nan_ids(), ids({1, 2}));
  EXPECT_EQ(nb.all_ids(), all);
  nb.retain_in(ids({2, 3}));
  EXPECT_EQ(nb.all_ids(), ids({2, 3}));
  NumericalBitmap other;
  other.insert(nan, 9);
  nb.union_with(other);
  EXPECT_EQ(nb.nan_ids(), ids({2, 9}));
  nb.remove(nan, 2);
  nb.remove(nan, 9);
  nb.remove(encode_numeric_key(int64_t{5}), 3);
  EXPECT_TRUE(nb.is_empty());
}

TEST(NumericalBitmap, RemovalLeavesNoTrace) {
  NumericalBitmap nb;
  const std::vector<Num> values = {int64_t{7}, -2.5, kDenormMin, kI64Min, kInf};
  for (uint32_t i = 0; i < values.size(); ++i) nb.insert(key_of(values[i]), i);
  EXPECT_FALSE(nb.is_empty());
  for (uint32_t i = 0; i < values.size(); ++i) nb.remove(key_of(values[i]), i);
  EXPECT_TRUE(nb.is_empty());
}

// Random values mixing ints and floats over the whole range, with many
// exact ties (an int and a float of the same value), subnormals, infinities
// and NaN.
Num random_value(std::mt19937_64& rng) {
  static const std::vector<Num> specials = {
      int64_t{0}, 0.0,         -0.0,
      kInf,       -kInf,       kNan,
      kDenormMin, -kDenormMin, kNormMin,
      kI64Min,    kI64Max,     9223372036854775808.0,
      k2p53,      k2p53 + 1,   9007199254740992.0,
      int64_t{1}, 1.0,         -1.0,
      0.5};
  switch (rng() % 6) {
    case 0:
      return specials[rng() % specials.size()];
    case 1:
      return static_cast<int64_t>(rng() % 41) - 20;  // small, many ties
    case 2:
      return static_cast<double>(static_cast<int64_t>(rng() % 41) - 20) / 2;
    case 3:
      return static_cast<int64_t>(rng()) >> (rng() % 64);  // every magnitude
    case 4: {
      // Neighbouring values beyond 2^53, where floats are sparse.
      int64_t base = (int64_t{1} << (53 + rng() % 10)) +
                     static_cast<int64_t>(rng() % 5) - 2;
      if (rng() % 2) return static_cast<double>(base);
      return (rng() % 2) ? base : -base;
    }
    default: {
      uint64_t bits = rng();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;  // any double, NaNs and subnormals included
    }
  }
}

// Moving ids between random values (NaN included) leaves the same table as
// removing and inserting them: every slice, and the NaN set, agree.
TEST(NumericalBitmap, ReplaceEqualsRemoveThenInsert) {
  std::mt19937_64 rng(11);
  NumericalBitmap moved;
  NumericalBitmap rebuilt;
  std::vector<Num> current(200);
  for (uint32_t id = 0; id < current.size(); ++id) {
    current[id] = random_value(rng);
    moved.insert(key_of(current[id]), id);
    rebuilt.insert(key_of(current[id]), id);
  }
  for (int step = 0; step < 2000; ++step) {
    uint32_t id = rng() % current.size();
    Num next = random_value(rng);
    moved.replace(key_of(current[id]), key_of(next), id);
    rebuilt.remove(key_of(current[id]), id);
    rebuilt.insert(key_of(next), id);
    current[id] = next;
  }
  Bitmap all = rebuilt.all_ids();
  ASSERT_EQ(moved.all_ids(), all);
  EXPECT_EQ(moved.nan_ids(), rebuilt.nan_ids());
  for (const Num& v : current) {
    ASSERT_EQ(moved.equals(key_of(v)), rebuilt.equals(key_of(v)));
    Bitmap a, b;
    moved.get_gt_into_base(key_of(v), a, all);
    rebuilt.get_gt_into_base(key_of(v), b, all);
    ASSERT_EQ(a, b);
  }
}

// How the test's first ids go in: one insert each, through the cells'
// buffers, or in batches of random sizes (insert_many).
enum class Filling { kDirect, kBuffered, kBatched };

// (filling, number of ids, dictionary limit): 30 ids stay in the few form,
// 40 cross to the next form while the test inserts; past the few form the
// table slices at once (limit 0), after a few distinct keys (16), or keeps
// a dictionary (the default limit).
class NumericModelTest
    : public ::testing::TestWithParam<std::tuple<Filling, uint32_t, size_t>> {};

TEST_P(NumericModelTest, ComparisonsMatchBruteForce) {
  const auto [filling, kIds, dict_limit] = GetParam();
  std::mt19937_64 rng(filling == Filling::kDirect ? 11 : 7);
  NumericalBitmap nb(dict_limit);
  std::map<uint32_t, Num> model;
  std::vector<std::pair<NumericKey, uint32_t>> batch;
  for (uint32_t id = 0; id < kIds; ++id) {
    if (rng() % 10 == 0) continue;  // some ids never get a value
    Num v = random_value(rng);
    switch (filling) {
      case Filling::kDirect:
        nb.insert(key_of(v), id);
        break;
      case Filling::kBuffered:
        nb.push(key_of(v), id);
        break;
      case Filling::kBatched:
        // Ids out of order within a batch too.
        batch.emplace(batch.begin() + rng() % (batch.size() + 1), key_of(v),
                      id);
        if (rng() % 50 == 0) {
          nb.insert_many(batch);
          batch.clear();
        }
        break;
    }
    model[id] = v;
  }
  nb.insert_many(batch);
  if (filling == Filling::kBuffered) nb.flush();
  for (auto it = model.begin(); it != model.end();) {
    if (rng() % 4 == 0) {
      nb.remove(key_of(it->second), it->first);
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  // Re-insert some removed ids with new values.
  for (uint32_t id = 0; id < kIds; id += 7) {
    if (model.count(id)) continue;
    Num v = random_value(rng);
    nb.insert(key_of(v), id);
    model[id] = v;
  }

  Bitmap all_expected, nan_expected;
  for (const auto& [id, v] : model) {
    all_expected.add(id);
    if (is_nan(v)) nan_expected.add(id);
  }
  EXPECT_EQ(nb.all_ids(), all_expected);
  EXPECT_EQ(nb.nan_ids(), nan_expected);
  using Form = NumericalBitmap::Form;
  EXPECT_EQ(nb.form(), kIds <= NumericalBitmap::kFewLimit ? Form::kFew
                       : dict_limit == NumericalBitmap::kDictLimit
                           ? Form::kDict
                           : Form::kSliced);

  for (int round = 0; round < 150; ++round) {
    Num q = random_value(rng);
    if (round % 3 == 0 && !model.empty()) {
      auto it = model.lower_bound(static_cast<uint32_t>(rng() % kIds));
      if (it != model.end()) q = it->second;  // a stored value: ties
    }
    Num q2 = random_value(rng);
    Bitmap base;
    for (uint32_t id = 0; id < kIds + 10; ++id) {
      if (rng() % 3) base.add(id);
    }
    Bitmap gt, gte, lt, lte, eq, bt;
    for (const auto& [id, v] : model) {
      if (is_nan(v)) continue;
      bool in_base = base.contains(id);
      if (!is_nan(q)) {
        int c = exact_cmp(v, q);
        if (c == 0) eq.add(id);
        if (in_base && c > 0) gt.add(id);
        if (in_base && c >= 0) gte.add(id);
        if (in_base && c < 0) lt.add(id);
        if (in_base && c <= 0) lte.add(id);
        if (in_base && !is_nan(q2) && c >= 0 && exact_cmp(v, q2) <= 0) {
          bt.add(id);
        }
      }
    }
    SCOPED_TRACE("query " + show(q) + ", upper " + show(q2));
    const NumericKey k = key_of(q);
    Bitmap out;
    GET_GT_FN(nb, k, out, base);
    EXPECT_EQ(out, gt);
    out = Bitmap();
    GET_GTE_FN(nb, k, out, base);
    EXPECT_EQ(out, gte);
    out = Bitmap();
    GET_LT_FN(nb, k, out, base);
    EXPECT_EQ(out, lt);
    out = Bitmap();
    GET_LTE_FN(nb, k, out, base);
    EXPECT_EQ(out, lte);
    EXPECT_EQ(nb.equals(k), eq);
    EXPECT_GE(nb.count_equal(k, UINT64_MAX), eq.cardinality());
    EXPECT_LE(nb.count_equal(k, 1), 1u);
    EXPECT_EQ(nb.bt(k, key_of(q2), base), bt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fillings, NumericModelTest,
    ::testing::Combine(::testing::Values(Filling::kDirect, Filling::kBuffered,
                                         Filling::kBatched),
                       ::testing::Values(30u, 40u, 3000u),
                       ::testing::Values(size_t{0}, size_t{16},
                                         NumericalBitmap::kDictLimit)));

// Above, at or below, equal to `q`, and within [q, upper], over `base`
// (equality over every id), against the model. REQUIRES: q is not NaN.
void expect_compares_like_model(const NumericalBitmap& nb,
                                const std::map<uint32_t, Num>& model,
                                const Num& q, const Num& upper,
                                const Bitmap& base) {
  SCOPED_TRACE("query " + show(q));
  Bitmap gt, lte, eq, bt;
  for (const auto& [id, v] : model) {
    if (is_nan(v)) continue;
    const int c = exact_cmp(v, q);
    if (c == 0) eq.add(id);
    if (!base.contains(id)) continue;
    (c > 0 ? gt : lte).add(id);
    if (c >= 0 && exact_cmp(v, upper) <= 0) bt.add(id);
  }
  Bitmap out;
  nb.get_gt_into_base(key_of(q), out, base);
  EXPECT_EQ(out, gt);
  out = Bitmap();
  nb.get_lte_into_base(key_of(q), out, base);
  EXPECT_EQ(out, lte);
  EXPECT_EQ(nb.equals(key_of(q)), eq);
  EXPECT_EQ(nb.bt(key_of(q), key_of(upper), base), bt);
}

// A sliced table of small integers leaves most bits uniform; a key that
// disagrees arrives by insert, by replace or by a union, after which every
// comparison still matches the model. Removals then shrink present ids.
TEST(NumericalBitmap, UniformBitsSplitWhenAKeyFirstDisagrees) {
  const std::vector<Num> odd = {int64_t{-3}, 2.5,   1e10,
                                kI64Max,     -0.25, int64_t{1} << 40};
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE("way " + std::to_string(way));
    NumericalBitmap nb(0);
    std::map<uint32_t, Num> model;
    for (uint32_t id = 0; id < 300; ++id) {
      nb.insert(key_of(int64_t{id % 50}), id);
      model[id] = int64_t{id % 50};
    }
    NumericalBitmap other(0);
    for (uint32_t k = 0; k < odd.size(); ++k) {
      uint32_t id = way == 1 ? k * 7 : 300 + k;
      if (way == 0) nb.insert(key_of(odd[k]), id);
      if (way == 1) nb.replace(key_of(model[id]), key_of(odd[k]), id);
      if (way == 2) other.insert(key_of(odd[k]), id);
      model[id] = odd[k];
    }
    if (way == 2) {
      for (uint32_t id = 400; id < 440; ++id) {
        other.insert(key_of(int64_t{id % 50}), id);
        model[id] = int64_t{id % 50};
      }
      nb.union_with(other);
    }
    for (uint32_t id = 1; id < 300; id += 3) {
      nb.remove(key_of(model[id]), id);
      model.erase(id);
    }
    Bitmap all;
    for (const auto& [id, v] : model) all.add(id);
    ASSERT_EQ(nb.all_ids(), all);
    std::vector<Num> queries = odd;
    for (int64_t q : {-1, 0, 7, 49, 50, 1000}) queries.push_back(q);
    for (const Num& q : queries) {
      expect_compares_like_model(nb, model, q, q, all);
    }
  }
}

// a holds the odd ids, b the even ones: 20 ids per side stay few, 400 make
// a dictionary or slices (a limit of 0 or 16 on either side), so every pair
// of forms meets.
TEST(NumericalBitmap, RetainAndUnionMatchModel) {
  for (auto [a_ids, b_ids] : {std::pair{400u, 400u}, std::pair{20u, 400u},
                              std::pair{400u, 20u}, std::pair{20u, 20u}})
    for (auto [a_limit, b_limit] :
         {std::pair<size_t, size_t>{0, 0},
          {NumericalBitmap::kDictLimit, 0},
          {0, NumericalBitmap::kDictLimit},
          {NumericalBitmap::kDictLimit, NumericalBitmap::kDictLimit},
          {16, NumericalBitmap::kDictLimit}}) {
      std::mt19937_64 rng(3);
      NumericalBitmap a(a_limit), b(b_limit);
      std::map<uint32_t, Num> model;
      const uint32_t n = std::max(a_ids, b_ids);
      for (uint32_t id = 0; id < n; ++id) {
        if (id >= (id % 2 ? a_ids : b_ids)) continue;
        Num v = random_value(rng);
        (id % 2 ? a : b).insert(key_of(v), id);
        model[id] = v;
      }
      Bitmap keep;
      for (uint32_t id = 0; id < n; ++id) {
        if (rng() % 2) keep.add(id);
      }
      a.retain_in(keep);
      a.union_with(b);
      Bitmap universe;
      universe.addRange(0, n);
      const NumericKey zero = encode_numeric_key(int64_t{0});
      Bitmap gt;
      a.get_gt_into_base(zero, gt, universe);
      Bitmap expected_gt, expected_all;
      for (const auto& [id, v] : model) {
        if (id % 2 && !keep.contains(id)) continue;
        expected_all.add(id);
        if (!is_nan(v) && exact_cmp(v, Num{int64_t{0}}) > 0)
          expected_gt.add(id);
      }
      EXPECT_EQ(gt, expected_gt);
      EXPECT_EQ(a.all_ids(), expected_all);
    }
}

// Readers on different threads each use their own scratch bitmap: results
// computed concurrently equal those computed alone.
TEST(NumericalBitmap, ConcurrentReadersAgreeWithSerialResults) {
  std::mt19937_64 rng(5);
  NumericalBitmap nb;
  Bitmap universe;
  for (uint32_t id = 0; id < 20000; ++id) {
    nb.insert(encode_numeric_key(static_cast<int64_t>(rng() % 1000)), id);
    universe.add(id);
  }
  std::vector<NumericKey> keys;
  std::vector<Bitmap> expected;
  for (int64_t v = 0; v < 1000; v += 37) {
    keys.push_back(encode_numeric_key(static_cast<double>(v) + 0.5));
    Bitmap out;
    nb.get_gt_into_base(keys.back(), out, universe);
    expected.push_back(std::move(out));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < keys.size(); ++i) {
          Bitmap out;
          GET_GT_FN(nb, keys[i], out, universe);
          if (!(out == expected[i])) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Equality and ranges restricted to a base that also holds ids without a
// numeric value, over an index whose cells are mostly trivial (one value).
TEST(NumericalBitmapBase, RestrictedQueriesNeverReturnIdsWithoutValues) {
  NumericalBitmap nb;
  nb.insert(encode_numeric_key(int64_t{5}), 1);
  nb.insert(encode_numeric_key(int64_t{5}), 2);
  Bitmap base;
  base.add(1);
  base.add(3);  // no value here
  Bitmap eq = nb.equals(encode_numeric_key(5.0), &base);
  EXPECT_EQ(eq.cardinality(), 1u);
  EXPECT_TRUE(eq.contains(1));
  Bitmap all_eq = nb.equals(encode_numeric_key(int64_t{5}));
  EXPECT_EQ(all_eq.cardinality(), 2u);
  Bitmap same =
      nb.bt(encode_numeric_key(int64_t{5}), encode_numeric_key(5.0), base);
  EXPECT_EQ(same.cardinality(), 1u);
  EXPECT_TRUE(same.contains(1));
  EXPECT_TRUE(nb.equals(encode_numeric_key(int64_t{6}), &base).isEmpty());
  Bitmap wide =
      nb.bt(encode_numeric_key(-1e300), encode_numeric_key(1e300), base);
  EXPECT_EQ(wide.cardinality(), 1u);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// ordered_ids against a stable sort by exact value of the ids in ascending
// order (descending: Python's sorted(reverse=True), equal values keeping
// ascending ids), over both forms, with removals and replacements pending
// in the run, random subsets and limits.
TEST(NumericalBitmapOrderedIds, MatchesStableSort) {
  const std::vector<Num> pool = {Num{int64_t{0}}, Num{-0.0},       Num{0.0},
                                 Num{int64_t{1}}, Num{1.0},        Num{-1.5},
                                 Num{k2p53},      Num{k2p53 + 1},  Num{kI64Max},
                                 Num{kI64Min},    Num{kInf},       Num{-kInf},
                                 Num{2.5},        Num{int64_t{-7}}};
  std::mt19937 rng(7);
  for (uint32_t n : {20u, 3000u})
    for (size_t dict_limit : {size_t{0}, NumericalBitmap::kDictLimit}) {
      NumericalBitmap bm(dict_limit);
      std::map<uint32_t, Num> values;
      for (uint32_t id = 0; id < n; ++id) {
        Num v = pool[rng() % pool.size()];
        bm.insert(key_of(v), id);
        values[id] = v;
      }
      // Some moved and some removed after the run was built.
      for (uint32_t k = 0; k < n / 10; ++k) {
        uint32_t id = rng() % n;
        if (!values.count(id)) continue;
        if (k % 2 == 0) {
          Num v = pool[rng() % pool.size()];
          bm.replace(key_of(values[id]), key_of(v), id);
          values[id] = v;
        } else {
          bm.remove(key_of(values[id]), id);
          values.erase(id);
        }
      }
      bm.insert(key_of(Num{kNan}), n);
      EXPECT_EQ(bm.is_sliced(),
                n > NumericalBitmap::kFewLimit && dict_limit == 0);
      for (int round = 0; round < 40; ++round) {
        Bitmap among;
        std::vector<uint32_t> members;
        for (const auto& [id, v] : values) {
          if (round % 4 == 0 || rng() % 3 == 0) {
            among.add(id);
            members.push_back(id);
          }
        }
        for (bool descending : {false, true}) {
          std::vector<uint32_t> expected = members;
          std::stable_sort(expected.begin(), expected.end(),
                           [&](uint32_t a, uint32_t b) {
                             int c = exact_cmp(values[a], values[b]);
                             return descending ? c > 0 : c < 0;
                           });
          size_t limit = round % 2 == 0 ? SIZE_MAX : rng() % (n / 4 + 2);
          if (limit < expected.size()) expected.resize(limit);
          NumericalBitmap::Ordered got =
              bm.ordered_ids(among, descending, limit, SIZE_MAX);
          ASSERT_EQ(got.status, NumericalBitmap::Ordered::Status::kOrdered);
          EXPECT_EQ(got.ids, expected) << "n=" << n << " round=" << round;
        }
      }
      // An id without a number, or with NaN, makes the order not the run's.
      for (uint32_t outsider : {n, n + 1}) {
        Bitmap among;
        among.add(values.begin()->first);
        among.add(outsider);
        EXPECT_EQ(bm.ordered_ids(among, false, SIZE_MAX, SIZE_MAX).status,
                  NumericalBitmap::Ordered::Status::kNotAllOfKind);
      }
      if (bm.is_sliced()) {
        // The id the run reaches last: finding it alone visits every entry.
        uint32_t last = values.begin()->first;
        for (const auto& [id, v] : values) {
          if (exact_cmp(v, values[last]) >= 0) last = id;
        }
        Bitmap among;
        among.add(last);
        EXPECT_EQ(bm.ordered_ids(among, false, 1, 4).status,
                  NumericalBitmap::Ordered::Status::kTooCostly);
        EXPECT_EQ(bm.ordered_ids(among, false, 1, SIZE_MAX).ids,
                  std::vector<uint32_t>{last});
      }
    }
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Every query of a sliced table against the model, with `base` restricting
// the comparisons.
void expect_matches_model(const NumericalBitmap& nb,
                          const std::map<uint32_t, Num>& model,
                          std::mt19937_64& rng, uint32_t id_space) {
  Bitmap all;
  for (const auto& [id, v] : model) all.add(id);
  ASSERT_EQ(nb.all_ids(), all);
  ASSERT_EQ(nb.is_empty(), model.empty());
  for (int round = 0; round < 6; ++round) {
    Num q = random_value(rng);
    if (round % 2 == 0 && !model.empty()) {
      auto it = model.lower_bound(static_cast<uint32_t>(rng() % id_space));
      if (it != model.end()) q = it->second;
    }
    if (is_nan(q)) continue;
    // Every id, a few (the slices' walk) or most (the run's bounds).
    Bitmap base;
    for (uint32_t id = 0; id < id_space; ++id) {
      if (round % 3 == 0 || (round % 3 == 1 ? rng() % 8 == 0 : rng() % 3 != 0))
        base.add(id);
    }
    expect_compares_like_model(nb, model, q, Num{int64_t{1} << 40}, base);
  }
  // In key order, over every id with a number (a NaN makes it refuse).
  Bitmap among;
  std::vector<uint32_t> expected;
  bool has_nan = false;
  for (const auto& [id, v] : model) {
    among.add(id);
    expected.push_back(id);
    has_nan |= is_nan(v);
  }
  NumericalBitmap::Ordered got =
      nb.ordered_ids(among, false, SIZE_MAX, SIZE_MAX);
  if (has_nan) {
    EXPECT_EQ(got.status, NumericalBitmap::Ordered::Status::kNotAllOfKind);
    return;
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [&](uint32_t a, uint32_t b) {
                     return exact_cmp(model.at(a), model.at(b)) < 0;
                   });
  ASSERT_EQ(got.status, NumericalBitmap::Ordered::Status::kOrdered);
  EXPECT_EQ(got.ids, expected);
}

// Single inserts wait in a tail before they reach the cells. Queries,
// removals and moves must see them the same whether they are still waiting
// or filed, including keys that disagree with bits every filed key agrees
// on, and across the batch that files them.
TEST(NumericalBitmapTail, WaitingInsertsAnswerLikeFiledOnes) {
  std::mt19937_64 rng(21);
  constexpr uint32_t kSpace = 600;
  NumericalBitmap nb(0);
  std::map<uint32_t, Num> model;
  // Small integers first: most bits uniform when the table slices.
  for (uint32_t id = 0; id < 100; ++id) {
    Num v = static_cast<int64_t>(rng() % 50);
    nb.insert(key_of(v), id);
    model[id] = v;
  }
  ASSERT_TRUE(nb.is_sliced());
  for (int step = 0; step < 1500; ++step) {
    const uint32_t id = rng() % kSpace;
    auto it = model.find(id);
    Num v =
        rng() % 3 ? Num{static_cast<int64_t>(rng() % 50)} : random_value(rng);
    if (it == model.end()) {
      nb.insert(key_of(v), id);
      model[id] = v;
    } else if (rng() % 2) {
      nb.replace(key_of(it->second), key_of(v), id);
      it->second = v;
    } else {
      nb.remove(key_of(it->second), id);
      model.erase(it);
    }
    // Checked at every fill of the tail near a filing, and now and then.
    if (step % 61 == 0 || (step > 700 && step < 780)) {
      SCOPED_TRACE("step " + std::to_string(step));
      expect_matches_model(nb, model, rng, kSpace);
    }
  }
  expect_matches_model(nb, model, rng, kSpace);

  // Retain and union with tails on both sides.
  NumericalBitmap other(0);
  std::map<uint32_t, Num> other_model;
  for (uint32_t id = kSpace; id < kSpace + 150; ++id) {
    Num v = random_value(rng);
    other.insert(key_of(v), id);
    other_model[id] = v;
  }
  Bitmap keep;
  for (uint32_t id = 0; id < kSpace; ++id) {
    if (rng() % 2) keep.add(id);
  }
  nb.retain_in(keep);
  std::erase_if(model, [&](const auto& e) { return !keep.contains(e.first); });
  expect_matches_model(nb, model, rng, kSpace);
  nb.union_with(other);
  model.insert(other_model.begin(), other_model.end());
  expect_matches_model(nb, model, rng, kSpace + 150);
  // Everything removed, one by one: nothing left anywhere.
  for (const auto& [id, v] : model) nb.remove(key_of(v), id);
  model.clear();
  expect_matches_model(nb, model, rng, kSpace + 150);
}

}  // namespace
}  // namespace vantrel
