#include "index/core/structures/ordered_bitmap.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/check.h"

namespace vantrel {
namespace {

// (key, id) pairs by id: the order the cells take ids in fastest.
bool by_id(const std::pair<NumericKey, uint32_t>& a,
           const std::pair<NumericKey, uint32_t>& b) {
  return a.second < b.second;
}

constexpr uint16_t kNonNegative = 0x800;
constexpr uint16_t kHeadMask = 0xFFF;

NumericKey signed_key(bool negative, uint16_t exponent, uint64_t significand) {
  uint16_t head = kNonNegative | exponent;
  if (negative) {
    // Complementing the whole 76-bit key mirrors the order below zero.
    head = static_cast<uint16_t>(~head & kHeadMask);
    significand = ~significand;
  }
  return NumericKey::from_parts(head, significand);
}

// Per-thread scratch for the comparison walks, so that a pass costs no
// allocation once the scratch has grown. Borrowed exclusively.
struct ScratchBitmap {
  Bitmap bitmap;
  bool borrowed = false;
};

thread_local ScratchBitmap TMP_BITMAP;

class ScratchBorrow {
 public:
  ScratchBorrow() : s_(TMP_BITMAP) {
    VANTREL_CHECK(!s_.borrowed,
                  "the scratch bitmap of this thread is already borrowed");
    s_.borrowed = true;
  }
  ~ScratchBorrow() { s_.borrowed = false; }
  ScratchBorrow(const ScratchBorrow&) = delete;
  ScratchBorrow& operator=(const ScratchBorrow&) = delete;

  Bitmap& get() { return s_.bitmap; }

 private:
  ScratchBitmap& s_;
};

}  // namespace

NumericKey NumericKey::from_parts(uint16_t head, uint64_t significand) {
  NumericKey k;
  k.words[0] = static_cast<uint32_t>(significand);
  k.words[1] = static_cast<uint32_t>(significand >> 32);
  k.words[2] = head & kHeadMask;
  k.words[3] = 0;
  return k;
}

NumericKey NumericKey::nan() {
  NumericKey k;
  k.words[3] = kNanFlag;
  return k;
}

std::partial_ordering operator<=>(const NumericKey& a, const NumericKey& b) {
  if (a.is_nan() || b.is_nan()) return std::partial_ordering::unordered;
  if (a.head() != b.head()) return a.head() <=> b.head();
  return a.significand() <=> b.significand();
}

NumericKey encode_numeric_key(int64_t v) {
  if (v == 0) return NumericKey::from_parts(kNonNegative, 0);
  // Unsigned negation also gives 2^63 for the most negative integer.
  uint64_t m =
      v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int t = std::countl_zero(m);
  return signed_key(v < 0, static_cast<uint16_t>(1086 - t), m << t);
}

NumericKey encode_numeric_key(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bool negative = (bits >> 63) != 0;
  auto exponent = static_cast<uint16_t>((bits >> 52) & 0x7FF);
  uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0x7FF && fraction != 0) return NumericKey::nan();
  if (exponent == 0 && fraction == 0) {
    return NumericKey::from_parts(kNonNegative, 0);  // 0.0 and -0.0
  }
  // Normal numbers carry the implicit leading 1 at bit 63. Subnormals keep
  // exponent 0 and no leading 1: their significand is non-zero (above zero)
  // and below 2^63 (below every normal number), in magnitude order.
  uint64_t significand = fraction << 11;
  if (exponent != 0) significand |= uint64_t{1} << 63;
  return signed_key(negative, exponent, significand);
}

void NumericalBitmap::to_dict() {
  VANTREL_CHECK(form_ == Form::kFew, "a numeric table made a dictionary twice");
  Dict built;
  for (const Pair& p : few_) built[run_key(p.key)].add(p.id);
  dict_ = std::move(built);
  form_ = Form::kDict;
  // Released rather than cleared: the later forms never use it again.
  std::vector<Pair>().swap(few_);
  // A limit below the few form's size (tests) goes straight on.
  if (dict_.size() > dict_limit_) slice();
}

