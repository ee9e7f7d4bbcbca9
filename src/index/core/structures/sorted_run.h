// SortedRun: the (key, id) entries of one attribute in key order.
//
// Equality and narrow ranges read their matches off it in time proportional
// to the matches, and a range knows how many entries it spans from two
// binary searches, before reading any. The key type and its order come from
// Traits (ordered_run.h for numbers, string_run.h for string prefixes):
//
//   Traits::Entry  a trivially copyable record with a `uint32_t id` member;
//   Traits::Key    what bounds are given in;
//   Traits::Order  strict order on entries: by key, then by id;
//   Traits::low(k) / Traits::high(k)
//                  entries that sort before / after every entry of key k
//                  (id 0 / UINT32_MAX: the first lower_bound, the second
//                  upper_bound, so that neither needs the id to be free).
//
// Representation:
//   runs_   sorted vectors of entries, oldest first: contiguous, so reading
//           a range streams through memory. A batch of inserts becomes a
//           run of its own, and the last two runs are merged into one
//           while the last but one is at most kMergeRatio times the last,
//           as a binary counter carries: each entry is copied once per
//           merge it goes through, a few times in all (log base kMergeRatio
//           of the entries over a batch), and the runs after a merge shrink
//           by more than kMergeRatio from one to the next, so there are few
//           of them to search (four for a million entries in batches of a
//           thousand);
//   delta_  a B-tree of the entries whose id has a gone entry in a run
//           (below): a run holds each id at most once, so such an entry
//           waits here until the next rebuild;
//   gone_   the ids whose entry in a run was removed since the last rebuild
//           (each id has at most one entry in all the runs together, so the
//           id names it);
//   front_  the latest single inserts, at most kFrontLimit, in no order.
// A single insert waits in front_, one line, and the full front_ becomes a
// run; readers scan front_ (a few lines). When delta_ and gone_ together
// pass a share of the runs (1/16, at least 1024), the runs are rebuilt
// without the gone entries and with the delta's, which empty: a removal
// costs O(log n) plus an amortised constant. An entry that sorts after the
// first run's last (a key that only grows: ids, times) goes straight on
// that run's end instead, unless its id is in gone_.
//
// Invariants:
//   * every run is sorted by Order; no id has entries in two runs, nor two
//     in one; runs_ holds no empty run; run_entries_ is their total size;
//   * an entry is present when it is in delta_ or front_, or in a run with
//     its id not in gone_; gone_count_ == gone_.cardinality(); every id of
//     delta_ is in gone_;
//   * front_.size() < kFrontLimit between calls;
//   * an id has at most one present entry.
//
// Thread safety: none of its own; the owning table's lock covers it (write
// lock for insert, erase, retain_in, add_all; read lock for the rest).
#ifndef VANTREL_INDEX_CORE_STRUCTURES_SORTED_RUN_H_
#define VANTREL_INDEX_CORE_STRUCTURES_SORTED_RUN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/functional/function_ref.h"
#include "common/hash_table.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

template <class Traits>
class SortedRun {
 public:
  using Entry = typename Traits::Entry;
  using Key = typename Traits::Key;
  using Order = typename Traits::Order;
  static_assert(std::is_trivially_copyable_v<Entry>,
                "runs copy entries by the million");

  // REQUIRES: `e` is not present, and its id has no present entry.
  void insert(const Entry& e) {
    if (extends_first(e)) {
      append_to_first(&e, &e + 1);
      return;
    }
    if (front_.capacity() == 0) front_.reserve(kFrontLimit);
    front_.push_back(e);
    if (front_.size() < kFrontLimit) return;
    flush_front();
    maybe_rebuild();
  }
  // insert() of each of `entries`, in any order.
  // REQUIRES: as insert() for each; no id twice among them.
  void insert_many(std::vector<Entry> entries) {
    // Keys that grow with the ids (ids, times, counters) come in order.
    if (!std::is_sorted(entries.begin(), entries.end(), Order())) {
      std::sort(entries.begin(), entries.end(), Order());
    }
    file_sorted(std::move(entries));
    maybe_rebuild();
  }

