/*
 * Carries failures between C++ exceptions and the interpreter's error indicator. The raising
 * helpers set the indicator and throw an empty PyErrAlreadySet, so the details live in the
 * interpreter alone. At the entry point, translate_current_exception makes sure that a caught
 * exception leaves an error set.
 */
#include "binding/errors.h"

#include <cstdarg>

namespace vantrel::py {

void throw_error_already_set() { throw PyErrAlreadySet{}; }

void raise(PyObject* type, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  PyErr_FormatV(type, fmt, args);
  va_end(args);
  throw PyErrAlreadySet{};
}

void raise_str(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrAlreadySet{};
}

PyObject* panic_exception_type() {
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc(
        "Vantrel.PanicException",
        "An internal failure of the native module. Derives from "
        "BaseException: it means a broken invariant, not a user error.",
        PyExc_BaseException, nullptr);
    return t;
  }();
  return type;
}

void set_panic(const char* message) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // creating the type set an error already
  PyErr_SetString(type, message);
}

void translate_current_exception() noexcept {
  try {
    // Rethrows to select a handler by type, so this must be called from inside a catch block.
    throw;
  } catch (const PyErrAlreadySet&) {
    // Returning an error value with no error set would break the interpreter's calling rules.
    if (!PyErr_Occurred()) set_panic("error indicator lost");
  } catch (const InternalError& e) {
    clear_panicking();
    set_panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("unknown internal failure");
  }
}

}  // namespace vantrel::py
