// Owned references to Python objects.
//
// `Ref` owns one strong reference and releases it on destruction. It is the
// only way code in this module holds a Python object across statements, so no
// path leaks or double-frees a reference.
//
// REQUIRES: a Ref is created, copied and destroyed by a thread holding the
// interpreter lock. A reference that must outlive the lock or travel to a
// thread without it is a `SharedHostRef` (common/host_ref.h), whose release is
// deferred when the lock is not held.
#ifndef VANTREL_BINDING_REF_H_
#define VANTREL_BINDING_REF_H_

#include <Python.h>

#include <utility>

namespace vantrel::py {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref& o) : p_(Py_XNewRef(o.p_)) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (may be null, e.g. a failed API call).
  static Ref steal(PyObject* p) { return Ref(p); }
  // Adds a reference to a borrowed pointer.
  static Ref borrow(PyObject* p) { return Ref(Py_XNewRef(p)); }

  PyObject* get() const { return p_; }
  // Gives the reference away (for returning to the interpreter).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace vantrel::py

#endif  // VANTREL_BINDING_REF_H_
