// Python errors at the boundary.
//
// Inside the module, a Python error is a C++ exception `PyErrAlreadySet`: the
// interpreter's error indicator is set and the exception only unwinds the
// native frames back to the entry point. Internal failures are InternalError
// (common/check.h). `guard_entry` is wrapped around the body of every
// function the interpreter calls, so that no C++ exception crosses into
// CPython:
//   * PyErrAlreadySet  -> return the error value (the indicator is set);
//   * InternalError    -> PanicException(message);
//   * std::bad_alloc   -> MemoryError;
//   * anything else    -> PanicException(what()).
//
// PanicException derives from BaseException, not Exception: an internal
// failure is not something `except Exception` should swallow.
//
// `guard_entry` also holds the exit gate's EntryScope (binding/gil.h). The
// one thing it lets through is the forced unwind by which the C library ends
// a thread (pthread_exit): that is no error to translate, and a catch-all
// that swallows it aborts the process. With the exit gate in place it does
// not reach the module's frames; this is the backstop should it be bypassed.
#ifndef VANTREL_BINDING_ERRORS_H_
#define VANTREL_BINDING_ERRORS_H_

#include <Python.h>

#include <exception>
#include <new>
#include <string>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "binding/gil.h"
#include "common/check.h"

namespace vantrel::py {

// The interpreter's error indicator is set; unwind to the entry point.
struct PyErrAlreadySet {};

// Throws PyErrAlreadySet. REQUIRES: the error indicator is set.
[[noreturn]] void throw_error_already_set();

// Sets `type` with a formatted message and throws PyErrAlreadySet.
[[noreturn]] void raise(PyObject* type, const char* fmt, ...);
[[noreturn]] void raise_str(PyObject* type, const std::string& message);

// Throws PyErrAlreadySet when `p` is null; otherwise returns it.
inline PyObject* check_new(PyObject* p) {
  if (p == nullptr) throw_error_already_set();
  return p;
}
inline void check_status(int status) {
  if (status < 0) throw_error_already_set();
}

// The PanicException type (a new subclass of BaseException). Created once.
// REQUIRES: interpreter lock held.
PyObject* panic_exception_type();

// Sets PanicException(message) as the current error.
void set_panic(const char* message);

// Converts the exception currently being handled; see the header comment.
void translate_current_exception() noexcept;

template <class T, class F>
T guard_entry(T error_value, F&& body) {
  EntryScope entry;
  try {
    return body();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    translate_current_exception();
    return error_value;
  }
}

// Saves the pending error and restores it on destruction, so that cleanup
// code may call into the interpreter while an error is pending.
class ErrorScope {
 public:
  ErrorScope() { PyErr_Fetch(&type_, &value_, &trace_); }
  ~ErrorScope() { PyErr_Restore(type_, value_, trace_); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

}  // namespace vantrel::py

#endif  // VANTREL_BINDING_ERRORS_H_
