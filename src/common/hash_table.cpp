#include "common/hash_table.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace vantrel {
namespace {

// Enough for the growth of every table one operation touches but the very
// largest; address space only until it is needed.
constexpr size_t kReserveBytes = size_t{16} << 20;

std::atomic<void*> g_reserve{nullptr};

void* try_allocate(size_t bytes, size_t alignment) noexcept {
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    return ::operator new(bytes, std::align_val_t(alignment), std::nothrow);
  }
  return ::operator new(bytes, std::nothrow);
}

}  // namespace

void* allocate_for_table(size_t bytes, size_t alignment) {
  if (void* p = try_allocate(bytes, alignment)) return p;
  if (void* reserve = g_reserve.exchange(nullptr, std::memory_order_acq_rel)) {
    std::free(reserve);
  }
  if (void* p = try_allocate(bytes, alignment)) return p;
  std::fputs("Vantrel: out of memory while growing a hash table\n", stderr);
  std::abort();
}

void deallocate_for_table(void* p, size_t /*bytes*/,
                          size_t alignment) noexcept {
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p, std::align_val_t(alignment));
  } else {
    ::operator delete(p);
  }
}

bool ensure_memory_reserve() noexcept {
  if (g_reserve.load(std::memory_order_acquire) != nullptr) return true;
  void* fresh = std::malloc(kReserveBytes);
  if (fresh == nullptr) return false;
  void* expected = nullptr;
  if (!g_reserve.compare_exchange_strong(expected, fresh,
                                         std::memory_order_acq_rel)) {
    std::free(fresh);  // another thread put one back first
  }
  return true;
}

}  // namespace vantrel
