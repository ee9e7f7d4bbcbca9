#include "index/core/structures/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace vantrel {
namespace {

using Model = std::set<uint32_t>;

std::vector<uint32_t> ids_of(const Bitmap& b) {
  std::vector<uint32_t> out(b.cardinality());
  b.toUint32Array(out.data());
  return out;
}

std::vector<uint32_t> sorted(const Model& m) { return {m.begin(), m.end()}; }

Bitmap bitmap_of(const Model& m) {
  std::vector<uint32_t> v = sorted(m);
  return Bitmap(v.size(), v.data());
}

// The same set as of_ids makes it: a small one spread over several
// containers comes out frozen.
Bitmap built_of(const Model& m) {
  std::vector<uint32_t> v = sorted(m);
  return Bitmap::of_ids(v);
}

using Maker = Bitmap (*)(const Model&);
constexpr Maker kMakers[] = {bitmap_of, built_of};

// Sets that put each container kind (array, bitset, run) and the edges of
// the id space in play; `sparse` and `spread` are small enough to freeze.
std::vector<Model> shapes() {
  std::mt19937 rng(7);
  Model sparse, dense, runs, edges, spread;
  for (int i = 0; i < 300; ++i) sparse.insert(rng() % 400000);
  for (int i = 0; i < 9000; ++i) dense.insert(65536 + rng() % 20000);
  for (uint32_t i = 60000; i < 140000; ++i) runs.insert(i);
  edges = {0, 1, 65535, 65536, UINT32_MAX - 1, UINT32_MAX};
  for (uint32_t i = 0; i < 12; ++i) spread.insert(i * 65536 + i);
  return {{}, {42}, sparse, dense, runs, edges, spread};
}

TEST(Bitmap, CopiesAreDeepAndSelfAssignmentKeepsTheIds) {
  for (const Model& m : shapes())
    for (Maker make : kMakers) {
      SCOPED_TRACE(m.size());
      Bitmap a = make(m);
      Bitmap copy(a);
      copy.add(7777777);
      EXPECT_EQ(ids_of(a), sorted(m));

      Bitmap& alias = a;
      a = alias;
      EXPECT_EQ(ids_of(a), sorted(m));
      a = std::move(alias);
      EXPECT_EQ(ids_of(a), sorted(m));

      // Copy assignment over a larger target replaces it outright.
      Bitmap target = bitmap_of(shapes()[4]);
      target = a;
      EXPECT_EQ(ids_of(target), sorted(m));
      EXPECT_TRUE(target == a);

      Bitmap moved(std::move(target));
      EXPECT_EQ(ids_of(moved), sorted(m));
      EXPECT_TRUE(target.isEmpty());  // NOLINT(bugprone-use-after-move)
      target.add(3);                  // a moved-from Bitmap is usable
      EXPECT_EQ(ids_of(target), std::vector<uint32_t>{3});
      target = std::move(moved);
      EXPECT_EQ(ids_of(target), sorted(m));
    }
}

TEST(Bitmap, OperationsMatchASetModel) {
  const std::vector<Model> all = shapes();
  for (const Model& ma : all) {
    for (const Model& mb : all)
      for (Maker make : kMakers) {
        SCOPED_TRACE(testing::Message() << ma.size() << " with " << mb.size());
        const Bitmap a = make(ma);
        const Bitmap b = make(mb);
        Model both, either, only_a;
        std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(),
                              std::inserter(both, both.end()));
        std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(),
                       std::inserter(either, either.end()));
        std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(),
                            std::inserter(only_a, only_a.end()));
        EXPECT_EQ(ids_of(a & b), sorted(both));
        EXPECT_EQ(ids_of(a | b), sorted(either));
        EXPECT_EQ(ids_of(a - b), sorted(only_a));
        Bitmap x = a;
        x &= b;
        EXPECT_EQ(ids_of(x), sorted(both));
        x = a;
        x |= b;
        EXPECT_EQ(ids_of(x), sorted(either));
        x = a;
        x -= b;
        EXPECT_EQ(ids_of(x), sorted(only_a));
        std::vector<uint32_t> asked = sorted(mb);
        asked.resize(a.keep_contained(asked.data(), asked.size()));
        EXPECT_EQ(asked, sorted(both));
        EXPECT_EQ(a.and_cardinality(b), both.size());
        EXPECT_EQ(a.intersect(b), !both.empty());
        EXPECT_EQ(a.isSubset(b), both.size() == ma.size());
        EXPECT_EQ(a == b, ma == mb);
        const Bitmap* inputs[] = {&a, &b, &a};
        EXPECT_EQ(ids_of(Bitmap::fastunion(3, inputs)), sorted(either));
      }
  }
}

