#include "index/interfaces/index.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/filtered_index.h"
#include "index/core/index.h"
#include "index/interfaces/attribute_write.h"
#include "index/interfaces/filtered_index.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/keywords.h"
#include "index/interfaces/listing.h"
#include "index/interfaces/prepare.h"
#include "index/interfaces/query.h"

namespace vantrel {
namespace {

// Cycles: the index reports to the cycle collector the objects it alone
// keeps alive (its members' handles; IndexAPI::try_for_each_sole_item), and
// the views it makes hold it (filtered_index.h), so an object whose
// attribute leads back to the index, directly or through a view or a query,
// is collected with it. The index's tables also keep copies of the values
// they filed, and with them those values' objects, for as long as they
// live: clearing the members' stores cannot break a cycle through them, so
// clearing the index lets go of its record, as deallocating it would. The
// objects' back-links to it are weak and simply stop leading anywhere once
// the record is gone (a view or a thread still writing may keep it a little
// longer); nothing is withdrawn from the tables one by one.
struct PyIndex {
  PyObject_HEAD std::shared_ptr<IndexAPI> inner;  // null once cleared
};

PyTypeObject g_type;

PyIndex* as_py(PyObject* self) { return reinterpret_cast<PyIndex*>(self); }

const std::shared_ptr<IndexAPI>& inner_of(PyObject* self) {
  const std::shared_ptr<IndexAPI>& inner = as_py(self)->inner;
  if (inner == nullptr) {
    // Only reachable from finalisers that run while a cycle is collected.
    py::raise(PyExc_ReferenceError,
              "the index was cleared by the garbage collector");
  }
  return inner;
}

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const py::Signature kSig{"Index.__new__", nullptr, 0, 0, false};
    py::parse_tuple_dict(kSig, args, kwargs, nullptr);
    std::shared_ptr<IndexAPI> inner = IndexAPI::create();
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) py::throw_error_already_set();
    new (&reinterpret_cast<PyIndex*>(self)->inner)
        std::shared_ptr<IndexAPI>(std::move(inner));
    return self;
  });
}

void index_dealloc(PyObject* self) {
  py::EntryScope entry;
  PyObject_GC_UnTrack(self);
  as_py(self)->inner.~shared_ptr<IndexAPI>();
  Py_TYPE(self)->tp_free(self);
}

int index_traverse(PyObject* self, visitproc visit, void* arg) {
  const std::shared_ptr<IndexAPI>& inner = as_py(self)->inner;
  if (inner == nullptr) return 0;
  // Never waits: while a thread files into the table, its objects count as
  // referenced from outside.
  int result = 0;
  inner->try_for_each_sole_item([&](void* object) {
    result = visit(static_cast<PyObject*>(object), arg);
    return result == 0;
  });
  return result;
}

int index_clear(PyObject* self) {
  py::EntryScope entry;
  // Emptied before the record goes: releasing it may run finalisers, which
  // then find the index cleared.
  std::shared_ptr<IndexAPI> taken = std::move(as_py(self)->inner);
  return 0;
}

// The members satisfying the conjunction of keyword equalities.
FilteredIndex reduce_by_keywords(const IndexAPI& index, PyObject* args,
                                 PyObject* kwargs, const char* name) {
  const py::Signature sig{name, nullptr, 0, 0, true};
  PyObject* extra = nullptr;
  py::parse_tuple_dict(sig, args, kwargs, nullptr, &extra);
  py::Ref extra_ref = py::Ref::steal(extra);
  std::vector<QueryExpr> conditions = keyword_conditions(extra);
  py::GilRelease nogil;
  return index.reduced(conditions);
}

PyObject* collect(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    // A copy of the members, so that no lock is held while the list is built
    // (building it may run the cycle collector and with it finalisers).
    return collect_objects(inner_of(self)->members());
  });
}

PyObject* reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    return new_filtered_index(
        reduce_by_keywords(*inner_of(self), args, kwargs, "Index.reduced"),
        self);
  });
}