void NumericalBitmap::slice() {
  VANTREL_CHECK(form_ == Form::kDict, "a numeric table sliced twice");
  std::vector<std::pair<NumericKey, uint32_t>> pairs;
  for (const auto& [key, ids] : dict_) {
    NumericKey k = NumericKey::from_parts(key.head, key.significand);
    for (uint32_t id : ids) pairs.emplace_back(k, id);
  }
  std::sort(pairs.begin(), pairs.end(), by_id);
  auto slices = std::make_unique<Slices>();
  slices_ = std::move(slices);
  form_ = Form::kSliced;
  // Every bit starts uniform, agreed on the first key; the keys that
  // disagree split theirs.
  for (int w = 0; w < 3; ++w) uniform_.words[w] = ~uint32_t{0};
  uniform_.words[2] &= (uint32_t{1} << (kNumericKeyBits - 64)) - 1;
  uniform_ones_ = pairs.empty() ? NumericKey() : pairs.front().first;
  try {
    slice_in(pairs);
  } catch (...) {
    slices_.reset();
    run_ = OrderedRun();
    present_ = Bitmap();
    form_ = Form::kDict;
    throw;
  }
  dict_ = Dict();
}

const Bitmap& NumericalBitmap::ones_of(int i) const {
  if (is_uniform(i)) return uniform_ones_.bit(i) ? present_ : Bitmap::none();
  return (*slices_)[i].bitmap();
}

void NumericalBitmap::split_bit(int i) {
  if (uniform_ones_.bit(i)) (*slices_)[i].bitmap() = present_;
  uniform_.words[i >> 5] &= ~(uint32_t{1} << (i & 31));
}

void NumericalBitmap::split_for(const NumericKey& key) {
  for (int w = 0; w < 3; ++w) {
    uint32_t differ =
        (key.words[w] ^ uniform_ones_.words[w]) & uniform_.words[w];
    while (differ != 0) {
      split_bit(w * 32 + std::countr_zero(differ));
      differ &= differ - 1;
    }
  }
}

void NumericalBitmap::slice_in(
    const std::vector<std::pair<NumericKey, uint32_t>>& pairs) {
  file_cells(pairs);
  std::vector<OrderedRun::Entry> entries;
  entries.reserve(pairs.size());
  for (const auto& [key, id] : pairs) entries.push_back(run_entry(key, id));
  run_.insert_many(std::move(entries));
}

void NumericalBitmap::file_cells(
    const std::vector<std::pair<NumericKey, uint32_t>>& pairs) {
  // Splits first: a split bit's cells take present_ as it was before the
  // batch, and the batch's ids go into them below.
  for (const auto& [key, id] : pairs) split_for(key);
  // The bits that have cells, per word of the key.
  std::array<uint32_t, 3> sliced;
  for (int w = 0; w < 3; ++w) sliced[w] = ~uniform_.words[w];
  sliced[2] &= (uint32_t{1} << (kNumericKeyBits - 64)) - 1;
  // One window of 64 ids at a time: the window's ids set their bits of
  // each cell in one word, which goes into the cell's container at once.
  // The ids of a batch are close together (an add hands them out in turn),
  // so a window mostly holds several of them.
  std::array<uint64_t, kNumericKeyBits> words{};
  for (size_t i = 0; i < pairs.size();) {
    const uint32_t base = pairs[i].second & ~uint32_t{63};
    uint64_t present = 0;
    for (; i < pairs.size() && (pairs[i].second & ~uint32_t{63}) == base; ++i) {
      const uint64_t bit = uint64_t{1} << (pairs[i].second & 63);
      present |= bit;
      for (int w = 0; w < 3; ++w) {
        for (uint32_t set = pairs[i].first.words[w] & sliced[w]; set != 0;
             set &= set - 1) {
          words[w * 32 + std::countr_zero(set)] |= bit;
        }
      }
    }
    for (int w = 0; w < 3; ++w) {
      for (uint32_t cells = sliced[w]; cells != 0; cells &= cells - 1) {
        const int b = w * 32 + std::countr_zero(cells);
        (*slices_)[b].bitmap().add_word(base, std::exchange(words[b], 0));
      }
    }
    present_.add_word(base, present);
  }
}

