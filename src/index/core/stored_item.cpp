#include "index/core/stored_item.h"

#include <algorithm>
#include <cstdint>

namespace vantrel {

namespace {

// A block of `pages` pages of empty slots, from the tables' allocator (never
// fails).
StoredItem* new_block(uint8_t pages) {
  return new_array_for_table<StoredItem>(size_t{pages} *
                                         StoredItems::kPageSize);
}

void delete_block(StoredItem* block, uint8_t pages) noexcept {
  delete_array_for_table(block, size_t{pages} * StoredItems::kPageSize);
}

}  // namespace

StoredItems::~StoredItems() {
  for (const auto& [number, chunk] : chunks_) {
    delete_block(chunk.slots, chunk.capacity);
  }
}

size_t StoredItems::page_count() const {
  size_t n = 0;
  for (const auto& [number, chunk] : chunks_) n += chunk.pages;
  return n;
}

size_t StoredItems::slot_capacity() const {
  size_t n = 0;
  for (const auto& [number, chunk] : chunks_) n += chunk.capacity * kPageSize;
  return n;
}

void StoredItems::move_to_block(Chunk& chunk, uint8_t capacity) {
  StoredItem* block = new_block(capacity);
  std::move(chunk.slots, chunk.slots + size_t{chunk.pages} * kPageSize, block);
  delete_block(chunk.slots, chunk.capacity);
  chunk.slots = block;
  chunk.capacity = capacity;
}

void StoredItems::open_page(Chunk& chunk, uint32_t page) {
  if (chunk.pages == chunk.capacity) {
    const size_t grown = chunk.pages + std::max(1, chunk.pages / 2);
    move_to_block(chunk,
                  static_cast<uint8_t>(std::min<size_t>(kChunkPages, grown)));
  }
  chunk.where[page] = chunk.pages++;
}

void StoredItems::close_page(Chunk& chunk, uint32_t page) {
  const uint8_t place = chunk.where[page];
  const uint8_t last = --chunk.pages;
  chunk.where[page] = kAbsent;
  StoredItem* last_slots = chunk.slots + size_t{last} * kPageSize;
  if (place != last) {
    std::move(last_slots, last_slots + kPageSize,
              chunk.slots + size_t{place} * kPageSize);
    *std::find(chunk.where.begin(), chunk.where.end(), last) = place;
  }
  // Moved from, the slots keep their counts: emptied, as the invariant asks.
  for (size_t i = 0; i < kPageSize; ++i) last_slots[i] = StoredItem();
  if (size_t{chunk.pages} * 4 <= chunk.capacity) {
    move_to_block(chunk, chunk.pages);
  }
}

void StoredItems::set(uint32_t id, HostRef handle, uint64_t writes,
                      uint32_t filed_at) {
  Chunk& chunk = chunks_[id >> kChunkShift];
  const uint32_t page = Chunk::page_of(id);
  if (chunk.where[page] == kAbsent) open_page(chunk, page);
  StoredItem& slot = *chunk.slot(id);
  slot.python_handle = std::move(handle);
  slot.writes = static_cast<uint32_t>(writes);
  slot.filed_at = filed_at;
  ++changes_;
}

HostRef StoredItems::clear(uint32_t id) {
  auto it = chunks_.find(id >> kChunkShift);
  if (it == chunks_.end()) return HostRef();
  Chunk& chunk = it->second;
  const uint32_t page = Chunk::page_of(id);
  const uint8_t place = chunk.where[page];
  if (place == kAbsent) return HostRef();
  StoredItem* slots = chunk.slots + size_t{place} * kPageSize;
  StoredItem& slot = slots[id & (kPageSize - 1)];
  if (slot.object() == nullptr) return HostRef();
  HostRef handle = std::move(slot.python_handle);
  slot = StoredItem();
  ++changes_;
  if (std::all_of(slots, slots + kPageSize,
                  [](const StoredItem& s) { return s.object() == nullptr; })) {
    if (chunk.pages == 1) {
      delete_block(chunk.slots, chunk.capacity);
      chunks_.erase(it);
    } else {
      close_page(chunk, page);
    }
  }
  return handle;
}

void StoredItems::find_many(const uint32_t* ids, size_t n,
                            const StoredItem** out) const {
  // Ids of one chunk are found with one probe of the table. Sparse ids meet
  // a new chunk almost every time, and finding one is two cold loads in a
  // row (the table's entry, then the slot): the entries are asked for
  // kAhead ids early and each slot as soon as its chunk is known, so that
  // the misses overlap.
  constexpr size_t kAhead = 8;
  // Of `number` (none yet: chunk numbers are below 2^22); null when it does
  // not exist.
  const Chunk* chunk = nullptr;
  uint32_t number = UINT32_MAX;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t wanted = ids[i] >> kChunkShift;
    if (i + kAhead < n && (ids[i + kAhead] >> kChunkShift) != wanted) {
      chunks_.prefetch(ids[i + kAhead] >> kChunkShift);
    }
    if (wanted != number) {
      number = wanted;
      auto it = chunks_.find(number);
      chunk = it == chunks_.end() ? nullptr : &it->second;
    }
    out[i] = chunk == nullptr ? nullptr : chunk->slot(ids[i]);
    if (out[i] != nullptr) __builtin_prefetch(out[i]);
  }
}

}  // namespace vantrel