  // REQUIRES: `e` is present.
  void erase(const Entry& e) {
    for (size_t i = 0; i < front_.size(); ++i) {
      if (front_[i].id != e.id) continue;
      front_[i] = front_.back();
      front_.pop_back();
      return;
    }
    if (delta_.erase(e) == 0) {
      gone_.add(e.id);
      ++gone_count_;
    }
    maybe_rebuild();
  }
  // The number of present entries.
  size_t size() const {
    return run_entries_ - gone_count_ + delta_.size() + front_.size();
  }

  // Puts into `out` (replacing what it held) the ids of the entries whose
  // key lies between the bounds and that `accept` takes: a null bound is
  // open, `*_inclusive` says whether the bound's own key is in. Returns
  // false, leaving `out` as it was, when more than `limit` entries may lie
  // there.
  template <class Accept>
  bool collect(const Key* lower, bool lower_inclusive, const Key* upper,
               bool upper_inclusive, size_t limit, Bitmap& out,
               Accept accept) const {
    Spans spans = spans_of(lower, lower_inclusive, upper, upper_inclusive);
    size_t spanned = 0;
    for (const auto& [from, to] : spans) spanned += to - from;
    if (spanned > limit) return false;
    // Inline for the few matches of an equality: no allocation. The ids
    // of all the parts are gathered first, so that the set is built once.
    absl::InlinedVector<uint32_t, 16> ids;
    ids.reserve(spanned);
    size_t taken = 0;
    for (const auto& [from, to] : spans) {
      for (const Entry* it = from; it != to; ++it) {
        if (!accept(*it)) continue;
        ++taken;
        // gone_ names the runs' entries only: a delta entry carries an id
        // whose run entry was removed before it came back.
        if (gone_count_ == 0 || !gone_.contains(it->id)) ids.push_back(it->id);
      }
    }
    // Walked up to the upper bound rather than to an iterator for it: with
    // the bounds inverted, that iterator would lie before the first.
    for (auto d = delta_from(lower, lower_inclusive);
         d != delta_.end() && below_upper(*d, upper, upper_inclusive); ++d) {
      if (!accept(*d)) continue;
      ids.push_back(d->id);
      if (++taken > limit) return false;
    }
    for (const Entry& e : front_) {
      if (!above_lower(e, lower, lower_inclusive) ||
          !below_upper(e, upper, upper_inclusive) || !accept(e)) {
        continue;
      }
      ids.push_back(e.id);
      if (++taken > limit) return false;
    }
    out = Bitmap::of_ids(ids.data(), ids.size());
    return true;
  }
  bool collect(const Key* lower, bool lower_inclusive, const Key* upper,
               bool upper_inclusive, size_t limit, Bitmap& out) const {
    return collect(lower, lower_inclusive, upper, upper_inclusive, limit, out,
                   [](const Entry&) { return true; });
  }

  // At least the number of entries between the bounds (exact unless
  // entries were removed since the last rebuild), from binary searches and
  // a walk of the delta's share of the range.
  uint64_t count_at_least(const Key* lower, bool lower_inclusive,
                          const Key* upper, bool upper_inclusive) const {
    uint64_t n = 0;
    for (const auto& [from, to] :
         spans_of(lower, lower_inclusive, upper, upper_inclusive)) {
      n += static_cast<uint64_t>(to - from);
    }
    for (auto d = delta_from(lower, lower_inclusive);
         d != delta_.end() && below_upper(*d, upper, upper_inclusive); ++d) {
      ++n;
    }
    for (const Entry& e : front_) {
      if (above_lower(e, lower, lower_inclusive) &&
          below_upper(e, upper, upper_inclusive)) {
        ++n;
      }
    }
    return n;
  }
  uint64_t count_at_least(const Key& k) const {
    return count_at_least(&k, true, &k, true);
  }