void NumericalBitmap::file_waiting(const std::vector<Pair>& waiting) {
  if (waiting.empty()) return;
  std::vector<std::pair<NumericKey, uint32_t>> pairs;
  pairs.reserve(waiting.size());
  for (const Pair& p : waiting) pairs.emplace_back(p.key, p.id);
  std::sort(pairs.begin(), pairs.end(), by_id);
  file_cells(pairs);
}

void NumericalBitmap::file_tail() {
  file_waiting(tail_);
  tail_.clear();
}

size_t NumericalBitmap::tail_index(uint32_t id) const {
  size_t i = 0;
  while (i < tail_.size() && tail_[i].id != id) ++i;
  return i;
}

void NumericalBitmap::insert_many(
    std::span<const std::pair<NumericKey, uint32_t>> pairs) {
  size_t next = 0;
  while (next < pairs.size() && form_ != Form::kSliced) {
    insert(pairs[next].first, pairs[next].second);
    ++next;
  }
  if (next == pairs.size()) return;
  std::vector<std::pair<NumericKey, uint32_t>> rest;
  rest.reserve(pairs.size() - next);
  for (; next < pairs.size(); ++next) {
    if (pairs[next].first.is_nan()) {
      nan_ids_.add(pairs[next].second);
    } else {
      rest.push_back(pairs[next]);
    }
  }
  // Ids of one add come mostly in order already.
  if (!std::is_sorted(rest.begin(), rest.end(), by_id)) {
    std::sort(rest.begin(), rest.end(), by_id);
  }
  slice_in(rest);
}

template <class Add>
bool NumericalBitmap::dict_apply(const OrderedRun::Key& key, Add add) {
  auto it = dict_.find(key);
  if (it != dict_.end()) {
    add(it->second);
    return true;
  }
  if (dict_.size() >= dict_limit_) return false;
  it = dict_.try_emplace(key).first;
  try {
    add(it->second);
  } catch (...) {
    dict_.erase(it);
    throw;
  }
  return true;
}

bool NumericalBitmap::dict_add(const OrderedRun::Key& key, uint32_t id) {
  return dict_apply(key, [id](Bitmap& set) { set.add(id); });
}

bool NumericalBitmap::dict_add(const OrderedRun::Key& key, const Bitmap& ids) {
  return dict_apply(key, [&ids](Bitmap& set) { set |= ids; });
}

Bitmap NumericalBitmap::dict_union(Dict::const_iterator from,
                                   Dict::const_iterator to) const {
  std::vector<const Bitmap*> sets;
  for (; from != to; ++from) sets.push_back(&from->second);
  if (sets.empty()) return Bitmap();
  if (sets.size() == 1) return *sets[0];
  return Bitmap::fastunion(sets.size(), sets.data());
}

bool NumericalBitmap::insert_small(const NumericKey& key, uint32_t id) {
  if (form_ == Form::kFew) {
    if (few_.size() < kFewLimit) {
      few_.push_back(Pair{key, id});
      return true;
    }
    to_dict();
  }
  if (form_ == Form::kDict) {
    if (dict_add(run_key(key), id)) return true;
    slice();
  }
  return false;
}

bool NumericalBitmap::collect_run(const NumericKey* lower, bool lower_inclusive,
                                  const NumericKey* upper, bool upper_inclusive,
                                  size_t limit, Bitmap& out) const {
  OrderedRun::Key lo{}, hi{};
  if (lower != nullptr) lo = run_key(*lower);
  if (upper != nullptr) hi = run_key(*upper);
  return run_.collect(lower != nullptr ? &lo : nullptr, lower_inclusive,
                      upper != nullptr ? &hi : nullptr, upper_inclusive, limit,
                      out);
}

size_t NumericalBitmap::run_limit() const {
  return std::max<size_t>(2048, run_.size() / 16);
}

template <class Keep>
void NumericalBitmap::scan_pairs(const std::vector<Pair>& pairs, Bitmap& out,
                                 const Bitmap* base, Keep keep) {
  for (const Pair& p : pairs) {
    if (base != nullptr && !base->contains(p.id)) continue;
    if (keep(p.key)) out.add(p.id);
  }
}

