// Micro-benchmark of the parent/child relation, of the exact-value id sets,
// of the attribute-name interner and of the sorted runs: building and
// querying an M2MU32 of 100,000 children with a few parents each, HybridSet
// insert / union / to_bitmap on small and large sets, interning / looking up
// a million names, and filling a run with a million random keys in batches
// (as a bulk load files them) and one at a time. Run:
// build/<dir>/structures_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "index/core/structures/hybrid_set.h"
#include "index/core/structures/m2m.h"
#include "index/core/structures/ordered_run.h"
#include "index/core/structures/string_interner.h"
#include "index/core/structures/string_run.h"

namespace vantrel {
namespace {

using bench::Clock;
using bench::g_sink;
using bench::seconds_since;

// Runs `fn` `reps` times; prints the median and minimum time per run and,
// when `per` is given, the time per item at the median.
template <typename Fn>
void time_it(const char* name, int reps, uint64_t per, Fn fn) {
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    g_sink += fn();
    ms.push_back(seconds_since(start) * 1e3);
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf("  %-44s median %9.3f ms  (min %9.3f, %2d runs)", name, median,
              ms.front(), reps);
  if (per > 0) std::printf("  %7.1f ns/item", median * 1e6 / per);
  std::printf("\n");
}

Bitmap sample(const std::vector<uint32_t>& ids, double fraction,
              std::mt19937& rng) {
  std::vector<uint32_t> picked;
  for (uint32_t id : ids) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) < fraction) {
      picked.push_back(id);
    }
  }
  return Bitmap(picked.size(), picked.data());
}

void bench_m2m() {
  constexpr uint32_t kChildren = 100000;
  constexpr uint32_t kChildBase = 500000;  // ids interleave with others
  constexpr uint32_t kParentBase = 2000000;
  constexpr uint32_t kParentRange = 300000;
  std::printf("M2MU32, %u children with 1 to 3 parents each\n", kChildren);

  std::mt19937 rng(1);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint32_t> children;
  for (uint32_t i = 0; i < kChildren; ++i) {
    uint32_t child = kChildBase + i * 3;
    children.push_back(child);
    for (uint32_t k = rng() % 3 + 1; k > 0; --k) {
      pairs.emplace_back(kParentBase + rng() % kParentRange, child);
    }
  }
  std::vector<uint32_t> parents;
  for (auto& p : pairs) parents.push_back(p.first);
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());

  M2MU32 rel;
  time_it("insert all pairs (build)", 1, pairs.size(), [&] {
    for (auto [p, c] : pairs) rel.insert(p, c);
    return rel.pair_count();
  });
  std::printf("  (%llu pairs, %zu parents)\n",
              static_cast<unsigned long long>(rel.pair_count()),
              parents.size());

  for (double fraction : {0.01, 0.10, 1.0}) {
    Bitmap query = sample(children, fraction, rng);
    char name[80];
    std::snprintf(name, sizeof name, "parents_of %3.0f%% of children (%llu)",
                  fraction * 100,
                  static_cast<unsigned long long>(query.cardinality()));
    time_it(name, 21, query.cardinality(),
            [&] { return rel.parents_of(query).cardinality(); });
  }
  for (double fraction : {0.01, 1.0}) {
    Bitmap query = sample(parents, fraction, rng);
    char name[80];
    std::snprintf(name, sizeof name, "children_of %3.0f%% of parents (%llu)",
                  fraction * 100,
                  static_cast<unsigned long long>(query.cardinality()));
    time_it(name, 21, query.cardinality(),
            [&] { return rel.children_of(query).cardinality(); });
  }
  time_it("has_child over all children", 21, children.size(), [&] {
    uint64_t n = 0;
    for (uint32_t c : children) n += rel.has_child(c);
    return n;
  });
  time_it("remove all pairs", 1, pairs.size(), [&] {
    for (auto [p, c] : pairs) rel.remove(p, c);
    return rel.pair_count();
  });
}

