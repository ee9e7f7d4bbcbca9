/*
 * Keeps the release hook in an atomic, whose release store and acquire load let any releasing
 * thread see what the installer wrote before.
 */
#include "common/host_ref.h"

#include <atomic>

namespace vantrel {
namespace {

std::atomic<HostReleaseHook> g_release_hook{nullptr};

}  // namespace

void set_host_release_hook(HostReleaseHook hook) {
  g_release_hook.store(hook, std::memory_order_release);
}

void release_host_object(void* object) noexcept {
  if (object == nullptr) return;
  if (HostReleaseHook hook = g_release_hook.load(std::memory_order_acquire)) {
    hook(object);
  }
}

}  // namespace vantrel
