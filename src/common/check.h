// Internal failures: broken invariants and impossible states.
//
// Three kinds of error exist in this code base:
//   * user errors raise Python exceptions (see binding/errors.h);
//   * expected engine failures are ordinary return values;
//   * broken invariants go through `check`/`panic` below.
//
// `panic` throws `InternalError`. It never crosses into the interpreter: every
// Python entry point catches it and raises the module's PanicException (a
// BaseException subclass) with the same message. While an InternalError is in
// flight on a thread, write guards of poisoning locks that it unwinds through
// mark their lock poisoned (common/poison_lock.h).
//
// Thread safety: all functions are safe on any thread, with or without the
// interpreter lock. None of them touches Python.
#ifndef VANTREL_COMMON_CHECK_H_
#define VANTREL_COMMON_CHECK_H_

#include <stdexcept>
#include <string>

namespace vantrel {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& message);
  InternalError(const InternalError&) = default;
  InternalError& operator=(const InternalError&) = default;
  ~InternalError() override;
};

// Throws InternalError with a printf-style message.
[[noreturn]] void panic(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// Out of line so that the hot path costs one predictable branch.
[[noreturn]] void check_failed(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

#define VANTREL_CHECK(cond, ...)            \
  do {                                      \
    if (__builtin_expect(!(cond), 0)) {     \
      ::vantrel::check_failed(__VA_ARGS__); \
    }                                       \
  } while (0)

namespace check_internal {
// InternalErrors made on this thread since the last clear_panicking().
extern thread_local constinit int t_panic_depth;
}  // namespace check_internal

// True while an InternalError thrown on this thread has not yet been caught
// by an entry point. Poisoning guards read it at every release, so it is a
// plain thread-local read.
inline bool panicking() { return check_internal::t_panic_depth > 0; }

// Called by the entry point that catches the InternalError.
void clear_panicking();

}  // namespace vantrel

#endif  // VANTREL_COMMON_CHECK_H_
