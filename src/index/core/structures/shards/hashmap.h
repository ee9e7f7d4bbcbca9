// ShardedHashMap<K, V>: a hash map split into independently locked shards.
//
// The exact-value table of every attribute map: attribute value -> HybridSet
// of the ids that carry it. Splitting it into SHARD_COUNT (16) shards lets
// writers of different values proceed in parallel and lets a reader lock only
// the shard that owns its key.
//
// Representation: an array of SHARD_COUNT shard pointers, made when the
// first key is written, and each shard made when its first key is written
// (most attributes never hold an opaque value, and those that do often hold
// one or two: an unused map costs one pointer, a map with one key one
// shard); each shard is a poisoning reader-writer
// lock around one absl::flat_hash_map. The shard of a key is
//   mix32_u64(key.hash()) & shard_mask
// computed from the key's stored 64-bit hash, so the key itself is never
// re-hashed to pick a shard. Inside a shard the map hashes that same stored
// hash once more, mixed with a random seed of its own (different for every
// shard of every map), so bucket order cannot be predicted from the values.
//
// Requirements on K: `uint64_t hash() const` returning the key's stored hash,
// and `operator==`. Equal keys must have equal stored hashes; they then land
// in the same shard and the same bucket. V must be copyable for get().
//
// Invariants:
//   * the shard count never changes; the pointer array and each shard, once
//     made, stay until the map is destroyed;
//   * every key lives in the shard given by shard_index(key).
//
// Thread safety: all members may be called concurrently from any threads.
// Each operation holds at most one shard lock at a time, so operations of one
// map cannot deadlock each other. get() and is_empty() take read locks,
// get_shard() and for_each_shard_mut() write locks. A shard whose lock was
// poisoned (an internal failure while a writer held it) stays unusable:
// every later access to it fails with InternalError; other shards keep
// working. None of the members touch Python.
// REQUIRES for every member: the calling thread holds no shard lock of this
// map (in particular no live handle returned by get_shard()).
//
// Copying is not offered: the map is shared by reference. Moving transfers
// the shards; a moved-from map may only be destroyed or assigned to.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_SHARDS_HASHMAP_H_
#define VANTREL_INDEX_CORE_STRUCTURES_SHARDS_HASHMAP_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "common/hash_table.h"
#include "common/poison_lock.h"
#include "index/core/structures/word_hash.h"

namespace vantrel {

namespace shards_internal {

// A fresh seed per call: one draw from the system's entropy per process,
// spread by splitmix64 over a counter.
inline uint64_t next_seed() {
  static std::atomic<uint64_t> state{[] {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd();
  }()};
  uint64_t z =
      state.fetch_add(0x9e3779b97f4a7c15ull, std::memory_order_relaxed);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Hashes a key's stored hash with one shard's seed.
template <class K>
struct SeededStoredHash {
  uint64_t seed = 0;
  size_t operator()(const K& key) const {
    return absl::HashOf(seed, key.hash());
  }
};

}  // namespace shards_internal

template <class K, class V>
class ShardedHashMap {
 public:
  static constexpr uint32_t SHARD_COUNT = 16;
  static constexpr uint32_t shard_mask = SHARD_COUNT - 1;
  static_assert((SHARD_COUNT & shard_mask) == 0, "shards are chosen by mask");

  using Map =
      HashMap<K, V, shards_internal::SeededStoredHash<K>, std::equal_to<K>>;
  // A write-locked shard: `*handle` / `handle->` is the shard's map. The
  // lock is released when the handle is destroyed. Move-only.
  using ShardHandle = typename RwLocked<Map>::Write;

  // An empty map; its SHARD_COUNT shards, each with its own random seed,
  // are made by the first write.
  ShardedHashMap() = default;
  static ShardedHashMap with_shard_count() { return ShardedHashMap(); }
  ~ShardedHashMap() { delete shards_.load(std::memory_order_acquire); }

