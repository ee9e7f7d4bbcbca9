#include "index/core/structures/holder_table.h"

#include "common/check.h"

namespace vantrel {

HolderTable::HolderTable(const HolderTable& other) : shared_(other.shared_) {
  chunks_.reserve(other.chunks_.size());
  for (const auto& [number, chunk] : other.chunks_) {
    auto copy = std::make_unique<Chunk>();
    copy->used = chunk->used;
    for (uint32_t p = 0; p < kChunkPages; ++p) {
      if (chunk->pages[p] != nullptr) {
        copy->pages[p] = std::make_unique<Page>(*chunk->pages[p]);
      }
    }
    chunks_.emplace(number, std::move(copy));
  }
}

HolderTable& HolderTable::operator=(const HolderTable& other) {
  if (this != &other) *this = HolderTable(other);
  return *this;
}

const HolderTable::Page* HolderTable::find_page(uint32_t number) const {
  auto it = chunks_.find(number >> kChunkBits);
  if (it == chunks_.end()) return nullptr;
  return it->second->pages[number & (kChunkPages - 1)].get();
}

HolderTable::Page& HolderTable::page_for(uint32_t number) {
  const uint32_t at = number & (kChunkPages - 1);
  auto it = chunks_.find(number >> kChunkBits);
  if (it != chunks_.end()) {
    std::unique_ptr<Page>& page = it->second->pages[at];
    if (page == nullptr) {
      page = std::make_unique<Page>();
      ++it->second->used;
    }
    return *page;
  }
  // Both made before the chunk is entered: a failed allocation leaves no
  // empty chunk behind.
  auto chunk = std::make_unique<Chunk>();
  chunk->pages[at] = std::make_unique<Page>();
  chunk->used = 1;
  Page& page = *chunk->pages[at];
  chunks_.emplace(number >> kChunkBits, std::move(chunk));
  return page;
}

void HolderTable::drop_page(uint32_t number) {
  auto it = chunks_.find(number >> kChunkBits);
  it->second->pages[number & (kChunkPages - 1)].reset();
  if (--it->second->used == 0) chunks_.erase(it);
}

const uint32_t* HolderTable::find_slot(uint32_t id) const {
  const Page* page = find_page(id >> kPageBits);
  return page == nullptr ? nullptr : &page->slot[id & (kPageSize - 1)];
}

bool HolderTable::has(uint32_t id) const {
  const uint32_t* slot = find_slot(id);
  return slot != nullptr && *slot != 0;
}

bool HolderTable::insert(uint32_t id, uint32_t holder) {
  Page& page = page_for(id >> kPageBits);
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
  const uint32_t number = id >> kPageBits;
  Page* found = find_page(number);
  if (found == nullptr) return false;
  Page& page = *found;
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
  if (--page.used == 0) drop_page(number);
  return true;
}

bool HolderTable::erase_all(uint32_t id) {
  const uint32_t number = id >> kPageBits;
  Page* found = find_page(number);
  if (found == nullptr) return false;
  Page& page = *found;
  uint32_t& slot = page.slot[id & (kPageSize - 1)];
  if (slot == 0) return false;
  if (slot == kShared) shared_.erase(id);
  slot = 0;
  if (--page.used == 0) drop_page(number);
  return true;
}

void HolderTable::collect(const Bitmap& ids, std::vector<uint32_t>& pending,
                          Bitmap& out) const {
  if (chunks_.empty()) return;
  struct Walk {
    const HolderTable* table;
    std::vector<uint32_t>* pending;
    Bitmap* out;
    bool looked_up;
    uint32_t chunk_number;
    const Chunk* chunk;  // of chunk_number; null when it does not exist
  } walk{this, &pending, &out, false, 0, nullptr};
  ids.iterate(
      [](uint32_t id, void* arg) {
        auto* w = static_cast<Walk*>(arg);
        uint32_t number = id >> (kPageBits + kChunkBits);
        if (!w->looked_up || number != w->chunk_number) {
          w->looked_up = true;
          w->chunk_number = number;
          auto it = w->table->chunks_.find(number);
          w->chunk = it == w->table->chunks_.end() ? nullptr : it->second.get();
        }
        if (w->chunk == nullptr) return true;
        const Page* page =
            w->chunk->pages[(id >> kPageBits) & (kChunkPages - 1)].get();
        if (page == nullptr) return true;
        uint32_t slot = page->slot[id & (kPageSize - 1)];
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
