#include "index/core/structures/positional_bitmap.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "absl/container/inlined_vector.h"
#include "common/check.h"

namespace vantrel {

namespace {

// The long-string table's key type (Abseil's string_view may not be the
// standard one).
absl::string_view key_of(std::string_view s) { return {s.data(), s.size()}; }

uint16_t byte_at(std::string_view s, size_t k) {
  return static_cast<uint8_t>(s[k]);
}

// Whether `p` occurs in `s`. glibc's memmem runs in time linear in both
// lengths (two-way matching), so no pattern makes a long string cost
// |s| * |p| byte comparisons.
bool occurs_in(std::string_view s, std::string_view p) {
  return memmem(s.data(), s.size(), p.data(), p.size()) != nullptr;
}

}  // namespace

// --- BytePosition ---------------------------------------------------------

PositionalBitmap::Cell& PositionalBitmap::BytePosition::make(uint16_t key) {
  const uint16_t at = slot_[key];
  if (at != kNoCell) return cells_[at].cell;
  cells_.push_back(Keyed{Cell(), key});
  slot_[key] = static_cast<uint16_t>(cells_.size() - 1);
  return cells_.back().cell;
}

void PositionalBitmap::BytePosition::drop(size_t at) {
  slot_[cells_[at].key] = kNoCell;
  if (at + 1 != cells_.size()) {
    cells_[at] = std::move(cells_.back());
    slot_[cells_[at].key] = static_cast<uint16_t>(at);
  }
  cells_.pop_back();
}

void PositionalBitmap::BytePosition::remove(uint16_t key, uint32_t id) {
  const uint16_t at = slot_[key];
  if (at == kNoCell) return;
  Cell& c = cells_[at].cell;
  c.bitmap().remove(id);
  if (c.pending() == 0 && c.bitmap().isEmpty()) drop(at);
}

void PositionalBitmap::BytePosition::flush() {
  for (Keyed& k : cells_) k.cell.flush();
}

void PositionalBitmap::BytePosition::erase_empty() {
  size_t out = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i].cell;
    if (c.pending() == 0 && c.bitmap().isEmpty()) {
      slot_[cells_[i].key] = kNoCell;
      continue;
    }
    if (out != i) cells_[out] = std::move(cells_[i]);
    slot_[cells_[out].key] = static_cast<uint16_t>(out);
    ++out;
  }
  cells_.resize(out);
}

void PositionalBitmap::BytePosition::retain_in(const Bitmap& keep) {
  for (Keyed& k : cells_) k.cell.bitmap() &= keep;
  erase_empty();
}

void PositionalBitmap::BytePosition::union_with(const BytePosition& other) {
  for (const Keyed& k : other.cells_) make(k.key).bitmap() |= k.cell.bitmap();
}

// --- PositionalBitmap -----------------------------------------------------

void PositionalBitmap::expand_map(size_t len) {
  if (len == 0) return;
  grow_to(positions_for(std::min(len, kMaxPlaced)));
}

void PositionalBitmap::grow_to(size_t n) {
  VANTREL_CHECK(n % 2 == 0, "odd position count %zu", n);
  const size_t old_n = positions_.size();
  if (n <= old_n) return;
  // Half the new positions go in front, half behind: stored strings move by
  // exactly as much as their offset g(n, L) grows. Every allocation happens
  // before the old positions move, so a failure leaves the array whole.
  const size_t half = (n - old_n) / 2;
  std::vector<std::unique_ptr<BytePosition>> grown(n);
  for (size_t i = 0; i < half; ++i) {
    grown[i] = std::make_unique<BytePosition>();
    grown[half + old_n + i] = std::make_unique<BytePosition>();
  }
  for (size_t i = 0; i < old_n; ++i) grown[half + i] = std::move(positions_[i]);
  positions_ = std::move(grown);
}

template <class Add>
void PositionalBitmap::word_apply(std::string_view s, Add add) {
  auto found = words_.find(key_of(s));
  if (found != words_.end()) {
    add(found->second);
    return;
  }
  // The key is made before the table is touched: a table slot whose
  // element failed to construct could not be destroyed.
  std::string key(s);
  auto it = words_.try_emplace(std::move(key)).first;
  try {
    add(it->second);
  } catch (...) {
    words_.erase(it);
    throw;
  }
}