  ShardedHashMap(const ShardedHashMap&) = delete;
  ShardedHashMap& operator=(const ShardedHashMap&) = delete;
  // REQUIRES (both): no other thread uses either map meanwhile.
  ShardedHashMap(ShardedHashMap&& other) noexcept
      : shards_(other.shards_.exchange(nullptr)) {}
  ShardedHashMap& operator=(ShardedHashMap&& other) noexcept {
    if (this != &other) {
      delete shards_.exchange(other.shards_.exchange(nullptr));
    }
    return *this;
  }

  // The shard that owns `key`.
  static uint32_t shard_index(const K& key) {
    return mix32_u64(key.hash()) & shard_mask;
  }

  // A copy of the value stored under `key`, taken under the shard's read
  // lock, so that the caller can work on it after the lock is released.
  std::optional<V> get(const K& key) const {
    RwLocked<Map>* cell = existing(shard_index(key));
    if (cell == nullptr) return std::nullopt;
    auto map = cell->read();
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return it->second;
  }

  // Write-locks the shard of `key` and hands it over. The caller may find,
  // insert, change or remove the entry of `key` (and only keys of the same
  // shard) through the handle.
  // REQUIRES: no other operation of this map is called while the handle
  // lives on this thread.
  // Makes the shards when there are none yet (a failed allocation changes
  // nothing).
  ShardHandle get_shard(const K& key) { return made(shard_index(key)).write(); }

  // Calls visitor(Map&) for shard 0, 1, ..., SHARD_COUNT-1 in turn, each
  // under its write lock, never two shards at once.
  template <class Visitor>
  void for_each_shard_mut(Visitor&& visitor) {
    for (uint32_t i = 0; i < SHARD_COUNT; ++i) {
      RwLocked<Map>* cell = existing(i);
      if (cell == nullptr) continue;
      auto map = cell->write();
      visitor(*map);
    }
  }

  // True when no shard holds an entry. Each shard is read-locked in turn,
  // so concurrent writers may make the answer stale on return.
  bool is_empty() const {
    for (uint32_t i = 0; i < SHARD_COUNT; ++i) {
      RwLocked<Map>* cell = existing(i);
      if (cell != nullptr && !cell->read()->empty()) return false;
    }
    return true;
  }

 private:
  struct Shards {
    Shards() = default;
    Shards(const Shards&) = delete;
    Shards& operator=(const Shards&) = delete;
    ~Shards() {
      for (auto& c : cells) delete c.load(std::memory_order_acquire);
    }
    std::array<std::atomic<RwLocked<Map>*>, SHARD_COUNT> cells{};
  };

  // Made once and never replaced, so a pointer loaded here stays valid for
  // the map's life.
  RwLocked<Map>* existing(uint32_t i) const {
    Shards* all = shards_.load(std::memory_order_acquire);
    if (all == nullptr) return nullptr;
    return all->cells[i].load(std::memory_order_acquire);
  }

  // Shard i, made by the first caller that needs it (lock-free: the loser
  // of a race drops its copy). A failed allocation changes nothing.
  RwLocked<Map>& made(uint32_t i) {
    Shards* all = shards_.load(std::memory_order_acquire);
    if (all == nullptr) {
      auto fresh = std::make_unique<Shards>();
      if (shards_.compare_exchange_strong(all, fresh.get(),
                                          std::memory_order_acq_rel)) {
        all = fresh.release();
      }
    }
    std::atomic<RwLocked<Map>*>& slot = all->cells[i];
    RwLocked<Map>* cell = slot.load(std::memory_order_acquire);
    if (cell != nullptr) return *cell;
    auto fresh = std::make_unique<RwLocked<Map>>(
        0, shards_internal::SeededStoredHash<K>{shards_internal::next_seed()});
    if (slot.compare_exchange_strong(cell, fresh.get(),
                                     std::memory_order_acq_rel)) {
      return *fresh.release();
    }
    return *cell;
  }

  std::atomic<Shards*> shards_{nullptr};
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_SHARDS_HASHMAP_H_
