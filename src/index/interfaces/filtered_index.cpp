#include "index/interfaces/filtered_index.h"

#include <new>
#include <optional>
#include <utility>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/interfaces/keywords.h"
#include "index/interfaces/listing.h"
#include "index/interfaces/query.h"

namespace vantrel {
namespace {

struct PyFilteredIndex {
  PyObject_HEAD FilteredIndex view;
};

PyTypeObject g_type;

const FilteredIndex& view_of(PyObject* self) {
  return reinterpret_cast<PyFilteredIndex*>(self)->view;
}

void dealloc(PyObject* self) {
  py::EntryScope entry;
  reinterpret_cast<PyFilteredIndex*>(self)->view.~FilteredIndex();
  Py_TYPE(self)->tp_free(self);
}

PyObject* reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const py::Signature kSig{"FilteredIndex.reduced", nullptr, 0, 0,
                                    true};
    PyObject* extra = nullptr;
    py::parse_tuple_dict(kSig, args, kwargs, nullptr, &extra);
    py::Ref extra_ref = py::Ref::steal(extra);
    std::vector<QueryExpr> conditions = keyword_conditions(extra);
    std::optional<FilteredIndex> result;
    {
      py::GilRelease nogil;
      result = view_of(self).reduced(conditions);
    }
    return new_filtered_index(std::move(*result));
  });
}

PyObject* reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"query"};
    static const py::Signature kSig{"FilteredIndex.reduced_query", kParams, 1,
                                    1, false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    if (!is_query_expr(argv[0])) {
      py::cannot_convert("query", argv[0], "PyQueryExpr");
    }
    const QueryExpr& expr = query_expr_of(argv[0]);
    std::optional<FilteredIndex> result;
    {
      py::GilRelease nogil;
      result = view_of(self).reduced_query(expr);
    }
    return new_filtered_index(std::move(*result));
  });
}

PyObject* collect(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(
      nullptr, [&] { return collect_objects(view_of(self)); });
}

PyMethodDef g_methods[] = {
    {"reduced",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduced)),
     METH_VARARGS | METH_KEYWORDS, "reduced($self, **kwargs)\n--\n\n"},
    {"reduced_query",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduced_query)),
     METH_FASTCALL | METH_KEYWORDS, "reduced_query($self, query)\n--\n\n"},
    {"collect", collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* create_type() {
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_type), 1);
  g_type.tp_name = "Vantrel.FilteredIndex";
  g_type.tp_basicsize = sizeof(PyFilteredIndex);
  g_type.tp_flags = Py_TPFLAGS_DEFAULT;
  g_type.tp_doc = "";
  g_type.tp_new = py::no_constructor;
  g_type.tp_dealloc = dealloc;
  g_type.tp_methods = g_methods;
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&g_type);
}

}  // namespace

PyObject* filtered_index_type_object() {
  static PyObject* type = create_type();
  return type;
}

PyObject* new_filtered_index(FilteredIndex view) {
  PyObject* self = g_type.tp_alloc(&g_type, 0);
  if (self == nullptr) py::throw_error_already_set();
  new (&reinterpret_cast<PyFilteredIndex*>(self)->view)
      FilteredIndex(std::move(view));
  return self;
}

}  // namespace vantrel