void NumericalBitmap::insert(const NumericKey& key, uint32_t id) {
  if (key.is_nan()) {
    nan_ids_.add(id);
    return;
  }
  if (insert_small(key, id)) return;
  tail_.push_back(Pair{key, id});
  try {
    run_.insert(run_entry(key, id));
  } catch (...) {
    tail_.pop_back();
    throw;
  }
  if (tail_.size() >= kTailLimit) file_tail();
}

void NumericalBitmap::push(const NumericKey& key, uint32_t id) {
  if (key.is_nan()) {
    nan_ids_.add(id);
    return;
  }
  if (insert_small(key, id)) return;
  split_for(key);
  run_.insert(run_entry(key, id));
  for (int i = 0; i < kNumericKeyBits; ++i) {
    if (Cell* c = cell_for(key, i)) c->push(id);
  }
  present_.add(id);
}

void NumericalBitmap::flush() {
  if (form_ != Form::kSliced) return;
  for (Cell& c : *slices_) c.flush();
}

void NumericalBitmap::remove(const NumericKey& key, uint32_t id) {
  if (key.is_nan()) {
    nan_ids_.remove(id);
    return;
  }
  if (form_ == Form::kFew) {
    for (size_t i = 0; i < few_.size(); ++i) {
      if (few_[i].id == id && few_[i].key == key) {
        few_[i] = few_.back();
        few_.pop_back();
        return;
      }
    }
    return;
  }
  if (form_ == Form::kDict) {
    auto it = dict_.find(run_key(key));
    if (it == dict_.end()) return;
    it->second.remove(id);
    if (it->second.isEmpty()) dict_.erase(it);
    return;
  }
  run_.erase(run_entry(key, id));
  if (const size_t t = tail_index(id); t < tail_.size()) {
    tail_[t] = tail_.back();
    tail_.pop_back();
    return;
  }
  for (int i = 0; i < kNumericKeyBits; ++i) {
    if (Cell* c = cell_for(key, i)) c->bitmap().remove(id);
  }
  present_.remove(id);
}

void NumericalBitmap::replace(const NumericKey& old_key,
                              const NumericKey& new_key, uint32_t id) {
  if (old_key.is_nan() || new_key.is_nan() || form_ != Form::kSliced) {
    remove(old_key, id);
    insert(new_key, id);
    return;
  }
  run_.erase(run_entry(old_key, id));
  run_.insert(run_entry(new_key, id));
  if (const size_t t = tail_index(id); t < tail_.size()) {
    tail_[t].key = new_key;
    return;
  }
  // A bit where the keys differ was uniform for the old one, so the new
  // one splits it.
  split_for(new_key);
  // Only the bits where the two keys differ move the id, in or out of
  // that bit's cell: a small change of a number touches a few cells.
  for (int i = 0; i < kNumericKeyBits; ++i) {
    if (old_key.bit(i) == new_key.bit(i)) continue;
    if (Cell* c = cell_for(old_key, i)) c->bitmap().remove(id);
    if (Cell* c = cell_for(new_key, i)) c->bitmap().add(id);
  }
}

Bitmap NumericalBitmap::matching_bits(const NumericKey& key, int lowest_bit,
                                      const Bitmap* base) const {
  VANTREL_CHECK(form_ != Form::kDict, "bit matching on a dictionary");
  // Keys that agree with `key` on bits lowest_bit..75.
  auto agrees = [&](const NumericKey& k) {
    for (int i = kNumericKeyBits - 1; i >= lowest_bit; --i) {
      if (k.bit(i) != key.bit(i)) return false;
    }
    return true;
  };
  Bitmap result;
  if (form_ == Form::kFew) {
    scan_pairs(few_, result, base, agrees);
    return result;
  }
  result = matching_cells(key, lowest_bit, base);
  scan_pairs(tail_, result, base, agrees);
  return result;
}

