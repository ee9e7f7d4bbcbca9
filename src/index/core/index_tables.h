// IndexTables: what an index and the views made from it share.
//
//   attribute_maps  the map of each attribute some filed object has a value
//                   of, keyed by the attribute name's interned id: a map
//                   goes when the last value it files is withdrawn, so an
//                   index costs nothing for names its objects no longer
//                   use, and a removal visits only the maps in use;
//   items           slot i: the filed object whose id is i (stored_item.h);
//   filed           the ids of every object the index files: its members
//                   and every Indexable they reach through attribute values,
//                   each once. Dotted paths are evaluated over these;
//   filing_serial   counts the adds that filed objects (the slots record
//                   it, StoredItem::filed_at);
//   unfilings       counts the objects let go of. A view (filtered_index.h)
//                   notes both when made: while no object was let go of
//                   since, none of its ids can name another object yet.
//
// Invariants: every id of `filed` has a slot in `items` and all of its
// values in the maps; `filed` is closed under holding (an object held by a
// filed object is filed); no map is empty once the writer that emptied it
// lets go of attribute_maps.
//
// Thread safety: each table behind its own poisoning reader-writer lock.
// Lock order: attribute_maps (read) -> filed (read) -> a map's own locks;
// items alone. Only the index's writer (IndexAPI) writes any of them.
#ifndef VANTREL_INDEX_CORE_INDEX_TABLES_H_
#define VANTREL_INDEX_CORE_INDEX_TABLES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "absl/container/flat_hash_map.h"
#include "common/hash_table.h"
#include "common/poison_lock.h"
#include "index/core/query/query.h"
#include "index/core/stored_item.h"
#include "index/core/structures/bitmap.h"

namespace vantrel {

using MapTable = HashMap<uint32_t, std::unique_ptr<QueryMap>>;
using LockedMaps = RwLocked<MapTable>;

struct IndexTables {
  LockedMaps attribute_maps;
  ItemTable items;
  RwLocked<Bitmap> filed;
  // Written by the index's writer only.
  std::atomic<uint32_t> filing_serial{0};
  std::atomic<uint64_t> unfilings{0};
  // The writer's alone. Maps that adds filed entry by entry met, by
  // attribute: a single add finds most of its maps here rather than by a
  // lookup each. The cache stands while no map went since it was begun:
  // every write of attribute_maps that may drop a map counts
  // `maps_dropped` up first, and a cache begun at another count is emptied.
  struct CachedMap {
    uint32_t attribute_id = 0;
    QueryMap* map = nullptr;  // null: an empty slot
  };
  std::array<CachedMap, 32> map_cache{};
  CachedMap& cached_map(uint32_t attribute_id) {
    return map_cache[attribute_id % map_cache.size()];
  }
  uint64_t map_cache_at = 0;
  uint64_t maps_dropped = 0;
};

// The map of `attribute_id`, or null.
inline QueryMap* find_map(const MapTable& maps, uint32_t attribute_id) {
  auto it = maps.find(attribute_id);
  return it == maps.end() ? nullptr : it->second.get();
}

// Removes the map of `attribute_id` when it files nothing any more.
// REQUIRES: attribute_maps held for writing.
inline void drop_if_empty(MapTable& maps, uint32_t attribute_id) {
  auto it = maps.find(attribute_id);
  if (it != maps.end() && it->second->is_empty()) maps.erase(it);
}

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_INDEX_TABLES_H_
