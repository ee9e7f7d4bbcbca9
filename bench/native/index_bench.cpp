// Micro-benchmark of the numeric and string indexes of one attribute:
// insertion throughput (direct and buffered) and query latency over
// 1,000,000 ids. Run: build/<dir>/index_bench [ids]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "index/core/structures/ordered_bitmap.h"
#include "index/core/structures/positional_bitmap.h"

namespace vantrel {
namespace {

using bench::Clock;
using bench::g_sink;
using bench::seconds_since;

// Runs `fn` `reps` times and reports the median and the mean result size.
template <typename Fn>
void time_query(const char* name, int reps, Fn fn) {
  // Collects one time per run. `r` is passed to `fn` so that a query can use another operand in
  // each run.
  std::vector<double> ms;
  uint64_t total = 0;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    Bitmap result = fn(r);
    // The clock stops before the result is counted, so cardinality() is not part of the reported
    // time.
    ms.push_back(seconds_since(start) * 1e3);
    total += result.cardinality();
  }
  g_sink += total;
  // Sorting puts the minimum at the front and the median at index size / 2: with 9 runs that is
  // index 4, the fifth fastest.
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s median %8.3f ms  (min %8.3f, %d runs, ~%llu ids)\n",
              name, ms[ms.size() / 2], ms.front(), reps,
              static_cast<unsigned long long>(total / reps));
}

// `secs` covers all `n` values: 1,000,000 values in 0.5 s print as 500.0 ms and 2.00 M values/s.
void report_insert(const char* name, size_t n, double secs) {
  std::printf("  %-34s %8.1f ms  %6.2f M values/s\n", name, secs * 1e3,
              n / secs / 1e6);
}

void bench_numeric(uint32_t n) {
  std::printf("numeric index, %u ids\n", n);
  // The fixed seed gives the same keys in every run of the program, so timings can be compared
  // between builds.
  std::mt19937_64 rng(1);
  std::vector<NumericKey> keys(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Half integers, half floats, over one shared range.
    keys[i] = (i % 2)
                  ? encode_numeric_key(static_cast<int64_t>(rng() % 1000000))
                  : encode_numeric_key((rng() % 100000000) / 100.0);
  }
  {
    auto start = Clock::now();
    NumericalBitmap nb;
    for (uint32_t i = 0; i < n; ++i) nb.insert(keys[i], i);
    report_insert("insert (direct)", n, seconds_since(start));
  }
  // Declared outside the timed block because the queries below run on this index.
  NumericalBitmap nb;
  {
    auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) nb.push(keys[i], i);
    // The flush belongs inside the timed span; otherwise the cost of the buffered values would be
    // missing from the figure.
    nb.flush();
    report_insert("insert (buffered push + flush)", n, seconds_since(start));
  }
  Bitmap universe;
  universe.addRange(0, n);
  std::vector<int64_t> thresholds;
  // Thresholds run from 100000 to 900000 over keys spread evenly below 1000000, so "gt" matches
  // about 90% of the ids in the first run and about 10% in the last.
  for (int i = 0; i < 9; ++i) thresholds.push_back(100000 + 100000 * i);
  const int reps = static_cast<int>(thresholds.size());
  time_query("gt (base = all ids)", reps, [&](int r) {
    Bitmap out;
    GET_GT_FN(nb, encode_numeric_key(thresholds[r]), out, universe);
    return out;
  });
  time_query("lt (base = all ids)", reps, [&](int r) {
    Bitmap out;
    // Adding 0.5 makes the operand a double that lies between two integers.
    GET_LT_FN(nb, encode_numeric_key(thresholds[r] + 0.5), out, universe);
    return out;
  });
  time_query("bt, 10% wide (base = all ids)", reps, [&](int r) {
    // The window moves with the run: 100000 to 200000 first, 900000 to 1000000 last, so it stays
    // within the range of the keys.
    return nb.bt(encode_numeric_key(thresholds[r]),
                 encode_numeric_key(thresholds[r] + int64_t{100000}), universe);
  });
  Bitmap sparse;
  // Takes ids 0, 100, 200 and so on. The thresholds are those of the first "gt" query, so only the
  // base differs between the two timings.
  for (uint32_t i = 0; i < n; i += 100) sparse.add(i);
  time_query("gt (base = 1% of ids)", reps, [&](int r) {
    Bitmap out;
    GET_GT_FN(nb, encode_numeric_key(thresholds[r]), out, sparse);
    return out;
  });
  // Stepping by 7919 spreads the picks. With an even `n` they alternate between float keys (id 0,
  // 15838) and integer keys (id 7919).
  time_query("equals (a stored value)", reps,
             [&](int r) { return nb.equals(keys[(r * 7919) % n]); });
}

void bench_strings(uint32_t n) {
  std::printf("string index, %u ids (6-12 lowercase letters)\n", n);
  std::mt19937 rng(2);
  std::vector<std::string> strings(n);
  for (auto& s : strings) {
    // rng() % 7 is 0 to 6, which gives lengths 6 to 12. The fixed offsets in the queries below
    // rely on the minimum of 6.
    size_t len = 6 + rng() % 7;
    for (size_t k = 0; k < len; ++k) s.push_back('a' + rng() % 26);
  }
  {
    auto start = Clock::now();
    PositionalBitmap pb;
    for (uint32_t i = 0; i < n; ++i) pb.insert(strings[i], i);
    report_insert("insert (direct)", n, seconds_since(start));
  }
  PositionalBitmap pb;
  {
    auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) pb.push(strings[i], i);
    pb.flush();
    report_insert("insert (buffered push + flush)", n, seconds_since(start));
  }
  // Cuts the operand out of a stored string, so each query has at least one match. The furthest
  // cut, 3 letters from offset 2, needs 5 letters and so is never shortened.
  auto piece = [&](int r, size_t from, size_t len) {
    return strings[(r * 7919) % n].substr(from, len);
  };
  const int reps = 9;
  time_query("starts_with, 2 letters", reps,
             [&](int r) { return pb.starts_with(piece(r, 0, 2)); });
  time_query("starts_with, 4 letters", reps,
             [&](int r) { return pb.starts_with(piece(r, 0, 4)); });
  time_query("ends_with, 3 letters", reps, [&](int r) {
    const std::string& s = strings[(r * 7919) % n];
    return pb.ends_with(s.substr(s.size() - 3));
  });
  time_query("contains, 1 letter", reps,
             [&](int r) { return pb.contains(piece(r, 2, 1)); });
  time_query("contains, 3 letters", reps,
             [&](int r) { return pb.contains(piece(r, 2, 3)); });
  time_query("equals", reps,
             [&](int r) { return pb.equals(strings[(r * 7919) % n]); });
  // Takes no operand, so the runs repeat the same work and three are enough for a median.
  time_query("all_strings", 3, [&](int) { return pb.all_strings(); });
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1000000;
  vantrel::bench_numeric(n);
  vantrel::bench_strings(n);
  // Reading the sink here makes the counted results affect the exit code, which is 0 unless the
  // total is exactly 42.
  return vantrel::g_sink == 42 ? 1 : 0;
}