Bitmap NumericalBitmap::matching_cells(const NumericKey& key, int lowest_bit,
                                       const Bitmap* base) const {
  // The ids that agree with `key` on bits [lowest_bit, 75]: those in the
  // cell of every bit `key` has set, and in none of the cells of the bits
  // it has clear. A cell that holds every id with a value here (or none)
  // either decides nothing or rules out everything. The cells to be in are
  // intersected smallest first, so the running set is small after the
  // first step and later steps are cheap; the cells to stay out of are
  // taken away from it last.
  const uint64_t present = present_.cardinality();
  std::array<const Bitmap*, kNumericKeyBits + 1> in;
  std::array<const Bitmap*, kNumericKeyBits> out;
  int n = 0;
  int m = 0;
  for (int i = kNumericKeyBits - 1; i >= lowest_bit; --i) {
    const Bitmap& ones = ones_of(i);
    const uint64_t count = ones.cardinality();
    if (key.bit(i)) {
      if (count == 0) return Bitmap();
      if (count != present) in[n++] = &ones;
    } else {
      if (count == present) return Bitmap();
      if (count != 0) out[m++] = &ones;
    }
  }
  Bitmap result;
  if (n == 0) {
    result = present_;
    if (base != nullptr) result &= *base;
  } else {
    // The base is one more set to intersect, in its place by size.
    if (base != nullptr) in[n++] = base;
    std::array<std::pair<uint64_t, const Bitmap*>, kNumericKeyBits + 1> by_size;
    for (int i = 0; i < n; ++i) by_size[i] = {in[i]->cardinality(), in[i]};
    std::sort(by_size.begin(), by_size.begin() + n,
              [](const auto& a, const auto& b) { return a.first < b.first; });
    result = *by_size[0].second;
    for (int i = 1; i < n && !result.isEmpty(); ++i) {
      result &= *by_size[i].second;
    }
  }
  for (int i = 0; i < m && !result.isEmpty(); ++i) result -= *out[i];
  return result;
}

Bitmap NumericalBitmap::equals(const NumericKey& key,
                               const Bitmap* base) const {
  if (key.is_nan()) return Bitmap();
  if (form_ == Form::kFew) return matching_bits(key, 0, base);
  if (form_ == Form::kDict) {
    auto it = dict_.find(run_key(key));
    if (it == dict_.end()) return Bitmap();
    return base != nullptr ? it->second & *base : it->second;
  }
  Bitmap result;
  collect_run(&key, true, &key, true, SIZE_MAX, result);
  if (base != nullptr) result &= *base;
  return result;
}

const Bitmap* NumericalBitmap::equal_set(const NumericKey& key) const {
  if (key.is_nan()) return &Bitmap::none();
  if (form_ != Form::kDict) return nullptr;
  auto it = dict_.find(run_key(key));
  return it == dict_.end() ? &Bitmap::none() : &it->second;
}

uint64_t NumericalBitmap::count_equal(const NumericKey& key,
                                      uint64_t cap) const {
  if (key.is_nan()) return 0;
  uint64_t n = 0;
  if (form_ == Form::kFew) {
    for (const Pair& p : few_) n += p.key == key;
    return std::min(n, cap);
  }
  if (form_ == Form::kDict) {
    auto it = dict_.find(run_key(key));
    return it == dict_.end() ? 0 : std::min(it->second.cardinality(), cap);
  }
  return std::min<uint64_t>(run_.count_at_least(run_key(key)), cap);
}