// of_ids takes ids in any order and repeated; each shape goes in shuffled
// with every id twice, and also in a size that exceeds its one-shot form
// (more than 65536 ids) and fills a chunk past the array limit.
TEST(Bitmap, OfIdsEqualsTheSetOfItsInput) {
  std::vector<Model> cases = shapes();
  Model big, many_chunks;
  for (uint32_t i = 0; i < 70000; ++i) big.insert(i * 3);
  for (uint32_t i = 0; i < 5000; ++i) many_chunks.insert(i * 70001);
  cases.push_back(big);
  cases.push_back(many_chunks);
  std::mt19937 rng(11);
  for (const Model& m : cases) {
    SCOPED_TRACE(m.size());
    std::vector<uint32_t> input = sorted(m);
    input.insert(input.end(), m.begin(), m.end());
    // Ascending with every id twice, then shuffled.
    std::vector<uint32_t> ascending = input;
    std::sort(ascending.begin(), ascending.end());
    std::shuffle(input.begin(), input.end(), rng);
    for (std::vector<uint32_t> ids : {ascending, input}) {
      Bitmap b = Bitmap::of_ids(ids);
      EXPECT_EQ(ids_of(b), sorted(m));
      EXPECT_TRUE(b == bitmap_of(m));
      // Still an ordinary bitmap: it takes further ids.
      b.add(3);
      EXPECT_TRUE(b.contains(3));
    }
  }
}

// Words of ids OR-ed into every shape, from each maker (frozen ones too),
// in windows inside, beside and far from its containers: the set and its
// count are the model's, and later operations see the words' ids.
TEST(Bitmap, AddWordAddsExactlyTheWordsIds) {
  std::mt19937_64 rng(5);
  for (Maker make : kMakers) {
    for (const Model& shape : shapes()) {
      SCOPED_TRACE(shape.size());
      Model m = shape;
      Bitmap b = make(m);
      std::vector<uint32_t> bases = {0, 65536, 65536 + 64 * 100,
                                     UINT32_MAX - 63};
      for (uint32_t id : shape) bases.push_back(id & ~uint32_t{63});
      for (int i = 0; i < 40; ++i) {
        bases.push_back(static_cast<uint32_t>(rng() % 200000) & ~63u);
      }
      for (uint32_t base : bases) {
        uint64_t bits = rng() & rng();  // about a quarter of the bits
        if (base % 3 == 0) bits = ~uint64_t{0};
        b.add_word(base, bits);
        for (int k = 0; k < 64; ++k) {
          if ((bits >> k) & 1) m.insert(base + k);
        }
      }
      b.add_word(128, 0);
      // Ascending words, as a batch of ids handed out in turn files them:
      // they go on an array's end until it would pass an array's size,
      // including words that begin at the array's last id.
      for (uint32_t base = 3u << 16; base < (3u << 16) + 12000; base += 64) {
        uint64_t bits = rng() | 1;
        if (base % 640 == 0) bits = uint64_t{1} << 63;
        b.add_word(base, bits);
        ASSERT_TRUE(b.is_well_formed()) << base;
        for (int k = 0; k < 64; ++k) {
          if ((bits >> k) & 1) m.insert(base + k);
        }
        if (base % 1280 == 0) {
          b.add_word(base, uint64_t{1} << 63 | 1);  // repeats base + 63
          m.insert({base, base + 63});
        }
      }
      EXPECT_EQ(ids_of(b), sorted(m));
      EXPECT_EQ(b.cardinality(), m.size());
      EXPECT_TRUE(b == bitmap_of(m));
    }
  }
}

// Ids into every shape, one at a time and in batches of up to 70: mostly
// ids in turn past the last (through an array's room, past an array's size,
// into a bitset), now and then the last id again, one below the last, or
// one over the container's end. Whichever ids take the fast way and
// whichever CRoaring's own add, the set, its count and its containers stay
// the model's; a batch that fills an array midway is where a fast path
// that ignores the array's room would show.
TEST(Bitmap, AddsTakeIdsInTurnAndOutOfTurn) {
  std::mt19937 rng(13);
  for (bool batched : {false, true}) {
    for (Maker make : kMakers) {
      for (const Model& shape : shapes()) {
        SCOPED_TRACE(testing::Message() << batched << " " << shape.size());
        Model m = shape;
        Bitmap b = make(m);
        uint32_t next = shape.empty() || *shape.rbegin() > (1u << 30)
                            ? 5u << 16
                            : *shape.rbegin() + 1;
        std::vector<uint32_t> ids;
        for (int round = 0; round < 400; ++round) {
          ids.clear();
          const size_t n = batched ? 1 + rng() % 70 : 1 + rng() % 40;
          for (size_t k = 0; k < n; ++k) {
            uint32_t id = next + rng() % 3;
            switch (rng() % 24) {
              case 0:
                id = next - 1;  // the last again
                break;
              case 1:
                id = next - 1 - rng() % 5000;  // below the last
                break;
              case 2:
                id = (next | 0xFFFF) + 1 + rng() % 3;  // a new container
                break;
            }
            ids.push_back(id);
            next = std::max(next, id + 1);
          }
          if (batched) {
            b.addMany(ids.size(), ids.data());
          } else {
            for (uint32_t id : ids) b.add(id);
          }
          m.insert(ids.begin(), ids.end());
          ASSERT_TRUE(b.is_well_formed()) << round;
        }
        EXPECT_EQ(b.cardinality(), m.size());
        EXPECT_EQ(ids_of(b), sorted(m));
        EXPECT_TRUE(b == bitmap_of(m));
      }
    }
  }
}

