// Attribute-name interner.
//
// Turns attribute names into dense u32 ids (0, 1, 2, ... in order of first
// interning). The id of a name is the key of the name in every object's
// attribute store and the position of its map in every index, for the life of
// the process. Names are never removed and ids never reused.
//
// Representation: the writer keeps a `MutableInterner` behind a mutex; every
// change is frozen into an `ImmutableInterner` snapshot and published through
// an atomically swappable shared pointer. Readers look names up in a snapshot
// without locking. Each thread also caches the snapshot it last loaded together
// with the publication number, so the hot path (a known name) is one relaxed
// atomic load, one hash, one probe and one byte comparison, with no reference
// count traffic.
//
// Invariants:
//   * a snapshot is a complete copy of the writer's state when it was
//     published; strings[i] is the same text in every later snapshot;
//   * ids are dense and assigned in order of first interning.
//
// Thread safety: `lookup`, `snapshot`, `resolve` never block. `intern` of a new
// name takes the writer mutex (a poisoning mutex: after an internal failure
// under it, interning new names fails; known names are still found).
#ifndef VANTREL_INDEX_CORE_STRUCTURES_STRING_INTERNER_H_
#define VANTREL_INDEX_CORE_STRUCTURES_STRING_INTERNER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "common/poison_lock.h"

namespace vantrel {

// One interned text, immutable and shared.
using InternedStr = std::shared_ptr<const std::string>;

struct InternKey {
  uint64_t hash;
  uint32_t len;
  bool operator==(const InternKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const InternKey& k) {
    return H::combine(std::move(h), k.hash, k.len);
  }
};

using InternHashFn = uint64_t (*)(std::string_view);

struct InternTables {
  std::vector<InternedStr> strings;
  absl::flat_hash_map<InternKey, absl::InlinedVector<uint32_t, 1>> candidates;
};

class ImmutableInterner {
 public:
  ImmutableInterner(InternTables tables, InternHashFn hash)
      : t_(std::move(tables)), hash_(hash) {}

  // The id of `text` if this snapshot holds it; never adds.
  std::optional<uint32_t> get(std::string_view text) const;

  // The text of `id`. An id at or beyond size() is an internal failure.
  // The reference lives as long as this snapshot.
  const std::string& resolve(uint32_t id) const;

  size_t size() const { return t_.strings.size(); }

 private:
  InternTables t_;
  InternHashFn hash_;
};

class MutableInterner {
 public:
  explicit MutableInterner(InternHashFn hash);
  // REQUIRES: caller holds the owning StrInterner's mutex.
  std::optional<uint32_t> find(std::string_view text, const InternKey& k) const;
  uint32_t add(std::string_view text, const InternKey& k);
  std::shared_ptr<const ImmutableInterner> freeze() const;

 private:
  InternTables t_;
  InternHashFn hash_;
};

class StrInterner {
 public:
  // `hash` is replaceable so that tests can force collisions.
  explicit StrInterner(InternHashFn hash = &default_hash);
  StrInterner(const StrInterner&) = delete;
  StrInterner& operator=(const StrInterner&) = delete;

  // The id of `text`, adding it when new.
  uint32_t intern(std::string_view text);

  // The id of `text` if it is known; never adds, never locks. Use this for
  // names that come from reads and queries: probing must not grow the table.
  std::optional<uint32_t> lookup(std::string_view text) const;

  // The currently published snapshot (lock-free).
  std::shared_ptr<const ImmutableInterner> snapshot() const;

  // The text of a known id.
  std::string resolve(uint32_t id) const;

  // Number of publications so far (tests use it to see that a hit published
  // nothing).
  uint64_t generation() const {
    return generation_.load(std::memory_order_acquire);
  }

  static uint64_t default_hash(std::string_view text);

 private:
  const ImmutableInterner& cached_snapshot() const;

  InternHashFn hash_;
  MutexLocked<MutableInterner> writer_;
  std::atomic<std::shared_ptr<const ImmutableInterner>> current_;
  std::atomic<uint64_t> generation_{0};
  // Distinguishes interners in the per-thread cache (tests make several).
  const uint64_t instance_;
};

// The process-wide interner of attribute names.
StrInterner& INTERNER();

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_STRING_INTERNER_H_
