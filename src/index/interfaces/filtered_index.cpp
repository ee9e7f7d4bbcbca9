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
  PyObject_HEAD FilteredIndex view;  // no tables once cleared
  // The Index the view was narrowed from (a strong reference, null once
  // cleared): the one reference the view reports to the cycle collector.
  PyObject* index;
};

PyTypeObject g_type;

PyFilteredIndex* as_py(PyObject* self) {
  return reinterpret_cast<PyFilteredIndex*>(self);
}

const FilteredIndex& view_of(PyObject* self) {
  const FilteredIndex& view = as_py(self)->view;
  if (view.tables == nullptr) {
    // Only reachable from finalisers that run while a cycle is collected.
    py::raise(PyExc_ReferenceError,
              "the view was cleared by the garbage collector");
  }
  return view;
}

void dealloc(PyObject* self) {
  py::EntryScope entry;
  PyObject_GC_UnTrack(self);
  as_py(self)->view.~FilteredIndex();
  Py_XDECREF(as_py(self)->index);
  Py_TYPE(self)->tp_free(self);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  // The tables are the index's to report; the view only holds the index.
  Py_VISIT(as_py(self)->index);
  return 0;
}

int clear(PyObject* self) {
  py::EntryScope entry;
  // The view's tables keep copies of filed values, which may lead back to
  // the view: letting go of the index alone would not break that cycle.
  // Both are emptied before anything is released (finalisers then find the
  // view cleared).
  FilteredIndex taken = std::exchange(as_py(self)->view, FilteredIndex{});
  Py_CLEAR(as_py(self)->index);
  return 0;
}

PyObject* reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const py::Signature kSig{"FilteredIndex.reduced", nullptr, 0, 0,
                                    true};
    PyObject* extra = nullptr;
    py::parse_tuple_dict(kSig, args, kwargs, nullptr, &extra);
    py::Ref extra_ref = py::Ref::steal(extra);
    std::vector<QueryExpr> conditions = keyword_conditions(extra);
    const FilteredIndex& view = view_of(self);
    std::optional<FilteredIndex> result;
    {
      py::GilRelease nogil;
      result = view.reduced(conditions);
    }
    return new_filtered_index(std::move(*result), as_py(self)->index);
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
    const FilteredIndex& view = view_of(self);
    std::optional<FilteredIndex> result;
    {
      py::GilRelease nogil;
      result = view.reduced_query(expr);
    }
    return new_filtered_index(std::move(*result), as_py(self)->index);
  });
}

PyObject* collect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    CollectOptions options =
        parse_collect_options("FilteredIndex.collect", args, nargs, kwnames);
    return collect_with(view_of(self), options);
  });
}

PyObject* count(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    return py::check_new(PyLong_FromSsize_t(count_objects(view_of(self))));
  });
}

Py_ssize_t length(PyObject* self) {
  return py::guard_entry<Py_ssize_t>(
      -1, [&] { return count_objects(view_of(self)); });
}

int contains(PyObject* self, PyObject* obj) {
  return py::guard_entry<int>(
      -1, [&] { return view_contains(view_of(self), obj) ? 1 : 0; });
}

PyObject* iter(PyObject* self) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    // The list, not the live ids: the iteration lists what the view held
    // when it began, as collect() would.
    py::Ref list = py::Ref::steal(collect_objects(view_of(self)));
    return py::check_new(PyObject_GetIter(list.get()));
  });
}

PyObject* reduce(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    py::raise(PyExc_TypeError,
              "cannot pickle 'FilteredIndex' object: a view lives on its "
              "index's tables; pickle the Index, or the list collect() "
              "returns");
  });
}

PyObject* copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_methods[] = {
    {"reduced",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduced)),
     METH_VARARGS | METH_KEYWORDS, "reduced($self, **kwargs)\n--\n\n"},
    {"reduced_query",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduced_query)),
     METH_FASTCALL | METH_KEYWORDS, "reduced_query($self, query)\n--\n\n"},
    {"collect", as_cfunction(collect), METH_FASTCALL | METH_KEYWORDS,
     "collect($self, /, *, order_by=None, descending=False, limit=None)\n"
     "--\n\n"
     "The objects of the view as a list.\n\n"
     "Without arguments, in the view's own order. With order_by, exactly\n"
     "sorted(view.collect(), key=lambda o: getattr(o, order_by),\n"
     "reverse=descending)[:limit]: a stable sort (ties keep collect()\n"
     "order, descending too), AttributeError when an object lacks the\n"
     "attribute, TypeError when values cannot be compared. limit alone\n"
     "keeps the first limit objects. A numeric attribute is ordered by the\n"
     "index, reading only as far as the limit needs.\n\n"
     ">>> view = idx.reduced_query(PyQueryExpr.gt(\"age\", 30))\n"
     ">>> [p.name for p in view.collect(order_by=\"age\", descending=True,\n"
     "...                                limit=2)]\n"
     "['grace', 'alan']"},
    {"count", count, METH_NOARGS,
     "count($self, /)\n--\n\n"
     "The number of objects in the view.\n\n"
     "Counted on the index's ids, without listing the objects; equal to\n"
     "len(view) and to len(view.collect()).\n\n"
     ">>> idx.reduced(color=\"red\").count()\n"
     "2"},
    {"__reduce__", reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\n"
     "Refuses to pickle the view.\n\n"
     "A view lists objects of an index through the index's tables, so it\n"
     "has no meaning of its own apart from them: pickle the Index instead\n"
     "(or the list collect() returns). copy.deepcopy refuses likewise.\n\n"
     ">>> pickle.dumps(view)\n"
     "Traceback (most recent call last):\n"
     "TypeError: cannot pickle 'FilteredIndex' object: ..."},
    {"__copy__", copy, METH_NOARGS,
     "__copy__($self, /)\n--\n\n"
     "The view itself.\n\n"
     "A view's ids never change, so copy.copy shares it, as with a tuple.\n\n"
     ">>> copy.copy(view) is view\n"
     "True"},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods g_sequence = {};

PyObject* create_type() {
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_type), 1);
  g_type.tp_name = "Vantrel.FilteredIndex";
  g_type.tp_basicsize = sizeof(PyFilteredIndex);
  g_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_type.tp_doc = "";
  g_type.tp_new = py::no_constructor;
  g_type.tp_dealloc = dealloc;
  g_type.tp_traverse = traverse;
  g_type.tp_clear = clear;
  g_type.tp_free = PyObject_GC_Del;
  g_type.tp_methods = g_methods;
  g_sequence.sq_length = length;
  g_sequence.sq_contains = contains;
  g_type.tp_as_sequence = &g_sequence;
  g_type.tp_iter = iter;
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&g_type);
}

}  // namespace

PyObject* filtered_index_type_object() {
  static PyObject* type = create_type();
  return type;
}

PyObject* new_filtered_index(FilteredIndex view, PyObject* index) {
  PyObject* self = g_type.tp_alloc(&g_type, 0);
  if (self == nullptr) py::throw_error_already_set();
  // Nothing runs between the allocation and these stores, so the collector
  // never sees the zeroed fields.
  new (&as_py(self)->view) FilteredIndex(std::move(view));
  as_py(self)->index = Py_NewRef(index);
  return self;
}

}  // namespace vantrel
