// Hash tables that survive running out of memory.
//
// Abseil's hash tables are not safe against an allocator that throws: a
// resize records the new capacity before it allocates, so a failed growth
// leaves a table that its own destructor frees wrongly. Every hash table of
// the engine therefore uses TableAllocator, which never fails: when an
// allocation cannot be served it releases the process-wide memory reserve and
// tries again, and only when even that fails does it end the process with a
// message (the one failure left that cannot be reported safely).
//
// Their element constructors must not throw either, for the same reason (a
// slot is claimed before its element is built): build a key that allocates
// before it goes into a table, then move it in.
//
// The reserve is what makes running out of memory an ordinary error: each
// operation that may grow a table first calls ensure_memory_reserve(), which
// re-establishes a reserve a table growth has spent, and the operation raises
// an out-of-memory error before it changes anything when that is not
// possible. A growth that needs the reserve then completes, and the next
// operation reports the shortage.
//
// Thread safety: all functions may be called from any thread.
#ifndef VANTREL_COMMON_HASH_TABLE_H_
#define VANTREL_COMMON_HASH_TABLE_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace vantrel {

// Memory for a table: never null (see above).
void* allocate_for_table(size_t bytes, size_t alignment);
void deallocate_for_table(void* p, size_t bytes, size_t alignment) noexcept;

// Makes sure the reserve is held. False when it is spent and cannot be
// taken back: the caller fails with an out-of-memory error before it
// changes anything.
bool ensure_memory_reserve() noexcept;

// A block of its own that a table points to (a page), in memory from the
// same allocator: making one never fails either. REQUIRES: T's constructor
// does not throw.
template <class T, class... Args>
T* new_for_table(Args&&... args) {
  return new (allocate_for_table(sizeof(T), alignof(T)))
      T(std::forward<Args>(args)...);
}
template <class T>
void delete_for_table(T* p) noexcept {
  p->~T();
  deallocate_for_table(p, sizeof(T), alignof(T));
}
// The same for an array of `n` default-constructed objects.
template <class T>
T* new_array_for_table(size_t n) {
  auto* p = static_cast<T*>(allocate_for_table(n * sizeof(T), alignof(T)));
  std::uninitialized_default_construct_n(p, n);
  return p;
}
template <class T>
void delete_array_for_table(T* p, size_t n) noexcept {
  std::destroy_n(p, n);
  deallocate_for_table(p, n * sizeof(T), alignof(T));
}

template <class T>
class TableAllocator {
 public:
  using value_type = T;

  TableAllocator() noexcept = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    return static_cast<T*>(allocate_for_table(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    deallocate_for_table(p, n * sizeof(T), alignof(T));
  }

  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

template <class K, class V,
          class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>>
using HashMap =
    absl::flat_hash_map<K, V, Hash, Eq, TableAllocator<std::pair<const K, V>>>;

template <class K, class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>>
using HashSet = absl::flat_hash_set<K, Hash, Eq, TableAllocator<K>>;

}  // namespace vantrel

#endif  // VANTREL_COMMON_HASH_TABLE_H_
