// Attribute-name interner.
//
// Turns attribute names into dense u32 ids (0, 1, 2, ... in order of first
// interning). The id of a name is the key of the name in every object's
// attribute store and the position of its map in every index, for the life of
// the process. Names are never removed and ids never reused.
//
// Representation: append-only storage that readers use without locking.
//   * Names: entries (text, length, full hash) in segments that never move.
//     Segment k holds kSegmentBase << k entries, so id -> (segment, offset) is
//     a bit-width computation and the storage grows without copying. The
//     texts themselves live in writer-owned chunks that are never freed or
//     moved before the interner is.
//   * Lookup: an open-addressing table (linear probing, at most half full) of
//     atomic 64-bit slots: 0 is empty, otherwise the high 32 bits of the
//     name's hash and id + 1. The hash bits let a probe skip other names
//     without touching their entries. Adding a name fills one slot of the
//     current table. When the table would pass half full, the writer builds a
//     table of twice the size completely and then publishes it; the old table
//     is retired, not freed, because readers may still probe it. Retired
//     tables sum to less than the current one, so memory stays linear in the
//     names stored and every name costs amortised O(1) to add.
//
// Invariants:
//   * entries [0, size()) are written and never change again;
//   * every name in [0, size()) has a slot in the current table; a retired
//     table holds a prefix of the names and is never written again;
//   * ids are dense and assigned in order of first interning.
//
// Thread safety: `lookup`, `resolve` and `size` never block and take no lock.
// `intern` of a new name takes the writer mutex (a poisoning mutex: after an
// internal failure under it, interning new names fails; known names are still
// found, and `intern` of a known name does not take the mutex). Only the
// holder of the mutex writes anything. Memory ordering:
//   * the writer fills entry `id` (and, before that, stores the segment
//     pointer), then stores size() = id + 1 with release, then the slot with
//     release. A reader that loads the slot with acquire therefore sees the
//     entry, its segment and a size() above id; one that loads size() with
//     acquire sees every entry below it.
//   * a grown table is filled completely before its pointer is stored with
//     release; readers load the pointer with acquire, so they never see a
//     half-built table.
//   * a reader may probe a table that is already retired, or miss a slot that
//     is being filled concurrently: it then misses a name whose interning is
//     not ordered before the lookup, which is allowed. A name interned before
//     the lookup (happens-before) is always found: the lookup loads the table
//     pointer that interning stored or a later one, and every later table was
//     built under the mutex after the name was added.
//   * a probe ends: slots only ever go from empty to filled and a table never
//     holds more than half its capacity, so an empty slot stays within reach.
#ifndef VANTREL_INDEX_CORE_STRUCTURES_STRING_INTERNER_H_
#define VANTREL_INDEX_CORE_STRUCTURES_STRING_INTERNER_H_

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/poison_lock.h"

namespace vantrel {

using InternHashFn = uint64_t (*)(std::string_view);

class StrInterner {
 public:
  // `hash` is replaceable so that tests can force collisions.
  explicit StrInterner(InternHashFn hash = &default_hash);
  ~StrInterner();
  StrInterner(const StrInterner&) = delete;
  StrInterner& operator=(const StrInterner&) = delete;

  // The id of `text`, adding it when new.
  uint32_t intern(std::string_view text);

  // The id of `text` if it is known; never adds, never locks. Use this for
  // names that come from reads and queries: probing must not grow the table.
  std::optional<uint32_t> lookup(std::string_view text) const;

  // The text of a known id, valid for the life of the interner. An id at or
  // beyond size() is an internal failure. REQUIRES: the id was obtained in a
  // way ordered after its interning (from intern/lookup, or from data stored
  // after either); any id this thread can legitimately hold qualifies.
  std::string_view resolve(uint32_t id) const;

  // Number of ids handed out so far; resolve accepts every id below it. A
  // name that another thread is interning may count here a moment before
  // lookup finds it.
  size_t size() const { return size_.load(std::memory_order_acquire); }

  static uint64_t default_hash(std::string_view text);

 private:
  struct Entry {
    uint64_t hash;
    const char* data;
    uint32_t len;
  };
  struct Table {
    explicit Table(size_t capacity);
    size_t mask;  // capacity - 1; capacity is a power of two
    std::unique_ptr<std::atomic<uint64_t>[]> slots;
  };
  // Everything only the writer touches.
  struct Writer {
    // Texts: filled front to back, never moved or freed before the interner.
    std::vector<std::unique_ptr<char[]>> chunks;
    char* free = nullptr;
    size_t free_len = 0;
    // Tables readers may still probe.
    std::vector<std::unique_ptr<Table>> retired;
  };

  static constexpr unsigned kSegmentBaseBits = 10;
  static constexpr size_t kSegmentBase = size_t{1} << kSegmentBaseBits;
  // Enough segments for every u32 id.
  static constexpr unsigned kSegments = 33 - kSegmentBaseBits;
  static_assert((kSegmentBase << kSegments) - kSegmentBase >= UINT32_MAX);

  static unsigned segment_of(uint32_t id) {
    return std::bit_width((uint64_t{id} >> kSegmentBaseBits) + 1) - 1;
  }
  static size_t segment_start(unsigned k) {
    return (kSegmentBase << k) - kSegmentBase;
  }
  // A slot's high 32 bits: those of the name's hash.
  static constexpr uint64_t kTagMask = 0xffffffff00000000ull;
  static uint64_t slot_value(uint64_t hash, uint32_t id) {
    return (hash & kTagMask) | (uint64_t{id} + 1);
  }

  // REQUIRES: the caller saw id + 1 in a slot or id < size(), loaded with
  // acquire, or holds the writer mutex.
  const Entry& entry(uint32_t id) const {
    unsigned k = segment_of(id);
    return segments_[k].load(std::memory_order_relaxed)[id - segment_start(k)];
  }

  // The id of `text` if `t` holds it.
  std::optional<uint32_t> find(const Table& t, std::string_view text,
                               uint64_t hash) const;
  // REQUIRES: caller holds the writer mutex.
  uint32_t add(Writer& w, std::string_view text, uint64_t hash);
  const char* store_text(Writer& w, std::string_view text);
  static void place(Table& t, uint64_t hash, uint64_t value);

  InternHashFn hash_;
  MutexLocked<Writer> writer_;
  std::atomic<Entry*> segments_[kSegments] = {};
  std::atomic<Table*> table_;
  std::atomic<uint32_t> size_{0};
};

// The process-wide interner of attribute names.
StrInterner& INTERNER();

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_STRUCTURES_STRING_INTERNER_H_