void bench_hybrid_set() {
  std::printf("HybridSet\n");
  std::mt19937 rng(2);

  // Small: the common case of a value carried by one to three objects.
  constexpr uint32_t kSmallSets = 200000;
  std::vector<uint32_t> first(kSmallSets);
  std::vector<uint32_t> more(kSmallSets * 2);
  for (auto& id : first) id = rng();
  for (auto& id : more) id = rng();
  std::vector<HybridSet> small;
  time_it("small: create + 2 adds, per set", 5, kSmallSets, [&] {
    small.clear();
    small.reserve(kSmallSets);
    for (uint32_t i = 0; i < kSmallSets; ++i) {
      small.emplace_back(first[i]);
      small.back().add(more[2 * i]);
      small.back().add(more[2 * i + 1]);
    }
    return small.size();
  });
  time_it("small: union of two 2-id sets (stays inline)", 5, kSmallSets / 2,
          [&] {
            uint64_t n = 0;
            for (uint32_t i = 0; i + 1 < kSmallSets; i += 2) {
              HybridSet a(first[i]);
              a.add(more[2 * i]);
              HybridSet b(first[i + 1]);
              b.add(more[2 * i + 1]);
              a.union_with(b);
              n += a.form() == HybridSet::Form::kInline;
            }
            return n;
          });
  time_it("small: union 3+3 ids (turns into bitmap)", 5, kSmallSets / 2, [&] {
    uint64_t n = 0;
    for (uint32_t i = 0; i + 1 < kSmallSets; i += 2) {
      HybridSet a = small[i];
      a.union_with(small[i + 1]);
      n += a.form() == HybridSet::Form::kLarge;
    }
    return n;
  });
  time_it("small: to_bitmap of a 3-id set", 5, kSmallSets, [&] {
    uint64_t n = 0;
    for (const HybridSet& s : small) n += s.to_bitmap().cardinality();
    return n;
  });

  // Large: a value carried by a million objects.
  constexpr uint32_t kLarge = 1000000;
  std::vector<uint32_t> dense(kLarge);
  std::iota(dense.begin(), dense.end(), 0u);
  std::shuffle(dense.begin(), dense.end(), rng);
  std::vector<uint32_t> sparse(kLarge);
  for (auto& id : sparse) id = rng() % 50000000;
  for (auto* ids : {&dense, &sparse}) {
    const char* kind = ids == &dense ? "dense" : "sparse";
    char name[80];
    HybridSet big(0);
    std::snprintf(name, sizeof name, "large %s: 1M adds, shuffled", kind);
    time_it(name, 3, kLarge, [&] {
      big = HybridSet((*ids)[0]);
      for (uint32_t id : *ids) big.add(id);
      return big.to_bitmap().cardinality();
    });
    HybridSet other((*ids)[1]);
    for (uint32_t i = 0; i < kLarge; i += 2) other.add((*ids)[i] + 1);
    std::snprintf(name, sizeof name, "large %s: union 1M with 500k", kind);
    time_it(name, 11, 0, [&] {
      HybridSet a = big;
      a.union_with(other);
      return a.to_bitmap().cardinality();
    });
    std::snprintf(name, sizeof name, "large %s: copy (no union) baseline",
                  kind);
    time_it(name, 11, 0, [&] {
      HybridSet a = big;
      return static_cast<uint64_t>(a.is_empty());
    });
    std::snprintf(name, sizeof name, "large %s: to_bitmap of 1M", kind);
    time_it(name, 11, 0, [&] { return big.to_bitmap().cardinality(); });
    std::snprintf(name, sizeof name, "large %s: union with a 3-id set", kind);
    time_it(name, 11, 10000, [&] {
      uint64_t n = 0;
      for (uint32_t i = 0; i < 10000; ++i) big.union_with(small[i]);
      return n + big.is_empty();
    });
  }
}

void bench_interner() {
  constexpr uint32_t kNames = 1000000;
  std::printf("StrInterner, %u names\n", kNames);
  std::vector<std::string> names;
  std::vector<std::string> unknown;
  for (uint32_t i = 0; i < kNames; ++i) {
    names.push_back("attribute_" + std::to_string(i));
    unknown.push_back("missing_" + std::to_string(i));
  }
  // Each run starts empty: every name is new and the table grows from its
  // initial size, so the time per name shows whether adding stays constant.
  for (uint32_t n : {kNames / 10, kNames}) {
    char name[80];
    std::snprintf(name, sizeof name, "intern %u new names", n);
    time_it(name, 3, n, [&] {
      StrInterner in;
      uint64_t sum = 0;
      for (uint32_t i = 0; i < n; ++i) sum += in.intern(names[i]);
      return sum;
    });
  }
  StrInterner in;
  for (const std::string& s : names) in.intern(s);
  time_it("lookup of known names", 5, kNames, [&] {
    uint64_t sum = 0;
    for (const std::string& s : names) sum += *in.lookup(s);
    return sum;
  });
  time_it("lookup of unknown names", 5, kNames, [&] {
    uint64_t n = 0;
    for (const std::string& s : unknown) n += in.lookup(s).has_value();
    return n;
  });
  time_it("lookup of 64 known names, repeated", 5, kNames, [&] {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < kNames; ++i) sum += *in.lookup(names[i & 63]);
    return sum;
  });
}