void NumericalBitmap::compare_into(const NumericKey& key, Bitmap& out,
                                   const Bitmap& base, bool upward,
                                   bool or_equal, bool try_run) const {
  if (key.is_nan() || base.isEmpty()) return;
  auto keep = [&](const NumericKey& k) {
    std::partial_ordering c = k <=> key;
    return upward ? (or_equal ? c >= 0 : c > 0) : (or_equal ? c <= 0 : c < 0);
  };
  if (form_ == Form::kFew) {
    scan_pairs(few_, out, &base, keep);
    return;
  }
  if (form_ == Form::kDict) {
    const OrderedRun::Key k = run_key(key);
    // Above: from the first key past (or at) `key`; below: up to it.
    auto edge =
        upward != or_equal ? dict_.upper_bound(k) : dict_.lower_bound(k);
    Bitmap found = upward ? dict_union(edge, dict_.end())
                          : dict_union(dict_.begin(), edge);
    found &= base;
    out |= found;
    return;
  }
  // Few matches: read them off the run. A small base makes the slice walk
  // cheaper still.
  if (try_run && base.cardinality() > run_limit() / 8) {
    Bitmap found;
    bool all =
        upward
            ? collect_run(&key, or_equal, nullptr, false, run_limit(), found)
            : collect_run(nullptr, false, &key, or_equal, run_limit(), found);
    if (all) {
      found &= base;
      out |= found;
      return;
    }
  }
  ScratchBorrow scratch;
  Bitmap& t = scratch.get();
  // q: the ids of base with a value here whose key matches `key` on every
  // bit examined so far.
  Bitmap q(base);
  q &= present_;
  const uint64_t present = present_.cardinality();
  for (int i = kNumericKeyBits - 1; i >= 0; --i) {
    // Once q is empty no later pass can add anything.
    if (q.isEmpty()) break;
    const bool b = key.bit(i);
    const Bitmap& ones = ones_of(i);
    // A bit on which no stored key differs from `key` decides nothing and
    // keeps every id of q: skip it (small integers leave most low bits so).
    if (ones.cardinality() == (b ? present : 0)) continue;
    // The first differing bit decides: an id with 1 where the key has 0 is
    // greater, one with 0 where the key has 1 is smaller.
    if (upward != b) {
      t = q;
      if (upward) {
        t &= ones;
      } else {
        t -= ones;
      }
      out |= t;
    }
    if (b) {
      q &= ones;
    } else {
      q -= ones;
    }
  }
  if (or_equal) out |= q;
  scan_pairs(tail_, out, &base, keep);
}

void NumericalBitmap::get_gt_into_base(const NumericKey& key, Bitmap& out,
                                       const Bitmap& base) const {
  compare_into(key, out, base, /*upward=*/true, /*or_equal=*/false);
}

void NumericalBitmap::get_gte_into_base(const NumericKey& key, Bitmap& out,
                                        const Bitmap& base) const {
  compare_into(key, out, base, /*upward=*/true, /*or_equal=*/true);
}

void NumericalBitmap::get_lt_into_base(const NumericKey& key, Bitmap& out,
                                       const Bitmap& base) const {
  compare_into(key, out, base, /*upward=*/false, /*or_equal=*/false);
}

void NumericalBitmap::get_lte_into_base(const NumericKey& key, Bitmap& out,
                                        const Bitmap& base) const {
  compare_into(key, out, base, /*upward=*/false, /*or_equal=*/true);
}

Bitmap NumericalBitmap::bt(const NumericKey& lower, const NumericKey& upper,
                           const Bitmap& base) const {
  Bitmap below;
  // Unordered (a NaN bound) or an inverted range selects nothing.
  if (!(lower <= upper)) return below;
  if (form_ == Form::kFew) {
    scan_pairs(few_, below, &base,
               [&](const NumericKey& k) { return k >= lower && k <= upper; });
    return below;
  }
  if (form_ == Form::kDict) {
    below = dict_union(dict_.lower_bound(run_key(lower)),
                       dict_.upper_bound(run_key(upper)));
    below &= base;
    return below;
  }
  if (base.cardinality() > run_limit() / 8) {
    if (collect_run(&lower, true, &upper, true, run_limit(), below)) {
      below &= base;
      return below;
    }
  }
  // Every key between the bounds shares the bits on which the bounds agree,
  // from the top down to the first bit where they differ: the ids with those
  // bits are the only candidates, and for a narrow range they are few, so
  // the two comparison walks below run over a small set.
  int differ = kNumericKeyBits - 1;
  while (differ >= 0 && lower.bit(differ) == upper.bit(differ)) --differ;
  Bitmap candidates = matching_bits(lower, differ + 1, &base);
  if (differ < 0 || candidates.isEmpty()) return candidates;
  // The run held too many matches for the range, and holds at least as many
  // for either side of it: both walks go over the slices.
  compare_into(upper, below, candidates, /*upward=*/false, /*or_equal=*/true,
               /*try_run=*/false);
  // Every id at or above `lower` within `below` is the intersection; taking
  // `below` as the base keeps the second walk on the smaller set.
  Bitmap result;
  compare_into(lower, result, below, /*upward=*/true, /*or_equal=*/true,
               /*try_run=*/false);
  return result;
}