void PositionalBitmap::add_word(std::string_view s, const Bitmap& ids) {
  word_apply(s, [&ids](Bitmap& set) { set |= ids; });
}

void PositionalBitmap::add_word(std::string_view s, uint32_t id) {
  word_apply(s, [id](Bitmap& set) { set.add(id); });
}

void PositionalBitmap::place_all(std::string_view s, const Bitmap& ids) {
  const size_t len = s.size();
  expand_map(len);
  const size_t g = placement(len);
  positions_[g]->make(kStarts).bitmap() |= ids;
  positions_[g + len - 1]->make(kEnds).bitmap() |= ids;
  for (size_t k = 0; k < len; ++k) {
    positions_[g + k]->make(byte_at(s, k)).bitmap() |= ids;
  }
  for (uint32_t id : ids) run_.insert(StringRunTraits::entry_of(s, id));
}

void PositionalBitmap::lay_out() {
  PositionalBitmap laid(0, run_floor_);
  laid.laid_out_ = true;
  for (const auto& [text, ids] : words_) {
    if (is_long(text)) {
      laid.add_word(text, ids);
    } else {
      laid.place_all(text, ids);
    }
  }
  laid_out_ = true;
  positions_ = std::move(laid.positions_);
  run_ = std::move(laid.run_);
  words_ = std::move(laid.words_);
}

template <class Match>
void PositionalBitmap::scan_words(Bitmap& out, Match match) const {
  for (const auto& [text, ids] : words_) {
    if (match(std::string_view(text))) out |= ids;
  }
}

size_t PositionalBitmap::run_limit() const {
  return std::max<size_t>(run_floor_, run_.size() / 16);
}

template <bool kBuffered>
void PositionalBitmap::record(std::string_view s, uint32_t id,
                              std::vector<StringRun::Entry>* run_batch) {
  const size_t len = s.size();
  if (len == 0) {
    empty_ids_.add(id);
    return;
  }
  if (!laid_out_) {
    if (words_.size() < dict_limit_ || words_.contains(key_of(s))) {
      add_word(s, id);
      return;
    }
    lay_out();
  }
  if (is_long(s)) {
    add_word(s, id);
    return;
  }
  expand_map(len);
  place_cells<kBuffered>(s, id);
  if (run_batch != nullptr) {
    run_batch->push_back(StringRunTraits::entry_of(s, id));
  } else {
    run_.insert(StringRunTraits::entry_of(s, id));
  }
}

template <bool kBuffered>
void PositionalBitmap::place_cells(std::string_view s, uint32_t id) {
  const size_t len = s.size();
  auto put = [id](Cell& c) {
    if constexpr (kBuffered) {
      c.push(id);
    } else {
      c.bitmap().add(id);
    }
  };
  const size_t g = placement(len);
  put(positions_[g]->make(kStarts));
  put(positions_[g + len - 1]->make(kEnds));
  for (size_t k = 0; k < len; ++k) {
    put(positions_[g + k]->make(byte_at(s, k)));
  }
}

void PositionalBitmap::insert(std::string_view s, uint32_t id) {
  if (!laid_out_ || s.empty() || is_long(s)) {
    record<false>(s, id);
    return;
  }
  // Grown now, so that queries place the waiting string as the cells will.
  expand_map(s.size());
  tail_.reserve(kTailLimit);
  tail_.push_back({std::string(s), id});
  run_.insert(StringRunTraits::entry_of(s, id));
  if (tail_.size() == kTailLimit) file_tail();
}

void PositionalBitmap::file_tail() {
  // Through the cells' buffers: each cell takes the batch's ids at once.
  for (const Waiting& w : tail_) place_cells<true>(w.text, w.id);
  flush();
  tail_.clear();
}

template <class Match>
void PositionalBitmap::scan_tail(Bitmap& out, Match match,
                                 const Bitmap* limit) const {
  for (const Waiting& w : tail_) {
    if ((limit == nullptr || limit->contains(w.id)) && match(w.text)) {
      out.add(w.id);
    }
  }
}