// A dotted path climbs from the nested objects that match to their holders:
// a few hundred held ids scattered over a million, each with one holder, as
// a query on a record's nested object meets them. Between runs the caches
// are flushed by writing a buffer larger than them, so every lookup starts
// from memory, as a query among other work does.
void bench_climb_cold() {
  constexpr uint32_t kRecords = 1000000;
  std::printf("M2MU32 climb, %u nested objects with one holder each, cold\n",
              kRecords);
  M2MU32 rel;
  for (uint32_t k = 0; k < kRecords; ++k) rel.insert(2 * k, 2 * k + 1);
  std::mt19937 rng(3);
  std::vector<uint8_t> flush(64 << 20);
  for (uint32_t count : {32u, 256u, 4096u}) {
    std::vector<uint32_t> picked;
    for (uint32_t i = 0; i < count; ++i) {
      picked.push_back(2 * (rng() % kRecords) + 1);
    }
    std::sort(picked.begin(), picked.end());
    Bitmap query(picked.size(), picked.data());
    std::vector<double> us;
    uint8_t step = 0;
    for (int r = 0; r < 31; ++r) {
      ++step;
      for (size_t i = 0; i < flush.size(); i += 64) flush[i] += step;
      auto start = Clock::now();
      g_sink += rel.parents_of(query).cardinality();
      us.push_back(seconds_since(start) * 1e6);
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "  parents_of %5u scattered children     median %9.1f us  "
        "(min %9.1f)  %7.1f ns/item\n",
        count, us[us.size() / 2], us.front(), us[us.size() / 2] * 1e3 / count);
  }
}

// Every query's result is narrowed to its index's members: a few ids
// scattered over a set of a million, probed cold.
void bench_narrow_cold() {
  constexpr uint32_t kMembers = 1000000;
  std::printf("Bitmap narrowing to %u members, cold\n", kMembers);
  Bitmap members;
  for (uint32_t k = 0; k < kMembers; ++k) members.add(2 * k);
  std::mt19937 rng(5);
  std::vector<uint8_t> flush(64 << 20);
  for (uint32_t count : {8u, 64u, 512u}) {
    std::vector<uint32_t> picked;
    for (uint32_t i = 0; i < count; ++i)
      picked.push_back(rng() % (2 * kMembers));
    std::sort(picked.begin(), picked.end());
    std::vector<double> us;
    uint8_t step = 0;
    for (int r = 0; r < 31; ++r) {
      ++step;
      for (size_t i = 0; i < flush.size(); i += 64) flush[i] += step;
      // Made as a query makes its small results.
      std::vector<uint32_t> ids = picked;
      Bitmap result = Bitmap::of_ids(ids.data(), ids.size());
      auto start = Clock::now();
      result &= members;
      us.push_back(seconds_since(start) * 1e6);
      g_sink += result.cardinality();
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "  %4u scattered ids &= members           median %9.1f us  "
        "(min %9.1f)  %7.1f ns/item\n",
        count, us[us.size() / 2], us.front(), us[us.size() / 2] * 1e3 / count);
  }
}

// Fills a run with `all` in batches of `batch`, as a bulk load does.
template <class Traits>
size_t fill_in_batches(const std::vector<typename Traits::Entry>& all,
                       size_t batch) {
  SortedRun<Traits> run;
  for (size_t at = 0; at < all.size(); at += batch) {
    const size_t to = std::min(all.size(), at + batch);
    run.insert_many({all.begin() + at, all.begin() + to});
  }
  return run.size();
}

void bench_sorted_runs() {
  constexpr size_t kEntries = 1000000;
  constexpr size_t kBatch = 1024;
  std::printf("Sorted runs of %zu random keys\n", kEntries);
  std::mt19937_64 rng(9);
  std::vector<OrderedRun::Entry> numbers(kEntries);
  std::vector<StringRunTraits::Entry> texts(kEntries);
  for (size_t i = 0; i < kEntries; ++i) {
    const auto id = static_cast<uint32_t>(i + 1);
    numbers[i] = {rng(), id, 1024};
    char name[12];
    const size_t len = 6 + rng() % 7;
    for (size_t k = 0; k < len; ++k)
      name[k] = static_cast<char>('a' + rng() % 26);
    texts[i] = StringRunTraits::entry_of(std::string_view(name, len), id);
  }
  time_it("numbers, batches of 1,024", 5, kEntries,
          [&] { return fill_in_batches<NumericRunTraits>(numbers, kBatch); });
  time_it("strings, batches of 1,024", 5, kEntries,
          [&] { return fill_in_batches<StringRunTraits>(texts, kBatch); });
  time_it("numbers, one at a time", 5, kEntries, [&] {
    OrderedRun run;
    for (const OrderedRun::Entry& e : numbers) run.insert(e);
    return run.size();
  });
}

}  // namespace
}  // namespace vantrel

int main() {
  vantrel::bench_m2m();
  vantrel::bench_climb_cold();
  vantrel::bench_narrow_cold();
  vantrel::bench_hybrid_set();
  vantrel::bench_interner();
  vantrel::bench_sorted_runs();
  std::printf("(sink %llu)\n",
              static_cast<unsigned long long>(vantrel::g_sink));
  return 0;
}
