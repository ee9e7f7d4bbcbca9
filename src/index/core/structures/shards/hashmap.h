// ShardedHashMap<K, V>: a hash map split into independently locked shards.
//
// The exact-value table of every attribute map: attribute value -> HybridSet
// of the ids that carry it. Splitting it into SHARD_COUNT (16) shards lets
// writers of different values proceed in parallel and lets a reader lock only
// the shard that owns its key.
//
// Representation: SHARD_COUNT shards allocated together, once, when the map
// is created; each shard is a poisoning reader-writer lock around one
// absl::flat_hash_map. The shard of a key is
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
//   * the shard count and the shard array never change after construction;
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

  using Map = absl::flat_hash_map<K, V, shards_internal::SeededStoredHash<K>,
                                  std::equal_to<K>>;
  // A write-locked shard: `*handle` / `handle->` is the shard's map. The
  // lock is released when the handle is destroyed. Move-only.
  using ShardHandle = typename RwLocked<Map>::Write;

  // SHARD_COUNT empty shards, each with its own random seed.
  ShardedHashMap() : shards_(std::make_unique<Shards>()) {}
  static ShardedHashMap with_shard_count() { return ShardedHashMap(); }

  ShardedHashMap(const ShardedHashMap&) = delete;
  ShardedHashMap& operator=(const ShardedHashMap&) = delete;
  ShardedHashMap(ShardedHashMap&&) noexcept = default;
  ShardedHashMap& operator=(ShardedHashMap&&) noexcept = default;

  // The shard that owns `key`.
  static uint32_t shard_index(const K& key) {
    return mix32_u64(key.hash()) & shard_mask;
  }

  // A copy of the value stored under `key`, taken under the shard's read
  // lock, so that the caller can work on it after the lock is released.
  std::optional<V> get(const K& key) const {
    auto map = shard(key).read();
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return it->second;
  }

  // Write-locks the shard of `key` and hands it over. The caller may find,
  // insert, change or remove the entry of `key` (and only keys of the same
  // shard) through the handle.
  // REQUIRES: no other operation of this map is called while the handle
  // lives on this thread.
  ShardHandle get_shard(const K& key) { return shard(key).write(); }

  // Calls visitor(Map&) for shard 0, 1, ..., SHARD_COUNT-1 in turn, each
  // under its write lock, never two shards at once.
  template <class Visitor>
  void for_each_shard_mut(Visitor&& visitor) {
    for (RwLocked<Map>& s : shards_->cells) {
      auto map = s.write();
      visitor(*map);
    }
  }

  // True when no shard holds an entry. Each shard is read-locked in turn,
  // so concurrent writers may make the answer stale on return.
  bool is_empty() const {
    for (RwLocked<Map>& s : shards_->cells) {
      if (!s.read()->empty()) return false;
    }
    return true;
  }

 private:
  struct Shards {
    Shards() : Shards(std::make_index_sequence<SHARD_COUNT>()) {}
    template <size_t... I>
    explicit Shards(std::index_sequence<I...>)
        : cells{RwLocked<Map>((static_cast<void>(I), 0),
                              shards_internal::SeededStoredHash<K>{
                                  shards_internal::next_seed()})...} {}
    std::array<RwLocked<Map>, SHARD_COUNT> cells;
  };

  // Locks are taken through const members too: the lock is not part of the
  // map's logical state.
  RwLocked<Map>& shard(const K& key) const {
    return shards_->cells[shard_index(key)];
  }

  std::unique_ptr<Shards> shards_;
};

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_SHARDS_HASHMAP_H_
