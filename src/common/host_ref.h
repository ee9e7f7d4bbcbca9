// HostRef: one strong reference to an object of the host runtime.
//
// The engine keeps the Python objects it indexes alive (stored objects,
// values compared by identity) without knowing what they are: to it an
// object is an address it may hold, compare and hand back, never look into.
// Releasing a reference is the host's business, so it goes through a hook
// the module installs once (the binding layer's release, which defers the
// decrement when the calling thread does not hold the interpreter lock).
// Without a hook (native tests, whose "objects" are plain addresses)
// releasing does nothing.
//
// Thread safety: a HostRef may be created, moved and destroyed on any thread.
// Share one through std::shared_ptr (`SharedHostRef`).
#ifndef VANTREL_COMMON_HOST_REF_H_
#define VANTREL_COMMON_HOST_REF_H_

#include <memory>
#include <utility>

namespace vantrel {

using HostReleaseHook = void (*)(void* object) noexcept;

// Installed once by the module, before any reference is made.
void set_host_release_hook(HostReleaseHook hook);

// Gives back one strong reference to `object` (null is ignored).
void release_host_object(void* object) noexcept;

class HostRef {
 public:
  HostRef() = default;
  // Takes over one strong reference to `owned`.
  explicit HostRef(void* owned) : p_(owned) {}
  HostRef(HostRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  HostRef& operator=(HostRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  HostRef(const HostRef&) = delete;
  HostRef& operator=(const HostRef&) = delete;
  ~HostRef() { reset(); }

  void* get() const { return p_; }
  void reset() noexcept {
    if (p_ != nullptr) release_host_object(std::exchange(p_, nullptr));
  }

 private:
  void* p_ = nullptr;
};

using SharedHostRef = std::shared_ptr<const HostRef>;

}  // namespace vantrel

#endif  // VANTREL_COMMON_HOST_REF_H_
