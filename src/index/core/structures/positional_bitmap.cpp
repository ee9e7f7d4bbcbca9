#include "index/core/structures/positional_bitmap.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"
#include "common/check.h"

namespace vantrel {

namespace {

uint8_t byte_at(std::string_view s, size_t k) {
  return static_cast<uint8_t>(s[k]);
}

}  // namespace

void PositionalBitmap::expand_map(size_t len) {
  if (len == 0) return;
  grow_to(positions_for(len));
}

void PositionalBitmap::grow_to(size_t n) {
  VANTREL_CHECK(n % 2 == 0, "odd position count %zu", n);
  const size_t old_n = positions_.size();
  if (n <= old_n) return;
  // Half the new positions go in front, half behind: stored strings move by
  // exactly as much as their offset g(n, L) grows.
  const size_t half = (n - old_n) / 2;
  std::vector<std::unique_ptr<BytePosition>> grown;
  grown.reserve(n);
  for (size_t i = 0; i < half; ++i) {
    grown.push_back(std::make_unique<BytePosition>());
  }
  for (auto& p : positions_) grown.push_back(std::move(p));
  for (size_t i = 0; i < half; ++i) {
    grown.push_back(std::make_unique<BytePosition>());
  }
  positions_ = std::move(grown);
}

template <bool kBuffered>
void PositionalBitmap::record(std::string_view s, uint32_t id) {
  const size_t len = s.size();
  if (len == 0) {
    empty_ids_.add(id);
    return;
  }
  expand_map(len);
  auto put = [id](Cell& c) {
    if constexpr (kBuffered) {
      c.push(id);
    } else {
      c.bitmap().add(id);
    }
  };
  const size_t g = placement(len);
  put(positions_[g]->starts);
  put(positions_[g + len - 1]->ends);
  for (size_t k = 0; k < len; ++k) {
    put(positions_[g + k]->byte_cells[byte_at(s, k)]);
  }
}

void PositionalBitmap::insert(std::string_view s, uint32_t id) {
  record<false>(s, id);
}

void PositionalBitmap::push(std::string_view s, uint32_t id) {
  record<true>(s, id);
}

void PositionalBitmap::flush() {
  for (auto& p : positions_) {
    p->starts.flush();
    p->ends.flush();
    for (Cell& c : p->byte_cells) c.flush();
  }
}

void PositionalBitmap::remove(std::string_view s, uint32_t id) {
  const size_t len = s.size();
  if (len == 0) {
    empty_ids_.remove(id);
    return;
  }
  if (!can_place(len)) return;
  const size_t g = placement(len);
  positions_[g]->starts.bitmap().remove(id);
  positions_[g + len - 1]->ends.bitmap().remove(id);
  for (size_t k = 0; k < len; ++k) {
    positions_[g + k]->byte_cells[byte_at(s, k)].bitmap().remove(id);
  }
}

void PositionalBitmap::match_run_into(size_t at, std::string_view p,
                                      const Bitmap* mark, Bitmap& out,
                                      const Bitmap* limit) const {
  const size_t m = p.size();
  // Cheap emptiness checks first: most candidate runs fail on some cell
  // without any intersection being computed.
  if (mark != nullptr && mark->isEmpty()) return;
  for (size_t i = 0; i < m; ++i) {
    if (positions_[at + i]->byte_cells[byte_at(p, i)].bitmap().isEmpty()) {
      return;
    }
  }
  // Intersect the mark and the byte cells smallest first: the running set is
  // small after the first step, which keeps the later steps cheap.
  absl::InlinedVector<const Bitmap*, 16> cells;
  if (mark != nullptr) cells.push_back(mark);
  if (limit != nullptr) cells.push_back(limit);
  for (size_t i = 0; i < m; ++i) {
    cells.push_back(&positions_[at + i]->byte_cells[byte_at(p, i)].bitmap());
  }
  if (cells.size() == 1) {
    out |= *cells[0];
    return;
  }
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

Bitmap PositionalBitmap::equals(std::string_view s, const Bitmap* base) const {
  const size_t len = s.size();
  if (len == 0) return base != nullptr ? empty_ids_ & *base : empty_ids_;
  Bitmap result;
  if (!can_place(len)) return result;
  const size_t g = placement(len);
  // Start and end marks together pin the length; the bytes do the rest.
  const Bitmap& starts = positions_[g]->starts.bitmap();
  const Bitmap& ends = positions_[g + len - 1]->ends.bitmap();
  if (starts.isEmpty() || ends.isEmpty()) return result;
  Bitmap both = starts & ends;
  match_run_into(g, s, &both, result, base);
  return result;
}

Bitmap PositionalBitmap::starts_with(std::string_view p) const {
  const size_t m = p.size();
  if (m == 0) return all_strings();
  Bitmap result;
  if (!can_place(m)) return result;
  // A string of length L >= m starts at g(n, L) <= g(n, m).
  const size_t last = placement(m);
  for (size_t s = 0; s <= last; ++s) {
    match_run_into(s, p, &positions_[s]->starts.bitmap(), result);
  }
  return result;
}

Bitmap PositionalBitmap::ends_with(std::string_view p) const {
  const size_t m = p.size();
  if (m == 0) return all_strings();
  Bitmap result;
  if (!can_place(m)) return result;
  // A string of length L >= m ends at g(n, L) + L - 1 >= g(n, m) + m - 1.
  const size_t n = positions_.size();
  for (size_t e = placement(m) + m - 1; e < n; ++e) {
    match_run_into(e + 1 - m, p, &positions_[e]->ends.bitmap(), result);
  }
  return result;
}

Bitmap PositionalBitmap::contains(std::string_view p) const {
  const size_t m = p.size();
  if (m == 0) return all_strings();
  Bitmap result;
  if (!can_place(m)) return result;
  // Any start that leaves room for the pattern, on either side of the pivot.
  const size_t n = positions_.size();
  for (size_t s = 0; s + m <= n; ++s) {
    match_run_into(s, p, nullptr, result);
  }
  return result;
}

Bitmap PositionalBitmap::all_strings() const {
  const size_t n = positions_.size();
  // Every string starts in the front half (at or before the pivot).
  std::vector<const Bitmap*> starts;
  starts.reserve(n / 2);
  for (size_t s = 0; s < n / 2; ++s) {
    const Bitmap& b = positions_[s]->starts.bitmap();
    if (!b.isEmpty()) starts.push_back(&b);
  }
  if (starts.empty()) return Bitmap();
  if (starts.size() == 1) return *starts[0];
  return Bitmap::fastunion(starts.size(), starts.data());
}

bool PositionalBitmap::is_empty() const {
  if (!empty_ids_.isEmpty()) return false;
  auto empty = [](const Cell& c) {
    return c.pending() == 0 && c.bitmap().isEmpty();
  };
  for (const auto& p : positions_) {
    if (!empty(p->starts) || !empty(p->ends)) return false;
    for (const Cell& c : p->byte_cells) {
      if (!empty(c)) return false;
    }
  }
  return true;
}

void PositionalBitmap::retain_in(const Bitmap& keep) {
  auto retain = [&keep](Cell& c) {
    if (!c.bitmap().isEmpty()) c.bitmap() &= keep;
  };
  for (auto& p : positions_) {
    retain(p->starts);
    retain(p->ends);
    for (Cell& c : p->byte_cells) retain(c);
  }
  empty_ids_ &= keep;
}

void PositionalBitmap::union_with(const PositionalBitmap& other) {
  VANTREL_CHECK(&other != this, "union of a positional index with itself");
  grow_to(other.positions_.size());
  // Both arrays are centred alike: other's position p is this one's p + d.
  const size_t d = (positions_.size() - other.positions_.size()) / 2;
  auto merge = [](Cell& into, const Cell& from) {
    if (!from.bitmap().isEmpty()) into.bitmap() |= from.bitmap();
  };
  for (size_t p = 0; p < other.positions_.size(); ++p) {
    BytePosition& into = *positions_[p + d];
    const BytePosition& from = *other.positions_[p];
    merge(into.starts, from.starts);
    merge(into.ends, from.ends);
    for (size_t b = 0; b < 256; ++b)
      merge(into.byte_cells[b], from.byte_cells[b]);
  }
  empty_ids_ |= other.empty_ids_;
}

}  // namespace vantrel