void PositionalBitmap::push(std::string_view s, uint32_t id) {
  record<true>(s, id);
}

void PositionalBitmap::flush() {
  for (auto& p : positions_) p->flush();
}

void PositionalBitmap::insert_many(
    std::span<const std::pair<std::string_view, uint32_t>> pairs) {
  std::vector<StringRun::Entry> run_batch;
  for (const auto& [text, id] : pairs) record<true>(text, id, &run_batch);
  flush();
  run_.insert_many(std::move(run_batch));
}

bool PositionalBitmap::placed_under(std::string_view s, uint32_t id) const {
  const size_t len = s.size();
  if (!can_place(len)) return false;
  const size_t g = placement(len);
  auto has = [id](const Bitmap* cell) {
    return cell != nullptr && cell->contains(id);
  };
  if (!has(positions_[g]->find(kStarts)) ||
      !has(positions_[g + len - 1]->find(kEnds))) {
    return false;
  }
  for (size_t k = 0; k < len; ++k) {
    if (!has(positions_[g + k]->find(byte_at(s, k)))) return false;
  }
  return true;
}

void PositionalBitmap::remove(std::string_view s, uint32_t id) {
  const size_t len = s.size();
  if (len == 0) {
    empty_ids_.remove(id);
    return;
  }
  if (!laid_out_ || is_long(s)) {
    auto it = words_.find(key_of(s));
    if (it == words_.end()) return;
    it->second.remove(id);
    if (it->second.isEmpty()) words_.erase(it);
    return;
  }
  for (size_t i = 0; i < tail_.size(); ++i) {
    if (tail_[i].id != id) continue;
    if (tail_[i].text != s) return;  // `id` waits under another string
    tail_[i] = std::move(tail_.back());
    tail_.pop_back();
    run_.erase(StringRunTraits::entry_of(s, id));
    return;
  }
  // The run can only withdraw an entry that is there: a string never
  // recorded under `id` must leave `id`'s own entry alone.
  if (!placed_under(s, id)) return;
  const size_t g = placement(len);
  positions_[g]->remove(kStarts, id);
  positions_[g + len - 1]->remove(kEnds, id);
  for (size_t k = 0; k < len; ++k) {
    positions_[g + k]->remove(byte_at(s, k), id);
  }
  run_.erase(StringRunTraits::entry_of(s, id));
}

