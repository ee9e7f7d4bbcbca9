/*
 * Serves ids from two pools behind one lock. A request empties the pool's stack of freed ids
 * before it advances the counter, so the counter moves only when nothing waits for reuse. Batch
 * requests check the whole demand before taking anything, and a returned id finds its pool by its
 * value alone.
 */
#include "index/core/id_alloc.h"

#include <vector>

#include "common/check.h"
#include "common/poison_lock.h"

namespace vantrel {
namespace {

// One half of the id range. The counter is 64 bits wide so that "everything
// handed out" is representable whatever the half's end.
struct Pool {
  uint64_t next;
  uint64_t end;
  std::vector<uint32_t> freed;
};

struct Pools {
  Pool objects{1, kFirstElementId, {}};
  Pool elements{kFirstElementId, uint64_t{1} << 32, {}};
  Pool& of(IdKind kind) { return kind == IdKind::kObject ? objects : elements; }
};

MutexLocked<Pools>& pools() {
  // Allocated once and not destroyed, so ids can still be freed while other static objects are
  // torn down at exit.
  static auto* POOLS = new MutexLocked<Pools>();
  return *POOLS;
}

}  // namespace

std::optional<uint32_t> try_allocate_id(IdKind kind) {
  auto locked = pools().lock();
  Pool& pool = locked->of(kind);
  if (!pool.freed.empty()) {
    uint32_t id = pool.freed.back();
    pool.freed.pop_back();
    return id;
  }
  // The end is exclusive: the object counter stops at 2147483648, once 2147483647 has gone out.
  if (pool.next >= pool.end) return std::nullopt;
  return static_cast<uint32_t>(pool.next++);
}

uint32_t allocate_id(IdKind kind) {
  std::optional<uint32_t> id = try_allocate_id(kind);
  if (!id) {
    if (kind == IdKind::kObject) {
      panic("object ids exhausted: 2147483647 objects are alive");
    }
    panic("element ids exhausted: 2147483648 container elements are alive");
  }
  return *id;
}

void free_id(uint32_t id) {
  auto locked = pools().lock();
  locked->of(is_element_id(id) ? IdKind::kElement : IdKind::kObject)
      .freed.push_back(id);
}

bool try_allocate_ids(IdKind kind, size_t n, std::vector<uint32_t>& out) {
  const size_t before = out.size();
  // Growing first means that a failed allocation throws before any id is taken.
  out.resize(before + n);
  if (try_allocate_ids(kind, std::span<uint32_t>(out).subspan(before))) {
    return true;
  }
  out.resize(before);
  return false;
}

bool try_allocate_ids(IdKind kind, std::span<uint32_t> out) {
  if (out.empty()) return true;
  auto locked = pools().lock();
  Pool& pool = locked->of(kind);
  // With 2 freed ids and 3 left on the counter, a request for 6 fails here (5 < 6); past this
  // check the loop cannot overrun the end.
  if (pool.freed.size() + (pool.end - pool.next) < out.size()) return false;
  for (uint32_t& id : out) {
    if (!pool.freed.empty()) {
      id = pool.freed.back();
      pool.freed.pop_back();
    } else {
      id = static_cast<uint32_t>(pool.next++);
    }
  }
  return true;
}

void free_ids(std::span<const uint32_t> ids) {
  if (ids.empty()) return;
  auto locked = pools().lock();
  for (uint32_t id : ids) {
    locked->of(is_element_id(id) ? IdKind::kElement : IdKind::kObject)
        .freed.push_back(id);
  }
}

namespace id_alloc_internal {

uint64_t next_counter_value(IdKind kind) {
  return pools().lock()->of(kind).next;
}

// Stored unchecked: the value must not exceed the pool's end, which the batch check subtracts it
// from in unsigned arithmetic.
void set_next_counter_value(uint64_t next, IdKind kind) {
  pools().lock()->of(kind).next = next;
}

}  // namespace id_alloc_internal
}  // namespace vantrel
