/*
 * Turns printf-style messages into InternalError exceptions and keeps the per-thread count behind
 * `panicking()`: constructing an error from a message raises it, `clear_panicking()` zeroes it.
 */
#include "common/check.h"

#include <cstdarg>
#include <cstdio>

namespace vantrel {

thread_local constinit int check_internal::t_panic_depth = 0;

namespace {

std::string vformat(const char* fmt, va_list args) {
  // The measuring pass consumes the list it is given, so it gets a copy and `args` stays usable
  // for the writing pass.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

}  // namespace

InternalError::InternalError(const std::string& message)
    : std::runtime_error(message) {
  // Counted before the throw starts unwinding, so guards on the way already see it; the defaulted
  // copy constructor adds nothing.
  ++check_internal::t_panic_depth;
}

InternalError::~InternalError() = default;

void panic(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  throw InternalError(message);
}

void check_failed(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string message = vformat(fmt, args);
  va_end(args);
  throw InternalError(message);
}

void clear_panicking() { check_internal::t_panic_depth = 0; }

}  // namespace vantrel
