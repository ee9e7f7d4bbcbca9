// Process-wide ids.
//
// Every Indexable object and every element of a list, tuple or set value is
// known to the native side by an unsigned 32-bit id, shared by all indexes.
// The two kinds come from separate halves of the range:
//   objects   1 .. 2^31 - 1 (0 is never handed out);
//   elements  2^31 .. 2^32 - 1.
// Tables indexed by object id (an index's item slots) then stay dense
// however many container elements are filed, and an id tells its kind.
// Each half has a counter and a stack of freed ids; the most recently freed
// id is reused first.
//
// Invariants:
//   * an id is handed out at most once until it is freed again;
//   * a counter never passes the end of its half: once the last id of a
//     half has been handed out and its free stack is empty, allocation
//     fails instead of repeating an id that a live owner may still hold.
//
// Thread safety: any thread may allocate or free, with or without the
// interpreter lock; one poisoning mutex serialises both.
#ifndef VANTREL_INDEX_CORE_ID_ALLOC_H_
#define VANTREL_INDEX_CORE_ID_ALLOC_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel {

enum class IdKind : uint8_t { kObject, kElement };

// The first element id; every id below it is an object id.
inline constexpr uint32_t kFirstElementId = uint32_t{1} << 31;

inline bool is_element_id(uint32_t id) { return id >= kFirstElementId; }

// An id of `kind` no live owner holds, or nullopt when all of them are live.
std::optional<uint32_t> try_allocate_id(IdKind kind = IdKind::kObject);

// As try_allocate_id; exhaustion is an internal failure
// ("object ids exhausted" / "element ids exhausted").
uint32_t allocate_id(IdKind kind = IdKind::kObject);

// Gives `id` back to the half it came from. REQUIRES: nothing uses `id`
// any more. Not checked.
void free_id(uint32_t id);

// Appends `n` ids of `kind` to `out` under one acquisition of the lock, the
// ones try_allocate_id would hand out one by one; false, with nothing taken
// or appended, when fewer than `n` are free.
bool try_allocate_ids(IdKind kind, size_t n, std::vector<uint32_t>& out);
// The same into `out`, filling all of it; false, with nothing taken, when
// fewer than out.size() are free. Takes no lock for an empty `out`.
bool try_allocate_ids(IdKind kind, std::span<uint32_t> out);

// free_id of each of `ids`, in order, under one acquisition of the lock
// (none for no ids).
void free_ids(std::span<const uint32_t> ids);

namespace id_alloc_internal {
// Test hooks: a half's next counter value, and moving it (only forward in
// real use; tests move it close to the end to exercise exhaustion).
uint64_t next_counter_value(IdKind kind = IdKind::kObject);
void set_next_counter_value(uint64_t next, IdKind kind = IdKind::kObject);
}  // namespace id_alloc_internal

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_ID_ALLOC_H_