// A small set spread over containers is frozen; every change gives what it
// gives an ordinary set, and narrowing keeps it frozen.
TEST(Bitmap, FrozenSetsChangeAsOrdinaryOnes) {
  const std::vector<Model> all = shapes();
  const Model& spread = all.back();
  using Change = void (*)(Bitmap&, Model&);
  const Change changes[] = {
      [](Bitmap& b, Model& m) {
        b.add(5);
        m.insert(5);
      },
      [](Bitmap& b, Model& m) {
        b.remove(65537);
        m.erase(65537);
      },
      [](Bitmap& b, Model& m) {
        EXPECT_TRUE(b.addChecked(9));
        m.insert(9);
      },
      [](Bitmap& b, Model&) { EXPECT_FALSE(b.removeChecked(8)); },
      [](Bitmap& b, Model& m) {
        const uint32_t more[] = {1, 131074, 7000000};
        b.addMany(3, more);
        m.insert(std::begin(more), std::end(more));
      },
      [](Bitmap& b, Model& m) {
        b.addRange(10, 20);
        for (uint32_t i = 10; i < 20; ++i) m.insert(i);
      },
      [](Bitmap& b, Model& m) {
        b |= bitmap_of({3, 4});
        m.insert({3, 4});
      },
      [](Bitmap& b, Model& m) {
        b -= bitmap_of({0, 65537});
        m.erase(0);
        m.erase(65537);
      },
  };
  for (const Change& change : changes) {
    Model m = spread;
    Bitmap b = built_of(m);
    ASSERT_TRUE(b.is_frozen());
    change(b, m);
    EXPECT_FALSE(b.is_frozen());
    EXPECT_EQ(ids_of(b), sorted(m));
  }
  // &= keeps a frozen set frozen while enough ids remain, also when
  // intersected with itself.
  Bitmap b = built_of(spread);
  Model kept = spread;
  kept.erase(0);
  kept.erase(65537);
  Model wider = kept;
  wider.insert(5);
  b &= bitmap_of(wider);
  EXPECT_TRUE(b.is_frozen());
  EXPECT_EQ(ids_of(b), sorted(kept));
  b &= b;
  EXPECT_EQ(ids_of(b), sorted(kept));
  b &= Bitmap();
  EXPECT_TRUE(b.isEmpty());
  // A copy is ordinary; copy and move assignment over a frozen target
  // release its block (ASan checks that nothing leaks or is freed twice).
  Bitmap f = built_of(spread);
  Bitmap copy(f);
  EXPECT_FALSE(copy.is_frozen());
  EXPECT_TRUE(copy == f);
  Bitmap g = built_of(spread);
  g = copy;
  EXPECT_FALSE(g.is_frozen());
  g = built_of(spread);
  g = std::move(f);
  EXPECT_TRUE(g.is_frozen());
  EXPECT_EQ(ids_of(g), sorted(spread));
  EXPECT_TRUE(f.isEmpty());  // NOLINT(bugprone-use-after-move)
  f.add(1);
  EXPECT_EQ(ids_of(f), std::vector<uint32_t>{1});
}

TEST(Bitmap, QueriesAndIterationMatchASetModel) {
  for (const Model& m : shapes())
    for (Maker make : kMakers) {
      SCOPED_TRACE(m.size());
      Bitmap b = make(m);
      EXPECT_EQ(b.cardinality(), m.size());
      EXPECT_EQ(b.isEmpty(), m.empty());
      EXPECT_EQ(b.minimum(), m.empty() ? UINT32_MAX : *m.begin());
      EXPECT_EQ(b.maximum(), m.empty() ? 0 : *m.rbegin());
      for (uint32_t id : {0u, 42u, 65536u, 100000u, UINT32_MAX}) {
        EXPECT_EQ(b.contains(id), m.count(id) == 1) << id;
      }

      std::vector<uint32_t> walked;
      for (uint32_t id : b) walked.push_back(id);
      EXPECT_EQ(walked, sorted(m));

      // iterate stops as soon as the callback says so.
      struct Seen {
        std::vector<uint32_t> ids;
      } seen;
      b.iterate(
          [](uint32_t id, void* arg) {
            auto* s = static_cast<Seen*>(arg);
            s->ids.push_back(id);
            return s->ids.size() < 5;
          },
          &seen);
      std::vector<uint32_t> first(
          m.begin(), std::next(m.begin(), std::min<size_t>(5, m.size())));
      EXPECT_EQ(seen.ids, first);
    }

  Bitmap r;
  r.addRange(UINT32_MAX - 2, uint64_t{UINT32_MAX} + 1);
  r.remove(UINT32_MAX - 1);
  EXPECT_EQ(ids_of(r), (std::vector<uint32_t>{UINT32_MAX - 2, UINT32_MAX}));
}

}  // namespace
}  // namespace vantrel