  // Calls `f(e)` for every present entry in order, while it returns true:
  // ascending by (key, id), or with `descending` the reverse, (key, id)
  // from the largest. Costs O(number of runs) per entry visited (plus a
  // `gone_` lookup per run entry while removals are pending).
  void walk(bool descending, absl::FunctionRef<bool(const Entry&)> f) const {
    absl::InlinedVector<Entry, kFrontLimit> front(front_.begin(), front_.end());
    std::sort(front.begin(), front.end(), Order());
    if (descending) {
      merge_walk<true>(delta_.rbegin(), delta_.rend(), front, f);
    } else {
      merge_walk<false>(delta_.begin(), delta_.end(), front, f);
    }
  }

  // Calls f(entry) for every present entry, in no particular order.
  template <class F>
  void for_each_present(F f) const {
    for (const Run& run : runs_) {
      for (const Entry& e : run) {
        if (gone_count_ == 0 || !gone_.contains(e.id)) f(e);
      }
    }
    for (const Entry& e : delta_) f(e);
    for (const Entry& e : front_) f(e);
  }

  // Keeps only the entries whose id is in `keep`.
  void retain_in(const Bitmap& keep) {
    rebuild([&keep](uint32_t id) { return keep.contains(id); });
  }
  // Inserts every present entry of `other`. REQUIRES: no id present in
  // both; `other` is not this.
  void add_all(const SortedRun& other) {
    std::vector<Entry> entries;
    entries.reserve(other.size());
    other.for_each_present(
        [&entries](const Entry& e) { entries.push_back(e); });
    insert_many(std::move(entries));
  }

 private:
  using Run = std::vector<Entry>;
  using Delta = absl::btree_set<Entry, Order, TableAllocator<Entry>>;
  using Spans = absl::InlinedVector<std::pair<const Entry*, const Entry*>, 8>;

  // Single inserts that wait before they become a run together.
  static constexpr size_t kFrontLimit = 64;
  // A run is merged into the one before it while that one holds at most
  // this many times its entries.
  static constexpr size_t kMergeRatio = 4;

  // Whether `e` lies on the inner side of a bound, as collect() takes the
  // bounds (null: open).
  static bool above_lower(const Entry& e, const Key* lower, bool inclusive) {
    if (lower == nullptr) return true;
    return inclusive ? !Order()(e, Traits::low(*lower))
                     : Order()(Traits::high(*lower), e);
  }
  static bool below_upper(const Entry& e, const Key* upper, bool inclusive) {
    if (upper == nullptr) return true;
    return inclusive ? !Order()(Traits::high(*upper), e)
                     : Order()(e, Traits::low(*upper));
  }
  // The first entry of the delta above the lower bound.
  typename Delta::const_iterator delta_from(const Key* lower,
                                            bool inclusive) const {
    if (lower == nullptr) return delta_.begin();
    return inclusive ? delta_.lower_bound(Traits::low(*lower))
                     : delta_.upper_bound(Traits::high(*lower));
  }

  bool is_gone(uint32_t id) const {
    return gone_count_ != 0 && gone_.contains(id);
  }

  // Files sorted `entries`, none present: the ones past the first run's
  // last go on its end, those whose id has a gone entry in a run into the
  // delta, the rest become a run. Room is made first: a failure to get it
  // leaves the run as it was.
  void file_sorted(Run entries) {
    if (runs_.empty()) {
      // No run, so nothing gone either: the entries are the first run.
      if (entries.empty()) return;
      run_entries_ += entries.size();
      runs_.push_back(std::move(entries));
      return;
    }
    runs_.reserve(runs_.size() + 1);
    auto end = entries.end();
    if (gone_count_ != 0) {
      // The rest stay in order.
      end = std::stable_partition(
          entries.begin(), entries.end(),
          [this](const Entry& e) { return !gone_.contains(e.id); });
    }
    auto past =
        std::upper_bound(entries.begin(), end, runs_.front().back(), Order());
    append_to_first(entries.data() + (past - entries.begin()),
                    entries.data() + (end - entries.begin()));
    // Nothing fails from here on (the delta's allocator never does).
    for (auto it = end; it != entries.end(); ++it) delta_.insert(*it);
    entries.erase(past, entries.end());
    add_run(std::move(entries));
  }