void PositionalBitmap::match_run_into(size_t at, std::string_view p,
                                      const Bitmap* mark, Bitmap& out,
                                      const Bitmap* limit) const {
  const size_t m = p.size();
  // Cheap emptiness checks first: most candidate runs fail on some cell
  // without any intersection being computed.
  if (mark != nullptr && mark->isEmpty()) return;
  absl::InlinedVector<const Bitmap*, 16> cells;
  if (mark != nullptr) cells.push_back(mark);
  if (limit != nullptr) cells.push_back(limit);
  for (size_t i = 0; i < m; ++i) {
    const Bitmap* c = positions_[at + i]->find(byte_at(p, i));
    if (c == nullptr) return;
    cells.push_back(c);
  }
  if (cells.size() == 1) {
    out |= *cells[0];
    return;
  }
  // Intersect smallest first: the running set is small after the first
  // step, which keeps the later steps cheap.
  if (cells.size() > 2) {
    absl::InlinedVector<std::pair<uint64_t, const Bitmap*>, 16> by_size;
    for (const Bitmap* c : cells) by_size.emplace_back(c->cardinality(), c);
    std::sort(by_size.begin(), by_size.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = by_size[i].second;
  }
  Bitmap acc = *cells[0] & *cells[1];
  for (size_t i = 2; i < cells.size() && !acc.isEmpty(); ++i) {
    acc &= *cells[i];
  }
  out |= acc;
}

Bitmap PositionalBitmap::equals_in_cells(std::string_view s,
                                         const Bitmap* base) const {
  const size_t len = s.size();
  Bitmap result;
  if (!can_place(len)) return result;
  const size_t g = placement(len);
  // Start and end marks together pin the length; the bytes do the rest. All
  // of them, and the base, are intersected smallest first: the marks of a
  // common length are as large as the table, the base often small.
  absl::InlinedVector<std::pair<uint64_t, const Bitmap*>, 16> cells;
  auto take = [&cells](const Bitmap* cell) {
    if (cell == nullptr) return false;
    cells.emplace_back(cell->cardinality(), cell);
    return true;
  };
  if (!take(positions_[g]->find(kStarts)) ||
      !take(positions_[g + len - 1]->find(kEnds))) {
    return result;
  }
  for (size_t k = 0; k < len; ++k) {
    if (!take(positions_[g + k]->find(byte_at(s, k)))) return result;
  }
  if (base != nullptr) take(base);
  std::sort(cells.begin(), cells.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  result = *cells[0].second & *cells[1].second;
  for (size_t i = 2; i < cells.size() && !result.isEmpty(); ++i) {
    result &= *cells[i].second;
  }
  return result;
}

Bitmap PositionalBitmap::equals(std::string_view s, const Bitmap* base) const {
  const size_t len = s.size();
  if (len == 0) return base != nullptr ? empty_ids_ & *base : empty_ids_;
  if (!laid_out_ || is_long(s)) {
    auto it = words_.find(key_of(s));
    if (it == words_.end()) return Bitmap();
    return base != nullptr ? it->second & *base : it->second;
  }
  if (!can_place(len)) return Bitmap();
  // The run holds the strings of this length and first bytes together,
  // waiting ones included: exactly the matches when the string fits its
  // key, else a small superset that the cells narrow.
  const StringRunTraits::Key key = StringRunTraits::key_of(s);
  Bitmap found;
  Bitmap result;
  if (run_.collect(&key, true, &key, true, run_limit(), found)) {
    if (len <= StringRunTraits::kRunBytes) {
      if (base != nullptr) found &= *base;
      return found;
    }
    if (found.isEmpty()) return found;
    if (base != nullptr) found &= *base;
    result = equals_in_cells(s, &found);
  } else {
    result = equals_in_cells(s, base);
  }
  scan_tail(result, [s](std::string_view t) { return t == s; }, base);
  return result;
}

uint64_t PositionalBitmap::estimate_equal(std::string_view s) const {
  const size_t len = s.size();
  if (len == 0) return empty_ids_.cardinality();
  if (!laid_out_ || is_long(s)) {
    auto it = words_.find(key_of(s));
    return it == words_.end() ? 0 : it->second.cardinality();
  }
  if (!can_place(len)) return 0;
  return run_.count_at_least(StringRunTraits::key_of(s));
}

const Bitmap* PositionalBitmap::equal_set(std::string_view s) const {
  if (s.empty()) return &empty_ids_;
  if (laid_out_ && !is_long(s)) return nullptr;
  auto it = words_.find(key_of(s));
  return it == words_.end() ? &Bitmap::none() : &it->second;
}

void PositionalBitmap::starts_in_cells(std::string_view p, Bitmap& out,
                                       const Bitmap* limit) const {
  const size_t m = p.size();
  if (!can_place(m)) return;
  // A string of length L >= m starts at g(n, L) <= g(n, m).
  const size_t last = placement(m);
  for (size_t s = 0; s <= last; ++s) {
    if (const Bitmap* starts = positions_[s]->find(kStarts)) {
      match_run_into(s, p, starts, out, limit);
    }
  }
}

Bitmap PositionalBitmap::starts_with(std::string_view p) const {
  const size_t m = p.size();
  if (m == 0) return all_strings();
  Bitmap result;
  scan_words(result, [p](std::string_view s) { return s.starts_with(p); });
  if (!laid_out_ || !can_place(m)) return result;
  // The run's range for the pattern's first bytes: every match, and for a
  // longer pattern a superset the cells narrow. Too broad a range is left
  // to the cells alone.
  using Traits = StringRunTraits;
  const std::string_view head = p.substr(0, Traits::kRunBytes);
  Traits::Key lower = Traits::key_of(head);
  lower.len = 0;
  std::optional<Traits::Key> upper = Traits::after_prefix(head);
  Bitmap found;
  auto long_enough = [m](const Traits::Entry& e) { return e.len >= m; };
  auto match = [p](std::string_view t) { return t.starts_with(p); };
  if (!run_.collect(&lower, true, upper ? &*upper : nullptr, false, run_limit(),
                    found, long_enough)) {
    starts_in_cells(p, result, nullptr);
    scan_tail(result, match);
    return result;
  }
  if (m <= Traits::kRunBytes) {
    // The run's range is every match, waiting strings included. Long
    // strings are few: most often there is nothing to join.
    if (result.isEmpty()) return found;
    result |= found;
  } else if (!found.isEmpty()) {
    starts_in_cells(p, result, &found);
    scan_tail(result, match);
  }
  return result;
}

Bitmap PositionalBitmap::ends_with(std::string_view p) const {
  const size_t m = p.size();
  if (m == 0) return all_strings();
  Bitmap result;
  scan_words(result, [p](std::string_view s) { return s.ends_with(p); });
  if (!laid_out_ || !can_place(m)) return result;
  // A string of length L >= m ends at g(n, L) + L - 1 >= g(n, m) + m - 1.
  const size_t n = positions_.size();
  for (size_t e = placement(m) + m - 1; e < n; ++e) {
    if (const Bitmap* ends = positions_[e]->find(kEnds)) {
      match_run_into(e + 1 - m, p, ends, result);
    }
  }
  scan_tail(result, [p](std::string_view t) { return t.ends_with(p); });
  return result;
}

Bitmap PositionalBitmap::contains(std::string_view p) const {
  const size_t m = p.size();
  if (m == 0) return all_strings();
  Bitmap result;
  scan_words(result, [p](std::string_view s) { return occurs_in(s, p); });
  if (!laid_out_ || !can_place(m)) return result;
  // Any start that leaves room for the pattern, on either side of the pivot.
  const size_t n = positions_.size();
  for (size_t s = 0; s + m <= n; ++s) {
    match_run_into(s, p, nullptr, result);
  }
  scan_tail(result, [p](std::string_view t) { return occurs_in(t, p); });
  return result;
}

OrderedIds PositionalBitmap::ordered_ids(const Bitmap& among, bool descending,
                                         size_t limit, size_t budget) const {
  using Status = OrderedIds::Status;
  const uint64_t n = among.cardinality();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, limit));
  const Bitmap empty = among & empty_ids_;
  if (empty.cardinality() + among.and_cardinality(all_strings()) != n) {
    return {Status::kNotAllOfKind, {}};
  }
  OrderedIds result{Status::kOrdered, {}};
  result.ids.reserve(want);
  // Appends one string's ids (ascending: a stable sort's order in either
  // direction); false once the answer is complete.
  auto take = [&](const Bitmap& ids) {
    for (uint32_t id : ids) {
      if (result.ids.size() >= want) return false;
      result.ids.push_back(id);
    }
    return result.ids.size() < want;
  };
  // The empty string sorts before every other.
  if (!descending && !take(empty)) return result;
  size_t steps = 0;
  if (!laid_out_) {
    std::vector<std::pair<std::string_view, const Bitmap*>> words;
    words.reserve(words_.size());
    for (const auto& [text, ids] : words_) words.emplace_back(text, &ids);
    std::sort(words.begin(), words.end());
    if (descending) std::reverse(words.begin(), words.end());
    for (const auto& [text, ids] : words) {
      if (++steps > budget) return {Status::kTooCostly, {}};
      if (!take(*ids & among)) return result;
    }
  } else {
    // Long strings are kept whole, outside the run's order.
    for (const auto& entry : words_) {
      if (entry.second.intersect(among)) return {Status::kTooCostly, {}};
    }
    using Traits = StringRunTraits;
    // The run sorts by the first kRunBytes bytes, then by length: exact
    // between strings that fit the key, and a string that fits stays before
    // a longer one with the same bytes (it is its prefix). Two longer ones
    // with the same bytes would need their full text.
    std::vector<uint32_t> group;  // ids of `among` with one key
    Traits::Entry group_key{}, bytes_key{};
    bool have_group = false;
    size_t longer_here = 0;  // ids of `among` past the key with these bytes
    bool unorderable = false;
    auto hand_on_group = [&] {
      // Equal keys come by descending id when walking down.
      if (descending) std::reverse(group.begin(), group.end());
      for (uint32_t id : group) {
        if (result.ids.size() >= want) break;
        result.ids.push_back(id);
      }
      group.clear();
    };
    run_.walk(descending, [&](const Traits::Entry& e) {
      if (++steps > budget) {
        unorderable = true;
        return false;
      }
      if (!among.contains(e.id)) return true;
      if (!have_group ||
          std::memcmp(bytes_key.bytes, e.bytes, Traits::kRunBytes) != 0) {
        bytes_key = e;
        longer_here = 0;
      }
      if (e.len > Traits::kRunBytes && ++longer_here > 1) {
        unorderable = true;
        return false;
      }
      if (!have_group ||
          std::memcmp(group_key.bytes, e.bytes, Traits::kRunBytes) != 0 ||
          group_key.len != e.len) {
        hand_on_group();
        if (result.ids.size() >= want) return false;
        group_key = e;
        have_group = true;
      }
      group.push_back(e.id);
      return true;
    });
    if (unorderable) return {Status::kTooCostly, {}};
    hand_on_group();
  }
  if (descending) take(empty);
  return result;
}

