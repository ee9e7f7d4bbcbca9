#include "index/core/structures/string_interner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/check.h"

namespace vantrel {
namespace {

// Forced collisions. Table slots are chosen by the low bits of the hash and
// probes skip other names by the high 32 bits, so each function defeats one
// or both of them.
uint64_t constant_hash(std::string_view) { return 42; }
uint64_t same_high_bits(std::string_view s) {
  return StrInterner::default_hash(s) & 0xffffffffull;
}
uint64_t same_low_bits(std::string_view s) {
  return StrInterner::default_hash(s) & ~0xffffffffull;
}

struct HashCase {
  const char* name;
  InternHashFn hash;
  int names;  // fewer when every probe walks every name
};
const HashCase kHashes[] = {
    {"default", &StrInterner::default_hash, 20000},
    {"constant", &constant_hash, 1500},
    {"same_high_bits", &same_high_bits, 20000},
    {"same_low_bits", &same_low_bits, 1500},
};

// Names of many lengths: empty, short, around the text chunk size and far
// beyond it.
std::string name_of(int i) {
  std::string s = "n" + std::to_string(i);
  if (i % 97 == 0) s.append(static_cast<size_t>(i % 20000), 'x');
  return s;
}

TEST(StrInterner, DenseIdsInOrderOfFirstInterning) {
  StrInterner in;
  EXPECT_EQ(in.intern("color"), 0u);
  EXPECT_EQ(in.intern("year"), 1u);
  EXPECT_EQ(in.intern("color"), 0u);
  EXPECT_EQ(in.size(), 2u) << "a known name must not add";
  EXPECT_EQ(in.resolve(1), "year");
}

TEST(StrInterner, EmptyStringIsAName) {
  StrInterner in;
  in.intern("a");
  EXPECT_EQ(in.lookup(""), std::nullopt);
  EXPECT_EQ(in.intern(""), 1u);
  EXPECT_EQ(in.lookup(""), 1u);
  EXPECT_EQ(in.resolve(1), "");
}

TEST(StrInterner, LookupNeverAdds) {
  StrInterner in;
  EXPECT_EQ(in.lookup("probe"), std::nullopt);
  EXPECT_EQ(in.size(), 0u);
}

TEST(StrInterner, ResolveOutOfRangeIsInternalError) {
  StrInterner in;
  in.intern("a");
  EXPECT_THROW(in.resolve(1), InternalError);
  clear_panicking();
}

// Many names through several table growths and storage segments, under each
// kind of collision: ids stay dense, every name is found and resolves to its
// own text, texts never move, and near misses (a prefix, one more byte) are
// not found.
TEST(StrInterner, ManyNamesAcrossGrowth) {
  for (const HashCase& c : kHashes) {
    SCOPED_TRACE(c.name);
    StrInterner in(c.hash);
    std::string_view first_text;
    for (int i = 0; i < c.names; ++i) {
      ASSERT_EQ(in.intern(name_of(i)), static_cast<uint32_t>(i));
      if (i == 0) first_text = in.resolve(0);
    }
    EXPECT_EQ(in.intern(""), static_cast<uint32_t>(c.names));
    ASSERT_EQ(in.size(), static_cast<size_t>(c.names) + 1);
    EXPECT_EQ(in.resolve(0).data(), first_text.data());
    for (int i = 0; i < c.names; ++i) {
      std::string name = name_of(i);
      ASSERT_EQ(in.lookup(name), static_cast<uint32_t>(i)) << name;
      ASSERT_EQ(in.intern(name), static_cast<uint32_t>(i)) << name;
      ASSERT_EQ(in.resolve(static_cast<uint32_t>(i)), name);
      ASSERT_EQ(in.lookup(name + "!"), std::nullopt);
      ASSERT_EQ(in.lookup(std::string_view(name).substr(1)), std::nullopt);
    }
    EXPECT_EQ(in.size(), static_cast<size_t>(c.names) + 1);
  }
}

// Threads intern overlapping name sets, each in its own order. Every thread
// gets the same id for the same name, and the ids are exactly 0..size()-1.
TEST(StrInterner, ConcurrentInterningOfOverlappingNames) {
  for (const HashCase& c : kHashes) {
    SCOPED_TRACE(c.name);
    StrInterner in(c.hash);
    constexpr int kThreads = 4;
    const int per_thread = c.names / 2;
    const int stride = per_thread / 2;  // each set overlaps its neighbours
    std::vector<std::map<std::string, uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<int> order(per_thread);
        for (int i = 0; i < per_thread; ++i) order[i] = t * stride + i;
        std::shuffle(order.begin(), order.end(), std::mt19937(t));
        for (int i : order) got[t][name_of(i)] = in.intern(name_of(i));
      });
    }
    for (auto& th : threads) th.join();

    std::map<std::string, uint32_t> all;
    for (const auto& m : got) {
      for (const auto& [name, id] : m) {
        auto [it, fresh] = all.emplace(name, id);
        ASSERT_EQ(it->second, id) << name;
      }
    }
    const size_t expected = (kThreads - 1) * stride + per_thread;
    ASSERT_EQ(all.size(), expected);
    ASSERT_EQ(in.size(), expected);
    std::vector<bool> seen(expected);
    for (const auto& [name, id] : all) {
      ASSERT_LT(id, expected);
      ASSERT_FALSE(seen[id]) << "id " << id << " given twice";
      seen[id] = true;
      ASSERT_EQ(in.resolve(id), name);
      ASSERT_EQ(in.lookup(name), id);
    }
  }
}

// One writer adds names in order while readers look names up. A name whose
// interning finished before the reader's look is always found with its id; a
// name being added may be missed but never gets a wrong id; every id below
// size() resolves to its name.
TEST(StrInterner, LookupsConcurrentWithGrowth) {
  for (const HashCase& c : kHashes) {
    SCOPED_TRACE(c.name);
    StrInterner in(c.hash);
    std::vector<std::string> names;
    for (int i = 0; i < c.names; ++i) names.push_back(name_of(i));
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 rng(r);
        const int n = static_cast<int>(names.size());
        while (true) {
          int finished = done.load(std::memory_order_acquire);
          if (finished > 0) {
            int i = static_cast<int>(rng() % finished);
            if (in.lookup(names[i]) != static_cast<uint32_t>(i)) ++failures;
          }
          if (finished < n) {
            std::optional<uint32_t> racing = in.lookup(names[finished]);
            if (racing && *racing != static_cast<uint32_t>(finished)) {
              ++failures;
            }
          }
          size_t size = in.size();
          if (size > 0) {
            uint32_t id = static_cast<uint32_t>(rng() % size);
            if (in.resolve(id) != names[id]) ++failures;
          }
          if (finished == n) break;
        }
      });
    }
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(in.intern(names[i]), i);
      done.store(static_cast<int>(i) + 1, std::memory_order_release);
    }
    for (auto& th : readers) th.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

}  // namespace
}  // namespace vantrel
