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
//   main_   a sorted vector of entries: contiguous, so reading a range
//           streams through memory;
//   delta_  a B-tree of the entries inserted since main_ was last rebuilt;
//   gone_   the ids whose entry in main_ was removed since (each id has at
//           most one entry in main_, so the id names it);
//   front_  the latest single inserts, at most kFrontLimit, in no order.
// A single insert would walk the delta's B-tree from its root, each level
// a line that has left the cache since the insert before. So it waits in
// front_ instead, one line, and the full front_ goes into the delta sorted,
// the walks sharing their upper levels; readers scan front_ (a few lines).
// When delta_, front_ and gone_ together pass a share of main_ (1/16, at
// least 1024), main_ is rebuilt from what is left of it and the others,
// which empty: each update costs O(log n) plus an amortised constant. An
// entry that sorts after main_'s last (a key that only grows: ids, times)
// goes straight on main_'s end instead, unless its id is in gone_.
//
// Invariants:
//   * main_ is sorted by Order and holds each id once;
//   * an entry is present when it is in delta_ or front_, or in main_ with
//     its id not in gone_; gone_count_ == gone_.cardinality();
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
                "a rebuild moves entries with memmove");

  // REQUIRES: `e` is not present, and its id has no present entry.
  void insert(const Entry& e) {
    if (extends_main(e)) {
      append_to_main(&e, &e + 1);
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
    // The entries past main_'s last go on its end; the others into the
    // delta, each at its end when it follows all there.
    auto past = entries.begin();
    if (!main_.empty()) {
      past = std::upper_bound(entries.begin(), entries.end(), main_.back(),
                              Order());
    }
    if (gone_count_ != 0) {
      // An id whose entry of main_ is gone cannot have a second one there:
      // those go to the delta too (the rest stay in order).
      past = std::stable_partition(past, entries.end(), [this](const Entry& e) {
        return gone_.contains(e.id);
      });
    }
    append_to_main(entries.data() + (past - entries.begin()),
                   entries.data() + entries.size());
    for (auto it = entries.begin(); it != past; ++it) {
      delta_.insert(delta_.end(), *it);
    }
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
    return main_.size() - gone_count_ + delta_.size() + front_.size();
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
    auto [from, to] = span(lower, lower_inclusive, upper, upper_inclusive);
    size_t spanned = static_cast<size_t>(to - from);
    if (spanned > limit) return false;
    // Inline for the few matches of an equality: no allocation. The ids
    // of all three parts are gathered first, so that the set is built once.
    absl::InlinedVector<uint32_t, 16> ids;
    ids.reserve(spanned);
    size_t taken = 0;
    for (auto it = from; it != to; ++it) {
      if (!accept(*it)) continue;
      ++taken;
      // gone_ names main_'s entries only: a delta entry may carry an id
      // whose main_ entry was removed before it came back.
      if (gone_count_ == 0 || !gone_.contains(it->id)) ids.push_back(it->id);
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
    auto [from, to] = span(lower, lower_inclusive, upper, upper_inclusive);
    uint64_t n = static_cast<uint64_t>(to - from);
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
  // from the largest. Costs O(1) per entry visited (plus a `gone_` lookup
  // per entry of main_ while removals are pending).
  void walk(bool descending, absl::FunctionRef<bool(const Entry&)> f) const {
    absl::InlinedVector<Entry, kFrontLimit> front(front_.begin(), front_.end());
    std::sort(front.begin(), front.end(), Order());
    if (descending) {
      merge_walk(
          main_.rbegin(), main_.rend(), delta_.rbegin(), delta_.rend(),
          front.rbegin(), front.rend(),
          [](const Entry& a, const Entry& b) { return Order()(b, a); }, f);
    } else {
      merge_walk(main_.begin(), main_.end(), delta_.begin(), delta_.end(),
                 front.begin(), front.end(), Order(), f);
    }
  }

  // Calls f(entry) for every present entry, in no particular order.
  template <class F>
  void for_each_present(F f) const {
    for (const Entry& e : main_) {
      if (gone_count_ == 0 || !gone_.contains(e.id)) f(e);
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
    other.for_each_present([this](const Entry& e) { delta_.insert(e); });
    maybe_rebuild();
  }

 private:
  using Delta = absl::btree_set<Entry, Order, TableAllocator<Entry>>;

  // Single inserts that wait before going into the delta together.
  static constexpr size_t kFrontLimit = 64;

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

  // Moves front_ into the delta, in order, so that each insert finds the
  // upper levels of the tree where the one before left them.
  void flush_front() {
    std::sort(front_.begin(), front_.end(), Order());
    for (const Entry& e : front_) delta_.insert(e);
    front_.clear();
  }
  using Iter = typename std::vector<Entry>::const_iterator;

  // The entries of main_ between the bounds (present or gone).
  std::pair<Iter, Iter> span(const Key* lower, bool lower_inclusive,
                             const Key* upper, bool upper_inclusive) const {
    Iter from = main_.begin();
    Iter to = main_.end();
    if (lower != nullptr) {
      from = lower_inclusive ? std::lower_bound(main_.begin(), main_.end(),
                                                Traits::low(*lower), Order())
                             : std::upper_bound(main_.begin(), main_.end(),
                                                Traits::high(*lower), Order());
    }
    if (upper != nullptr) {
      to = upper_inclusive ? std::upper_bound(from, main_.end(),
                                              Traits::high(*upper), Order())
                           : std::lower_bound(from, main_.end(),
                                              Traits::low(*upper), Order());
    }
    if (to < from) to = from;
    return {from, to};
  }

  // walk() over main_, delta_ and a sorted copy of front_, iterated in one
  // direction; `before(a, b)` says a comes first in that direction.
  template <class MainIt, class DeltaIt, class FrontIt, class Before>
  void merge_walk(MainIt m, MainIt m_end, DeltaIt d, DeltaIt d_end, FrontIt r,
                  FrontIt r_end, Before before,
                  absl::FunctionRef<bool(const Entry&)> f) const {
    while (true) {
      while (m != m_end && gone_count_ != 0 && gone_.contains(m->id)) ++m;
      // The first of the three heads (present entries are never equal).
      const Entry* next = nullptr;
      int from = 0;
      if (m != m_end) {
        next = &*m;
        from = 1;
      }
      if (d != d_end && (next == nullptr || before(*d, *next))) {
        next = &*d;
        from = 2;
      }
      if (r != r_end && (next == nullptr || before(*r, *next))) {
        next = &*r;
        from = 3;
      }
      if (next == nullptr || !f(*next)) return;
      if (from == 1) {
        ++m;
      } else if (from == 2) {
        ++d;
      } else {
        ++r;
      }
    }
  }

  // Whether main_ can take `e` at its end: it sorts after main_'s last
  // entry, and its id has no gone entry there (main_ names each id once).
  bool extends_main(const Entry& e) const {
    return (main_.empty() || Order()(main_.back(), e)) &&
           (gone_count_ == 0 || !gone_.contains(e.id));
  }
  // Appends [from, to), sorted and each after main_'s last entry. Keys
  // that only grow (ids, times, counters) thus skip the delta and never
  // cost a rebuild. Room grows by a quarter, as a rebuild's does.
  void append_to_main(const Entry* from, const Entry* to) {
    const size_t n = static_cast<size_t>(to - from);
    if (n == 0) return;
    if (main_.size() + n > main_.capacity()) {
      main_.reserve(std::max(main_.size() + n,
                             main_.capacity() + main_.capacity() / 4 + 64));
    }
    main_.insert(main_.end(), from, to);
  }

  void maybe_rebuild() {
    size_t allowed = std::max<size_t>(1024, main_.size() / 16);
    if (delta_.size() + front_.size() + gone_count_ <= allowed) return;
    rebuild</*kKeepsAll=*/true>([](uint32_t) { return true; });
  }

  // main_ := every present entry accepted by `keep_id`, sorted. In place:
  // a fresh vector per rebuild would have the allocator hand back fresh
  // pages for every one, and a bulk load rebuilds often. Capacity grows by
  // a quarter at a time, so the slack stays small.
  template <bool kKeepsAll = false, class Keep>
  void rebuild(Keep keep_id) {
    flush_front();
    size_t incoming = delta_.size();
    if (!kKeepsAll) {
      incoming = 0;
      for (const Entry& e : delta_) incoming += keep_id(e.id) ? 1 : 0;
    }
    // The only step that can fail, before anything changes.
    size_t needed = main_.size() + incoming;
    if (needed > main_.capacity()) {
      main_.reserve(std::max(needed, main_.capacity() + main_.capacity() / 4));
    }
    size_t kept = main_.size();
    // With nothing gone and every id kept (the growth of the delta, the
    // usual case), main_ stays as it is and only the delta moves in.
    if (gone_count_ != 0 || !kKeepsAll) {
      kept = 0;
      for (size_t r = 0; r < main_.size(); ++r) {
        const Entry& e = main_[r];
        if (gone_count_ != 0 && gone_.contains(e.id)) continue;
        if (!keep_id(e.id)) continue;
        main_[kept++] = e;
      }
    }
    main_.resize(kept + incoming);
    // Merged from the back, the larger of the two heads first, so that no
    // entry of main_ is overwritten before it has moved. The entries of
    // main_ that go after a delta entry are found by galloping back from
    // the last place and move as one block: with the delta a sixteenth of
    // main_, that is a few comparisons and a short memmove per delta entry
    // instead of a comparison and a copy per entry of main_.
    size_t m = kept;
    size_t out = main_.size();
    for (auto d = delta_.rbegin(); d != delta_.rend(); ++d) {
      if (!keep_id(d->id)) continue;
      size_t from = first_after(m, *d);
      size_t block = m - from;
      if (block != 0) {
        out -= block;
        std::memmove(&main_[out], &main_[from], block * sizeof(Entry));
        m = from;
      }
      main_[--out] = *d;
    }
    delta_.clear();
    gone_ = Bitmap();
    gone_count_ = 0;
    // After a large removal (retain_in) the room is given back.
    if (main_.capacity() > 2 * main_.size() + 1024) main_.shrink_to_fit();
  }

  // The first index of main_[0, m) whose entry sorts after `e`, galloping
  // back from m (the next delta entry's place is near the last one's).
  size_t first_after(size_t m, const Entry& e) const {
    size_t hi = m;  // main_[hi, m) all sort after e
    size_t lo = 0;  // main_[0, lo) none does
    for (size_t step = 1; step <= hi; step *= 2) {
      size_t probe = hi - step;
      if (!Order()(e, main_[probe])) {
        lo = probe + 1;
        break;
      }
      hi = probe;
    }
    return static_cast<size_t>(
        std::upper_bound(main_.begin() + lo, main_.begin() + hi, e, Order()) -
        main_.begin());
  }

  std::vector<Entry> main_;
  Delta delta_;
  // Its allocator never fails, as the delta's: an insert cannot.
  std::vector<Entry, TableAllocator<Entry>> front_;
  Bitmap gone_;
  size_t gone_count_ = 0;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_SORTED_RUN_H_
