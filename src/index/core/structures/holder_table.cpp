#include "index/core/structures/holder_table.h"

#include <algorithm>
#include <utility>

#include "common/check.h"

namespace vantrel {

HolderTable::HolderTable(const HolderTable& other) : shared_(other.shared_) {
  pages_.reserve(other.pages_.size());
  for (const auto& [number, page] : other.pages_) {
    pages_.emplace(number, new_for_table<Page>(*page));
  }
  rebuild_dir();
}

HolderTable& HolderTable::operator=(const HolderTable& other) {
  if (this != &other) *this = HolderTable(other);
  return *this;
}

HolderTable::HolderTable(HolderTable&& other) noexcept
    : pages_(std::move(other.pages_)),
      dir_(std::move(other.dir_)),
      dir_base_(other.dir_base_),
      min_page_(other.min_page_),
      max_page_(other.max_page_),
      unchecked_(other.unchecked_),
      shared_(std::move(other.shared_)) {
  other.pages_.clear();
  other.dir_.clear();
  other.shared_.clear();
}

HolderTable& HolderTable::operator=(HolderTable&& other) noexcept {
  if (this != &other) {
    release();
    pages_ = std::move(other.pages_);
    dir_ = std::move(other.dir_);
    dir_base_ = other.dir_base_;
    min_page_ = other.min_page_;
    max_page_ = other.max_page_;
    unchecked_ = other.unchecked_;
    shared_ = std::move(other.shared_);
    other.pages_.clear();
    other.dir_.clear();
    other.shared_.clear();
  }
  return *this;
}

HolderTable::~HolderTable() { release(); }

void HolderTable::release() noexcept {
  for (const auto& [number, page] : pages_) delete_for_table(page);
  pages_.clear();
  Directory().swap(dir_);
  shared_.clear();
}

const uint32_t* HolderTable::find_slot(uint32_t id) const {
  const Page* page = find_page(id >> kPageBits);
  return page == nullptr ? nullptr : &page->slot[id & (kPageSize - 1)];
}

void HolderTable::rebuild_dir() {
  Directory().swap(dir_);
  unchecked_ = 0;
  if (pages_.empty()) return;
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (const auto& [number, page] : pages_) {
    lo = std::min(lo, number);
    hi = std::max(hi, number);
  }
  min_page_ = lo;
  max_page_ = hi;
  const size_t span = size_t{hi} - lo + 1;
  const size_t bound = dir_bound();
  if (2 * span > bound) return;
  // Room on either side for up to `span` more page numbers: the pages that
  // fill it, or the far insert that passes it, pay for the next rebuild.
  const size_t room = std::min(span, (bound - span) / 2);
  const size_t below = std::min<size_t>(room, lo);
  Directory dir(below + span + room, nullptr);
  for (const auto& [number, page] : pages_) dir[number - lo + below] = page;
  dir_base_ = lo - static_cast<uint32_t>(below);
  dir_ = std::move(dir);
}

void HolderTable::page_added(uint32_t n, Page* page) {
  min_page_ = std::min(min_page_, n);
  max_page_ = std::max(max_page_, n);
  if (n - dir_base_ < dir_.size()) {
    dir_[n - dir_base_] = page;
    return;
  }
  // Outside the directory, or none: made anew while the pages are dense
  // (then with room to spare, so that this is rare), let go otherwise.
  const size_t span = size_t{max_page_} - min_page_ + 1;
  if (2 * span <= dir_bound()) {
    rebuild_dir();
    return;
  }
  Directory().swap(dir_);
  // The bounds only widen between rebuilds: once the far pages have gone,
  // they may be much wider than the pages are. Made exact again (a walk of
  // the pages) after new pages in proportion to the pages.
  if (++unchecked_ >= pages_.size() / 2 + 64) rebuild_dir();
}

void HolderTable::page_removed(uint32_t n) {
  if (dir_.empty()) return;
  dir_[n - dir_base_] = nullptr;
  if (dir_.size() > 2 * dir_bound()) Directory().swap(dir_);
}

bool HolderTable::has(uint32_t id) const {
  const uint32_t* slot = find_slot(id);
  return slot != nullptr && *slot != 0;
}

bool HolderTable::insert(uint32_t id, uint32_t holder) {
  auto page_it = pages_.find(id >> kPageBits);
  if (page_it == pages_.end()) {
    // Neither the page table nor the directory fails to grow (the tables'
    // allocator), so nothing here needs undoing.
    Page* fresh = new_for_table<Page>();
    page_it = pages_.emplace(id >> kPageBits, fresh).first;
    page_added(id >> kPageBits, fresh);
  }
  Page& page = *page_it->second;
  uint32_t& slot = page.slot[id & (kPageSize - 1)];
  // A holder that does not fit a slot (h + 1 would read as kShared or wrap
  // to 0) lives in shared_ even when it is the only one.
  bool fits = holder < kShared - 1;
  if (slot == 0) {
    ++page.used;
    if (fits) {
      slot = holder + 1;
    } else {
      slot = kShared;
      shared_[id].insert(holder);
    }
    return true;
  }
  if (slot == kShared) return shared_[id].insert(holder);
  uint32_t only = slot - 1;
  if (only == holder) return false;
  PartnerSet& set = shared_[id];
  set.insert(only);
  set.insert(holder);
  slot = kShared;
  return true;
}

bool HolderTable::erase(uint32_t id, uint32_t holder) {
  auto page_it = pages_.find(id >> kPageBits);
  if (page_it == pages_.end()) return false;
  Page& page = *page_it->second;
  uint32_t& slot = page.slot[id & (kPageSize - 1)];
  if (slot == 0) return false;
  if (slot != kShared) {
    if (slot - 1 != holder) return false;
    slot = 0;
  } else {
    auto it = shared_.find(id);
    VANTREL_CHECK(it != shared_.end(), "held id %u lost its holders", id);
    if (!it->second.erase(holder)) return false;
    PartnerSet& set = it->second;
    if (!set.empty() && (set.size() > 1 || set.first() >= kShared - 1)) {
      return true;
    }
    slot = set.empty() ? 0 : set.first() + 1;
    shared_.erase(it);
    if (slot != 0) return true;
  }
  if (--page.used == 0) {
    const uint32_t number = page_it->first;
    delete_for_table(page_it->second);
    pages_.erase(page_it);
    page_removed(number);
  }
  return true;
}

bool HolderTable::erase_all(uint32_t id) {
  auto page_it = pages_.find(id >> kPageBits);
  if (page_it == pages_.end()) return false;
  Page& page = *page_it->second;
  uint32_t& slot = page.slot[id & (kPageSize - 1)];
  if (slot == 0) return false;
  if (slot == kShared) shared_.erase(id);
  slot = 0;
  if (--page.used == 0) {
    const uint32_t number = page_it->first;
    delete_for_table(page_it->second);
    pages_.erase(page_it);
    page_removed(number);
  }
  return true;
}

void HolderTable::collect(const Bitmap& ids, std::vector<uint32_t>& pending,
                          Bitmap& out) const {
  if (pages_.empty()) return;
  std::array<uint32_t, kBlock> block;
  Bitmap::const_iterator it = ids.begin();
  while (size_t got = it.read(block.data(), kBlock)) {
    collect_block(block.data(), got, pending, out);
  }
}

void HolderTable::collect(std::span<const uint32_t> ids,
                          std::vector<uint32_t>& pending, Bitmap& out) const {
  if (pages_.empty()) return;
  for (size_t from = 0; from < ids.size(); from += kBlock) {
    collect_block(ids.data() + from, std::min(kBlock, ids.size() - from),
                  pending, out);
  }
}

void HolderTable::collect_block(const uint32_t* block, size_t got,
                                std::vector<uint32_t>& pending,
                                Bitmap& out) const {
  // Ids of one page are next to each other, and a page is found once for
  // them. Sparse ids meet a new page almost every time, and finding one is
  // two cold loads in a row (the directory's or the table's slot, then the
  // page). So a first pass finds each id's page, with what leads to it
  // prefetched kAhead ids early, and prefetches the id's slot in the page;
  // a second pass reads the slots. The misses of a block overlap instead of
  // waiting one after the other.
  constexpr size_t kAhead = 16;
  std::array<const uint32_t*, kBlock> slots;
  bool looked_up = false;
  uint32_t page_number = 0;
  const Page* page = nullptr;  // of page_number; null when it does not exist
  for (size_t i = 0; i < got; ++i) {
    if (i + kAhead < got) prefetch_page(block[i + kAhead] >> kPageBits);
    const uint32_t number = block[i] >> kPageBits;
    if (!looked_up || number != page_number) {
      looked_up = true;
      page_number = number;
      page = find_page(number);
    }
    slots[i] = nullptr;
    if (page == nullptr) continue;
    slots[i] = &page->slot[block[i] & (kPageSize - 1)];
    __builtin_prefetch(slots[i]);
  }
  for (size_t i = 0; i < got; ++i) {
    if (slots[i] == nullptr) continue;
    const uint32_t slot = *slots[i];
    if (slot == 0) continue;
    if (slot != kShared) {
      pending.push_back(slot - 1);
    } else {
      shared_.find(block[i])->second.collect(pending, out);
    }
  }
}

Bitmap HolderTable::holders_of(uint32_t id) const {
  const uint32_t* slot = find_slot(id);
  if (slot == nullptr || *slot == 0) return Bitmap();
  if (*slot != kShared) {
    Bitmap one;
    one.add(*slot - 1);
    return one;
  }
  return shared_.find(id)->second.to_bitmap();
}

}  // namespace vantrel