  // Makes `run` (sorted, its ids in no run) the last run, then merges the
  // last two while the last but one is at most kMergeRatio times the last.
  // REQUIRES: room in runs_ for one more.
  void add_run(Run run) {
    if (run.empty()) return;
    run_entries_ += run.size();
    runs_.push_back(std::move(run));
    merge_while([this] {
      return runs_[runs_.size() - 2].size() <=
             kMergeRatio * runs_[runs_.size() - 1].size();
    });
  }

  // Replaces the last two runs by their merge while there are two and
  // `more()` says so. Merging only saves searches: when the memory for
  // one cannot be had, the runs stay as they are.
  template <class More>
  void merge_while(More more) {
    while (runs_.size() >= 2 && more()) {
      Run& left = runs_[runs_.size() - 2];
      const Run& right = runs_.back();
      Run merged;
      try {
        merged.reserve(left.size() + right.size());
      } catch (const std::bad_alloc&) {
        return;
      }
      std::merge(left.begin(), left.end(), right.begin(), right.end(),
                 std::back_inserter(merged), Order());
      left = std::move(merged);
      runs_.pop_back();
    }
  }

  // Moves front_ into the runs (or, for ids with a gone entry, into the
  // delta), sorted.
  void flush_front() {
    if (front_.empty()) return;
    Run entries(front_.begin(), front_.end());
    std::sort(entries.begin(), entries.end(), Order());
    file_sorted(std::move(entries));
    front_.clear();
  }

  // The entries of each run between the bounds (present or gone).
  Spans spans_of(const Key* lower, bool lower_inclusive, const Key* upper,
                 bool upper_inclusive) const {
    Spans spans;
    for (const Run& run : runs_) {
      const Entry* from = run.data();
      const Entry* to = run.data() + run.size();
      if (lower != nullptr) {
        from = lower_inclusive
                   ? std::lower_bound(from, to, Traits::low(*lower), Order())
                   : std::upper_bound(from, to, Traits::high(*lower), Order());
      }
      if (upper != nullptr) {
        to = upper_inclusive
                 ? std::upper_bound(from, to, Traits::high(*upper), Order())
                 : std::lower_bound(from, to, Traits::low(*upper), Order());
      }
      if (to < from) to = from;
      if (from != to) spans.emplace_back(from, to);
    }
    return spans;
  }

  // walk() over the runs, the delta (iterated from `d` in the walk's
  // direction) and `front` (sorted ascending).
  template <bool kDescending, class DeltaIt>
  void merge_walk(DeltaIt d, DeltaIt d_end,
                  const absl::InlinedVector<Entry, kFrontLimit>& front,
                  absl::FunctionRef<bool(const Entry&)> f) const {
    // Present entries are never equal: strict order suffices.
    auto before = [](const Entry& a, const Entry& b) {
      return kDescending ? Order()(b, a) : Order()(a, b);
    };
    // A cursor over a sorted array, read in the walk's direction: `next`
    // is the one to read, `stop` the end (exclusive) in that direction.
    struct Cursor {
      const Entry* next;
      const Entry* stop;
      bool skips_gone;
    };
    auto live = [](const Cursor& c) {
      return kDescending ? c.next > c.stop : c.next < c.stop;
    };
    auto head = [](const Cursor& c) -> const Entry& {
      return kDescending ? c.next[-1] : *c.next;
    };
    auto step = [](Cursor& c) { kDescending ? --c.next : ++c.next; };
    auto skip_gone = [&](Cursor& c) {
      while (c.skips_gone && live(c) && is_gone(head(c).id)) step(c);
    };
    absl::InlinedVector<Cursor, 8> cursors;
    auto add = [&](const Entry* first, const Entry* last, bool skips_gone) {
      if (first == last) return;
      cursors.push_back(kDescending ? Cursor{last, first, skips_gone}
                                    : Cursor{first, last, skips_gone});
      skip_gone(cursors.back());
    };
    for (const Run& run : runs_) {
      add(run.data(), run.data() + run.size(), /*skips_gone=*/true);
    }
    add(front.data(), front.data() + front.size(), /*skips_gone=*/false);
    while (true) {
      const Entry* next = nullptr;
      Cursor* from = nullptr;
      for (Cursor& c : cursors) {
        if (live(c) && (next == nullptr || before(head(c), *next))) {
          next = &head(c);
          from = &c;
        }
      }
      bool from_delta = false;
      if (d != d_end && (next == nullptr || before(*d, *next))) {
        next = &*d;
        from_delta = true;
      }
      if (next == nullptr || !f(*next)) return;
      if (from_delta) {
        ++d;
      } else {
        step(*from);
        skip_gone(*from);
      }
    }
  }