NumericalBitmap::Ordered NumericalBitmap::ordered_ids(const Bitmap& among,
                                                      bool descending,
                                                      size_t limit,
                                                      size_t budget) const {
  using Status = Ordered::Status;
  const uint64_t n = among.cardinality();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, limit));
  if (form_ == Form::kDict) {
    if (among.and_cardinality(dict_union(dict_.begin(), dict_.end())) != n) {
      return {Status::kNotAllOfKind, {}};
    }
    Ordered result{Status::kOrdered, {}};
    result.ids.reserve(want);
    // Each key's ids in ascending order, in either direction: the order of
    // a stable sort. Returns false once the result is complete.
    size_t visited = 0;
    auto take = [&](const Bitmap& ids) {
      if (result.ids.size() >= want) return false;
      if (++visited > budget) {
        result = {Status::kTooCostly, {}};
        return false;
      }
      for (uint32_t id : ids& among) {
        if (result.ids.size() >= want) break;
        result.ids.push_back(id);
      }
      return true;
    };
    if (descending) {
      for (auto it = dict_.rbegin(); it != dict_.rend() && take(it->second);) {
        ++it;
      }
    } else {
      for (auto it = dict_.begin(); it != dict_.end() && take(it->second);) {
        ++it;
      }
    }
    return result;
  }
  if (form_ == Form::kFew) {
    std::vector<Pair> found;
    for (const Pair& p : few_) {
      if (among.contains(p.id)) found.push_back(p);
    }
    if (found.size() != n) return {Status::kNotAllOfKind, {}};
    std::sort(found.begin(), found.end(), [&](const Pair& a, const Pair& b) {
      std::partial_ordering c = a.key <=> b.key;
      if (c != 0) return descending ? c > 0 : c < 0;
      return a.id < b.id;
    });
    Ordered result{Status::kOrdered, {}};
    result.ids.reserve(want);
    for (size_t i = 0; i < want; ++i) result.ids.push_back(found[i].id);
    return result;
  }
  uint64_t valued = among.and_cardinality(present_);
  for (const Pair& p : tail_) valued += among.contains(p.id);
  if (valued != n) return {Status::kNotAllOfKind, {}};
  Ordered result{Status::kOrdered, {}};
  if (want == 0) return result;
  result.ids.reserve(want);
  // Descending, the run yields equal keys by descending id: they are
  // gathered and handed on reversed once the key changes.
  std::vector<uint32_t> group;
  uint16_t group_head = 0;
  uint64_t group_significand = 0;
  auto hand_on_group = [&] {
    for (auto it = group.rbegin();
         it != group.rend() && result.ids.size() < want; ++it) {
      result.ids.push_back(*it);
    }
    group.clear();
  };
  size_t visited = 0;
  bool too_costly = false;
  run_.walk(descending, [&](const OrderedRun::Entry& e) {
    if (++visited > budget) {
      too_costly = true;
      return false;
    }
    if (!among.contains(e.id)) return true;
    if (!descending) {
      result.ids.push_back(e.id);
      return result.ids.size() < want;
    }
    if (!group.empty() &&
        (e.head != group_head || e.significand != group_significand)) {
      hand_on_group();
      if (result.ids.size() >= want) return false;
    }
    group_head = e.head;
    group_significand = e.significand;
    group.push_back(e.id);
    return true;
  });
  if (too_costly) return {Status::kTooCostly, {}};
  hand_on_group();
  return result;
}