PyObject* get_by_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    return collect_objects(reduce_by_keywords(*inner_of(self), args, kwargs,
                                              "Index.get_by_attribute"));
  });
}

PyObject* add_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"py_ref"};
    static const py::Signature kSig{"Index.add_object", kParams, 1, 1, false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    PyObject* obj = argv[0];
    if (!is_indexable(obj)) py::cannot_convert("py_ref", obj, "Indexable");
    std::shared_ptr<IndexAPI> index = inner_of(self);
    while (true) {
      // Dropped with the interpreter lock held, after the filing step.
      AddPlan plan = prepare_add(obj, *index);
      IndexAPI::AddOutcome outcome;
      {
        py::GilRelease nogil;
        outcome = IndexAPI::add(index, plan);
      }
      if (outcome == IndexAPI::AddOutcome::kDone) break;
    }
    Py_RETURN_NONE;
  });
}

PyObject* remove_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"py_ref"};
    static const py::Signature kSig{"Index.remove_object", kParams, 1, 1,
                                    false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    PyObject* obj = argv[0];
    if (!is_indexable(obj)) py::cannot_convert("py_ref", obj, "Indexable");
    uint32_t id = record_of(obj).id;
    std::shared_ptr<IndexAPI> index = inner_of(self);
    {
      py::GilRelease nogil;
      auto order = write_order().lock_for_reading();
      IndexAPI::remove_member(index, id);
    }
    Py_RETURN_NONE;
  });
}

PyObject* reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"query"};
    static const py::Signature kSig{"Index.reduced_query", kParams, 1, 1,
                                    false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    if (!is_query_expr(argv[0])) {
      py::cannot_convert("query", argv[0], "PyQueryExpr");
    }
    // The expression lives as long as argv[0], which the caller holds.
    const QueryExpr& expr = query_expr_of(argv[0]);
    const IndexAPI& index = *inner_of(self);
    std::optional<FilteredIndex> view;
    {
      py::GilRelease nogil;
      view = index.reduced_query(expr);
    }
    return new_filtered_index(std::move(*view), self);
  });
}

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_methods[] = {
    {"collect", collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {"reduced", as_cfunction(reduced), METH_VARARGS | METH_KEYWORDS,
     "reduced($self, **kwargs)\n--\n\n"},
    {"get_by_attribute", as_cfunction(get_by_attribute),
     METH_VARARGS | METH_KEYWORDS, "get_by_attribute($self, **kwargs)\n--\n\n"},
    {"add_object", as_cfunction(add_object), METH_FASTCALL | METH_KEYWORDS,
     "add_object($self, py_ref)\n--\n\n"},
    {"remove_object", as_cfunction(remove_object),
     METH_FASTCALL | METH_KEYWORDS, "remove_object($self, py_ref)\n--\n\n"},
    {"reduced_query", as_cfunction(reduced_query),
     METH_FASTCALL | METH_KEYWORDS, "reduced_query($self, query)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* create_type() {
  // The placeholder index, made now so that no thread ever waits for its
  // creation while another holds a lock.
  py::guard_entry<int>(-1, [] {
    DEFAULT_INDEX_ARC();
    return 0;
  });
  if (PyErr_Occurred()) return nullptr;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_type), 1);
  g_type.tp_name = "Vantrel.Index";
  g_type.tp_basicsize = sizeof(PyIndex);
  g_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_type.tp_doc = "Index()\n--\n\n";
  g_type.tp_new = index_new;
  g_type.tp_dealloc = index_dealloc;
  g_type.tp_traverse = index_traverse;
  g_type.tp_clear = index_clear;
  g_type.tp_free = PyObject_GC_Del;
  g_type.tp_methods = g_methods;
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&g_type);
}

}  // namespace

PyObject* index_type_object() {
  static PyObject* type = create_type();
  return type;
}

}  // namespace vantrel
