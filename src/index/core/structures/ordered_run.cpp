/*
 * Keeps key-ordered entries in a sorted vector, main_, with recent inserts in the ordered delta_
 * and ids erased from main_ in gone_. Reads combine the two sources by binary search or by a
 * merge, and gone_ hides entries of main_ only, so an id erased there and inserted again under
 * another key is seen through delta_. Once the pending changes outgrow their allowance, one merge
 * pass folds them into a new main_.
 */
#include "index/core/structures/ordered_run.h"

#include <algorithm>

namespace vantrel {
namespace {

// With id 0 this sorts no later than any entry of key k, and high() with UINT32_MAX no earlier, so
// the two bracket all ids of one key in a search.
OrderedRun::Entry low(const OrderedRun::Key& k) {
  return {k.significand, 0, k.head};
}
OrderedRun::Entry high(const OrderedRun::Key& k) {
  return {k.significand, UINT32_MAX, k.head};
}

}  // namespace

void OrderedRun::insert(const Entry& e) {
  delta_.insert(e);
  maybe_rebuild();
}

void OrderedRun::erase(const Entry& e) {
  // delta_ is tried first because a reinserted id lives there while its old entry in main_ is
  // already hidden. An entry not found is taken to be in main_ without a check, so e must be in
  // the run.
  if (delta_.erase(e) == 0) {
    gone_.add(e.id);
    ++gone_count_;
  }
  maybe_rebuild();
}

void OrderedRun::maybe_rebuild() {
  // The allowance grows with main_ to spread the cost of copying it: 160000 entries permit 10000
  // pending changes, while 16000 permit 1024, since a sixteenth is only 1000.
  size_t allowed = std::max<size_t>(1024, main_.size() / 16);
  if (delta_.size() + gone_count_ <= allowed) return;
  rebuild([](uint32_t) { return true; });
}

template <class F>
void OrderedRun::for_each_present(F f) const {
  for (const Entry& e : main_) {
    if (gone_count_ == 0 || !gone_.contains(e.id)) f(e);
  }
  for (const Entry& e : delta_) f(e);
}

template <class Keep>
void OrderedRun::rebuild(Keep keep_id) {
  std::vector<Entry> fresh;
  fresh.reserve(size());
  // Both sources are sorted: one merge pass.
  auto d = delta_.begin();
  for (const Entry& e : main_) {
    if (gone_count_ != 0 && gone_.contains(e.id)) continue;
    for (; d != delta_.end() && Order()(*d, e); ++d) {
      if (keep_id(d->id)) fresh.push_back(*d);
    }
    if (keep_id(e.id)) fresh.push_back(e);
  }
  for (; d != delta_.end(); ++d) {
    if (keep_id(d->id)) fresh.push_back(*d);
  }
  // The members change only after the merged vector is complete, so a failed allocation during the
  // merge leaves the run as it was.
  main_ = std::move(fresh);
  delta_.clear();
  gone_ = Bitmap();
  gone_count_ = 0;
}

bool OrderedRun::collect(const Key* lower, bool lower_inclusive,
                         const Key* upper, bool upper_inclusive, size_t limit,
                         Bitmap& out) const {
  auto from = main_.begin();
  auto to = main_.end();
  if (lower != nullptr) {
    from = lower_inclusive ? std::lower_bound(main_.begin(), main_.end(),
                                              low(*lower), Order())
                           : std::upper_bound(main_.begin(), main_.end(),
                                              high(*lower), Order());
  }
  if (upper != nullptr) {
    to = upper_inclusive
             ? std::upper_bound(from, main_.end(), high(*upper), Order())
             : std::lower_bound(from, main_.end(), low(*upper), Order());
  }
  if (to < from) to = from;
  size_t spanned = static_cast<size_t>(to - from);
  // Hidden entries count towards the span, so this can refuse a range whose live matches would
  // fit. On false, out is untouched; on success it is replaced, not added to.
  if (spanned > limit) return false;
  Delta::const_iterator d = delta_.begin();
  if (lower != nullptr) {
    d = lower_inclusive ? delta_.lower_bound(low(*lower))
                        : delta_.upper_bound(high(*lower));
  }
  // Walked up to the upper bound rather than to an iterator for it: with
  // the bounds inverted, that iterator would lie before `d`.
  auto in_range = [&](const Entry& e) {
    if (upper == nullptr) return true;
    return upper_inclusive ? !Order()(high(*upper), e)
                           : Order()(e, low(*upper));
  };
  std::vector<uint32_t> ids;
  ids.reserve(std::min(spanned + 64, limit));
  for (auto it = from; it != to; ++it) ids.push_back(it->id);
  size_t from_main = ids.size();
  for (; d != delta_.end() && in_range(*d); ++d) {
    ids.push_back(d->id);
    if (ids.size() > limit) return false;
  }
  Bitmap found;
  found.addMany(from_main, ids.data());
  // The subtraction must come before the ids of delta_ are added, or it would drop reinserted ids.
  if (gone_count_ != 0) found -= gone_;
  found.addMany(ids.size() - from_main, ids.data() + from_main);
  out = std::move(found);
  return true;
}

template <class MainIt, class DeltaIt, class Before>
void OrderedRun::merge_walk(MainIt m, MainIt m_end, DeltaIt d, DeltaIt d_end,
                            Before before,
                            absl::FunctionRef<bool(const Entry&)> f) const {
  while (true) {
    while (m != m_end && gone_count_ != 0 && gone_.contains(m->id)) ++m;
    bool from_main = m != m_end;
    if (d != d_end && (!from_main || before(*d, *m))) {
      if (!f(*d)) return;
      ++d;
    } else if (from_main) {
      if (!f(*m)) return;
      ++m;
    } else {
      return;
    }
  }
}

void OrderedRun::walk(bool descending,
                      absl::FunctionRef<bool(const Entry&)> f) const {
  // Descending reverses the whole order, ids included, so equal keys arrive with the largest id
  // first.
  if (descending) {
    merge_walk(
        main_.rbegin(), main_.rend(), delta_.rbegin(), delta_.rend(),
        [](const Entry& a, const Entry& b) { return Order()(b, a); }, f);
  } else {
    merge_walk(main_.begin(), main_.end(), delta_.begin(), delta_.end(),
               Order(), f);
  }
}

uint64_t OrderedRun::count_at_least(const Key& k) const {
  auto from = std::lower_bound(main_.begin(), main_.end(), low(k), Order());
  auto to = std::upper_bound(from, main_.end(), high(k), Order());
  // Entries hidden by gone_ are still counted here until the next rebuild.
  uint64_t n = static_cast<uint64_t>(to - from);
  for (auto d = delta_.lower_bound(low(k));
       d != delta_.end() && !Order()(high(k), *d); ++d) {
    ++n;
  }
  return n;
}

void OrderedRun::retain_in(const Bitmap& keep) {
  rebuild([&keep](uint32_t id) { return keep.contains(id); });
}

void OrderedRun::add_all(const OrderedRun& other) {
  // Filling delta_ directly leaves a single rebuild check for the end, instead of one per entry.
  other.for_each_present([this](const Entry& e) { delta_.insert(e); });
  maybe_rebuild();
}

}  // namespace vantrel