Bitmap NumericalBitmap::all_ids() const {
  Bitmap result;
  if (form_ == Form::kFew) {
    for (const Pair& p : few_) result.add(p.id);
  } else if (form_ == Form::kDict) {
    result = dict_union(dict_.begin(), dict_.end());
  } else {
    result = present_;
    for (const Pair& p : tail_) result.add(p.id);
  }
  result |= nan_ids_;
  return result;
}

bool NumericalBitmap::is_empty() const {
  if (!nan_ids_.isEmpty() || !few_.empty() || !dict_.empty() ||
      !tail_.empty()) {
    return false;
  }
  // Every id pushed into a cell is in present_ at once.
  return form_ != Form::kSliced || present_.isEmpty();
}

void NumericalBitmap::retain_in(const Bitmap& keep) {
  if (form_ == Form::kFew) {
    std::erase_if(few_, [&](const Pair& p) { return !keep.contains(p.id); });
  } else if (form_ == Form::kDict) {
    absl::erase_if(dict_, [&keep](auto& entry) {
      entry.second &= keep;
      return entry.second.isEmpty();
    });
  } else {
    std::erase_if(tail_, [&](const Pair& p) { return !keep.contains(p.id); });
    for (Cell& c : *slices_) c.bitmap() &= keep;
    present_ &= keep;
    run_.retain_in(keep);
  }
  nan_ids_ &= keep;
}

void NumericalBitmap::union_with(const NumericalBitmap& other) {
  VANTREL_CHECK(&other != this, "union of a numeric index with itself");
  // An id held on both sides must not end up both in the tail and in the
  // cells: this side's single inserts are filed first, and the other
  // side's are filed in the cells below.
  if (form_ == Form::kSliced) file_tail();
  if (other.form_ == Form::kFew) {
    for (const Pair& p : other.few_) insert(p.key, p.id);
  } else if (other.form_ == Form::kDict) {
    if (form_ == Form::kFew) to_dict();
    for (const auto& [key, ids] : other.dict_) {
      if (form_ == Form::kDict && dict_add(key, ids)) continue;
      if (form_ == Form::kDict) slice();
      NumericKey k = NumericKey::from_parts(key.head, key.significand);
      split_for(k);
      for (int i = 0; i < kNumericKeyBits; ++i) {
        if (Cell* c = cell_for(k, i)) c->bitmap() |= ids;
      }
      present_ |= ids;
      for (uint32_t id : ids) run_.insert(run_entry(k, id));
    }
  } else {
    if (form_ == Form::kFew) to_dict();
    if (form_ == Form::kDict) slice();
    for (int i = 0; i < kNumericKeyBits; ++i) {
      const bool both_agree =
          is_uniform(i) && other.is_uniform(i) &&
          uniform_ones_.bit(i) == other.uniform_ones_.bit(i);
      if (both_agree) continue;
      if (is_uniform(i)) split_bit(i);
      (*slices_)[i].bitmap() |= other.ones_of(i);
    }
    present_ |= other.present_;
    run_.add_all(other.run_);
    file_waiting(other.tail_);
  }
  nan_ids_ |= other.nan_ids_;
}

// Only the portable routines exist; the slots keep the select-at-first-use
// shape so that a specialised routine can be chosen there without touching
// any caller.
const CompareRoutine GET_GT_FN([]() -> CompareIntoFn {
  return [](const NumericalBitmap& index, const NumericKey& key, Bitmap& out,
            const Bitmap& base) { index.get_gt_into_base(key, out, base); };
});
const CompareRoutine GET_GTE_FN([]() -> CompareIntoFn {
  return [](const NumericalBitmap& index, const NumericKey& key, Bitmap& out,
            const Bitmap& base) { index.get_gte_into_base(key, out, base); };
});
const CompareRoutine GET_LT_FN([]() -> CompareIntoFn {
  return [](const NumericalBitmap& index, const NumericKey& key, Bitmap& out,
            const Bitmap& base) { index.get_lt_into_base(key, out, base); };
});
const CompareRoutine GET_LTE_FN([]() -> CompareIntoFn {
  return [](const NumericalBitmap& index, const NumericKey& key, Bitmap& out,
            const Bitmap& base) { index.get_lte_into_base(key, out, base); };
});

}  // namespace vantrel
