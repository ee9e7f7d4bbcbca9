#include "index/core/id_alloc.h"

#include <atomic>
#include <vector>

#include "common/check.h"
#include "common/poison_lock.h"

namespace vantrel {
namespace {

// 64 bits wide so that "everything handed out" (2^32) is representable and
// the counter cannot wrap back to ids that are still live.
std::atomic<uint64_t> GLOBAL_ID_COUNTER{1};
constexpr uint64_t kEndOfIds = uint64_t{1} << 32;

MutexLocked<std::vector<uint32_t>>& free_ids() {
  static auto* FREE_IDS = new MutexLocked<std::vector<uint32_t>>();
  return *FREE_IDS;
}

}  // namespace

std::optional<uint32_t> try_allocate_id() {
  auto ids = free_ids().lock();
  if (!ids->empty()) {
    uint32_t id = ids->back();
    ids->pop_back();
    return id;
  }
  uint64_t next = GLOBAL_ID_COUNTER.load(std::memory_order_seq_cst);
  if (next >= kEndOfIds) return std::nullopt;
  GLOBAL_ID_COUNTER.store(next + 1, std::memory_order_seq_cst);
  return static_cast<uint32_t>(next);
}

uint32_t allocate_id() {
  std::optional<uint32_t> id = try_allocate_id();
  if (!id) panic("object ids exhausted: 4294967295 objects are alive");
  return *id;
}

void free_id(uint32_t id) { free_ids().lock()->push_back(id); }

namespace id_alloc_internal {

uint64_t next_counter_value() {
  auto ids = free_ids().lock();
  return GLOBAL_ID_COUNTER.load();
}

void set_next_counter_value(uint64_t next) {
  auto ids = free_ids().lock();
  GLOBAL_ID_COUNTER.store(next);
}

}  // namespace id_alloc_internal
}  // namespace vantrel
