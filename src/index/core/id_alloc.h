// Process-wide object ids.
//
// Every Indexable object and every element of a list, tuple or set value is
// known to the native side by an unsigned 32-bit id, shared by all indexes.
// Ids come from a counter that starts at 1 (0 is never handed out) and from a
// stack of freed ids; the most recently freed id is reused first.
//
// Invariants:
//   * an id is handed out at most once until it is freed again;
//   * the counter never wraps: once 4294967295 has been handed out and the
//     free stack is empty, allocation fails instead of repeating an id that a
//     live owner may still hold.
//
// Thread safety: any thread may allocate or free, with or without the
// interpreter lock; one poisoning mutex serialises both.
#ifndef VANTREL_INDEX_CORE_ID_ALLOC_H_
#define VANTREL_INDEX_CORE_ID_ALLOC_H_

#include <cstdint>
#include <optional>

namespace vantrel {

// An id no live owner holds, or nullopt when all 2^32 - 1 ids are live.
std::optional<uint32_t> try_allocate_id();

// As try_allocate_id; exhaustion is an internal failure
// ("object ids exhausted").
uint32_t allocate_id();

// Gives `id` back. REQUIRES: nothing uses `id` any more. Not checked.
void free_id(uint32_t id);

namespace id_alloc_internal {
// Test hooks: the next counter value, and moving it (only forward in real
// use; tests move it close to the end to exercise exhaustion).
uint64_t next_counter_value();
void set_next_counter_value(uint64_t next);
}  // namespace id_alloc_internal

}  // namespace vantrel

#endif  // VANTREL_INDEX_CORE_ID_ALLOC_H_