Bitmap PositionalBitmap::all_strings() const {
  const size_t n = positions_.size();
  std::vector<const Bitmap*> sets;
  sets.reserve(n / 2 + words_.size());
  // Every laid-out string starts in the front half (at or before the pivot).
  for (size_t s = 0; s < n / 2; ++s) {
    if (const Bitmap* b = positions_[s]->find(kStarts)) sets.push_back(b);
  }
  for (const auto& entry : words_) sets.push_back(&entry.second);
  Bitmap all;
  if (sets.size() == 1) {
    all = *sets[0];
  } else if (sets.size() > 1) {
    all = Bitmap::fastunion(sets.size(), sets.data());
  }
  for (const Waiting& w : tail_) all.add(w.id);
  return all;
}

bool PositionalBitmap::is_empty() const {
  if (!empty_ids_.isEmpty() || !words_.empty() || !tail_.empty()) {
    return false;
  }
  for (const auto& p : positions_) {
    if (!p->is_empty()) return false;
  }
  return true;
}

void PositionalBitmap::retain_in(const Bitmap& keep) {
  std::erase_if(tail_,
                [&keep](const Waiting& w) { return !keep.contains(w.id); });
  for (auto& p : positions_) p->retain_in(keep);
  run_.retain_in(keep);
  empty_ids_ &= keep;
  absl::erase_if(words_, [&keep](auto& entry) {
    entry.second &= keep;
    return entry.second.isEmpty();
  });
}

void PositionalBitmap::union_with(const PositionalBitmap& other) {
  VANTREL_CHECK(&other != this, "union of a positional index with itself");
  empty_ids_ |= other.empty_ids_;
  if (other.laid_out_ && !laid_out_) lay_out();
  for (const auto& [text, ids] : other.words_) {
    if (laid_out_ && !is_long(text)) {
      place_all(text, ids);
      continue;
    }
    add_word(text, ids);
    if (!laid_out_ && words_.size() > dict_limit_) lay_out();
  }
  if (!other.laid_out_) return;
  grow_to(other.positions_.size());
  // Both arrays are centred alike: other's position p is this one's p + d.
  const size_t d = (positions_.size() - other.positions_.size()) / 2;
  for (size_t p = 0; p < other.positions_.size(); ++p) {
    positions_[p + d]->union_with(*other.positions_[p]);
  }
  // Other's waiting strings are in its run (added below), in none of its
  // cells: they go into this one's.
  for (const Waiting& w : other.tail_) place_cells<false>(w.text, w.id);
  run_.add_all(other.run_);
}

}  // namespace vantrel
