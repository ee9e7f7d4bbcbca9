#include "index/core/structures/holder_table.h"

#include "common/check.h"

namespace vantrel {

const uint32_t* HolderTable::find_slot(uint32_t id) const {
  auto it = pages_.find(id >> kPageBits);
  return it == pages_.end() ? nullptr : &it->second.slot[id & (kPageSize - 1)];
}

bool HolderTable::has(uint32_t id) const {
  const uint32_t* slot = find_slot(id);
  return slot != nullptr && *slot != 0;
}

bool HolderTable::insert(uint32_t id, uint32_t holder) {
  Page& page = pages_[id >> kPageBits];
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
  Page& page = page_it->second;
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
  if (--page.used == 0) pages_.erase(page_it);
  return true;
}

bool HolderTable::erase_all(uint32_t id) {
  auto page_it = pages_.find(id >> kPageBits);
  if (page_it == pages_.end()) return false;
  Page& page = page_it->second;
  uint32_t& slot = page.slot[id & (kPageSize - 1)];
  if (slot == 0) return false;
  if (slot == kShared) shared_.erase(id);
  slot = 0;
  if (--page.used == 0) pages_.erase(page_it);
  return true;
}

void HolderTable::collect(const Bitmap& ids, std::vector<uint32_t>& pending,
                          Bitmap& out) const {
  if (pages_.empty()) return;
  struct Walk {
    const HolderTable* table;
    std::vector<uint32_t>* pending;
    Bitmap* out;
    bool looked_up;
    uint32_t page_number;
    const Page* page;  // of page_number; null when it does not exist
  } walk{this, &pending, &out, false, 0, nullptr};
  ids.iterate(
      [](uint32_t id, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        uint32_t number = id >> kPageBits;
        if (!w->looked_up || number != w->page_number) {
          w->looked_up = true;
          w->page_number = number;
          auto it = w->table->pages_.find(number);
          w->page = it == w->table->pages_.end() ? nullptr : &it->second;
        }
        if (w->page == nullptr) return true;
        uint32_t slot = w->page->slot[id & (kPageSize - 1)];
        if (slot == 0) return true;
        if (slot != kShared) {
          w->pending->push_back(slot - 1);
        } else {
          w->table->shared_.find(id)->second.collect(*w->pending, *w->out);
        }
        return true;
      },
      &walk);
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