  // Whether the first run can take `e` at its end: it sorts after that
  // run's last entry, and its id has no gone entry (a run names each id
  // once).
  bool extends_first(const Entry& e) const {
    return (runs_.empty() || Order()(runs_.front().back(), e)) &&
           !is_gone(e.id);
  }
  // Appends [from, to), sorted and each after the first run's last entry
  // (making that run when there is none). Keys that only grow (ids, times,
  // counters) thus stay one run and never cost a merge.
  void append_to_first(const Entry* from, const Entry* to) {
    const size_t n = static_cast<size_t>(to - from);
    if (n == 0) return;
    if (runs_.empty()) {
      file_sorted(Run(from, to));
      return;
    }
    // Room grows by a quarter at least.
    Run& first = runs_.front();
    if (first.size() + n > first.capacity()) {
      first.reserve(std::max(first.size() + n,
                             first.capacity() + first.capacity() / 4 + 64));
    }
    first.insert(first.end(), from, to);
    run_entries_ += n;
  }

  void maybe_rebuild() {
    size_t allowed = std::max<size_t>(1024, run_entries_ / 16);
    if (delta_.size() + gone_count_ <= allowed) return;
    rebuild</*kKeepsAll=*/true>([](uint32_t) { return true; });
  }

  // The runs := every present entry accepted by `keep_id`, with no gone
  // entry left and the delta empty.
  template <bool kKeepsAll = false, class Keep>
  void rebuild(Keep keep_id) {
    // The memory first, so that a failure changes nothing.
    Run incoming;
    incoming.reserve(delta_.size() + front_.size());
    runs_.reserve(runs_.size() + 1);
    for (const Entry& e : delta_) {
      if (keep_id(e.id)) incoming.push_back(e);
    }
    for (const Entry& e : front_) {
      if (keep_id(e.id)) incoming.push_back(e);
    }
    std::sort(incoming.begin(), incoming.end(), Order());
    // Each run without its gone and refused entries, in place.
    if (gone_count_ != 0 || !kKeepsAll) {
      size_t total = 0;
      for (Run& run : runs_) {
        size_t kept = 0;
        for (const Entry& e : run) {
          if (is_gone(e.id) || !keep_id(e.id)) continue;
          run[kept++] = e;
        }
        run.resize(kept);
        // After a large removal (retain_in) the room is given back.
        if (run.capacity() > 2 * run.size() + 1024) run.shrink_to_fit();
        total += kept;
      }
      std::erase_if(runs_, [](const Run& run) { return run.empty(); });
      run_entries_ = total;
    }
    delta_.clear();
    front_.clear();
    gone_ = Bitmap();
    gone_count_ = 0;
    // The delta's ids had gone entries, which have left the runs: the
    // incoming entries make a run of their own.
    add_run(std::move(incoming));
    // What is left of the runs may be out of their size order: merged into
    // one, from the smallest.
    merge_while([] { return true; });
  }

  // Each sorted, the oldest first (see the representation).
  std::vector<Run> runs_;
  size_t run_entries_ = 0;
  Delta delta_;
  // Its allocator never fails, as the delta's: an insert cannot.
  std::vector<Entry, TableAllocator<Entry>> front_;
  Bitmap gone_;
  size_t gone_count_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_SORTED_RUN_H_
