/*
 * Implements the Python type for a narrowed view of an index: a thin object pairing a core
 * FilteredIndex with a strong reference to the Index it came from. Narrowing methods parse their
 * arguments with the interpreter lock held, run the core query with it released, then wrap the
 * result through new_filtered_index() around the same Index. Listing, counting, membership and
 * iteration go to the shared listing helpers, and rebase() feeds the listed objects to a fresh
 * index. Entry points that read the view go through view_of(), which refuses a view the cycle
 * collector has emptied. The type must be readied by filtered_index_type_object() before a view
 * can be allocated.
 */
#include "index/interfaces/filtered_index.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/index.h"
#include "index/interfaces/add_members.h"
#include "index/interfaces/index.h"
#include "index/interfaces/keywords.h"
#include "index/interfaces/listing.h"
#include "index/interfaces/query.h"

namespace vantrel {
namespace {

struct PyFilteredIndex {
  // A C++ object inside memory that Python allocates: new_filtered_index() constructs it in place
  // and dealloc() runs its destructor by hand. Neither happens on its own.
  PyObject_HEAD FilteredIndex view;  // no tables once cleared
  // The Index the view was narrowed from (a strong reference, null once
  // cleared): the one reference the view reports to the cycle collector.
  PyObject* index;
};

// Zeroed static storage until create_type() fills it. The address is the type's identity for the
// life of the process.
PyTypeObject g_type;

PyFilteredIndex* as_py(PyObject* self) {
  return reinterpret_cast<PyFilteredIndex*>(self);
}

// Reports a cleared view by throwing, so call it only inside py::guard_entry, which turns the
// exception into the slot's error value. The reference points into `self` and stays good while the
// interpreter lock is released, because the caller's own reference to `self` keeps the collector
// from clearing it.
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
  // Untracked first, so that a collection started by the releases below cannot traverse a
  // half-destroyed view.
  PyObject_GC_UnTrack(self);
  // As an index's: the view's tables may hold the last reference to the
  // next view or index of a chain.
  Py_TRASHCAN_BEGIN(self, dealloc)
  as_py(self)->view.~FilteredIndex();
  // Null when clear() ran earlier, hence the X form.
  Py_XDECREF(as_py(self)->index);
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END
}

// Reports exactly the references the view owns as Python references. Reporting one it does not own
// would make the collector subtract too much and take a live object for garbage. Py_VISIT skips a
// null index, so a cleared view is fine here.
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
  // Py_CLEAR nulls the field before it drops the reference, and `taken` is destroyed only on
  // return. Code run by either release therefore finds both fields already empty.
  Py_CLEAR(as_py(self)->index);
  return 0;
}

PyObject* reduced(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const py::Signature kSig{"FilteredIndex.reduced", nullptr, 0, 0,
                                    true};
    PyObject* extra = nullptr;
    py::parse_tuple_dict(kSig, args, kwargs, nullptr, &extra);
    // Takes ownership at once, so the keyword dictionary is released even if building the
    // conditions throws.
    py::Ref extra_ref = py::Ref::steal(extra);
    Conditions conditions = keyword_conditions(extra);
    const FilteredIndex& view = view_of(self);
    std::optional<FilteredIndex> result;
    {
      // The block ends before the result is wrapped, since allocating a Python object needs the
      // lock back. `conditions` is declared outside it and so is also destroyed with the lock
      // held.
      py::GilRelease nogil;
      result = view.reduced(conditions);
    }
    // Passes the Index, not `self`: a view of a view of a view still refers straight to the one
    // Index, and the views in between can be freed.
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
    // Must come before query_expr_of(), which is given the argument as a query expression.
    if (!is_query_expr(argv[0])) {
      py::cannot_convert("query", argv[0], "PyQueryExpr");
    }
    // Borrowed from argv[0]. The caller holds that argument for the whole call, so the expression
    // outlives the stretch without the interpreter lock.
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
    // Options are parsed before the view is looked at, so a bad argument is reported first.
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

// Uses the same count_objects() call as count(), so len(view) and view.count() agree. A negative
// result tells the interpreter that an error is set.
Py_ssize_t length(PyObject* self) {
  return py::guard_entry<Py_ssize_t>(
      -1, [&] { return count_objects(view_of(self)); });
}

// Follows the slot's convention: 1 for found, 0 for not found, -1 with an error set.
int contains(PyObject* self, PyObject* obj) {
  return py::guard_entry<int>(
      -1, [&] { return view_contains(view_of(self), obj) ? 1 : 0; });
}

PyObject* iter(PyObject* self) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    // The list, not the live ids: the iteration lists what the view held
    // when it began, as collect() would.
    py::Ref list = py::Ref::steal(collect_objects(view_of(self)));
    // The iterator holds its own reference to the list, so dropping `list` on return leaves the
    // iteration intact.
    return py::check_new(PyObject_GetIter(list.get()));
  });
}

// Rebase: the objects collect() lists (the view's ids that its index still
// files, in ascending id order, kept alive by a tuple for the call) are
// added to a new index as add_object_many() adds them, from their current
// values. The new index is independent of the view's: objects link back to
// both, so assignments update both.
PyObject* rebase(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    std::shared_ptr<IndexAPI> inner = IndexAPI::create();
    // `inner` is copied, not moved: the new Index object and this call share one record, so the
    // members added next appear in `result`. If adding throws, the Ref drops the unfinished index.
    py::Ref result = py::Ref::steal(new_index(inner));
    add_members_listed(inner, view_of(self));
    return result.release();
  });
}

// Both pickle and copy.deepcopy arrive here, because object's __reduce_ex__ defers to an
// overridden __reduce__. The lambda spells out its return type since its body has no return
// statement to deduce one from.
PyObject* reduce(PyObject*, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    py::raise(PyExc_TypeError,
              "cannot pickle 'FilteredIndex' object: a view lives on its "
              "index's tables; pickle the Index, or the list collect() "
              "returns");
  });
}

// Found by copy.copy before it would try __reduce__. Sharing works because narrowing builds a new
// view and leaves this one as it was. It does not read the view, so it needs neither view_of() nor
// a guard.
PyObject* copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

// Goes through void (*)() so that compilers do not warn about a cast between unlike function
// types. The cast hides the real signature, so the flags in g_methods must match each function.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Docstrings: the text-signature line, then what help() shows. The
// examples run as doctests (tests/test_docstrings.py).
constexpr char kReducedDoc[] =
    "reduced($self, **kwargs)\n--\n\n"
    "Return a narrower view: the objects whose attributes equal kwargs.\n"
    "\n"
    "The conditions are those of Index.reduced(), tested against the\n"
    "current attribute values of the objects of this view.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for year in (1999, 2001, 2020):\n"
    "...     idx.add_object(Indexable(color=\"red\", year=year))\n"
    ">>> recent = idx.reduced_query(PyQueryExpr.gt(\"year\", 2000))\n"
    ">>> newest = recent.reduced(color=\"red\", year=2020)\n"
    ">>> [car.year for car in newest.collect()]\n"
    "[2020]\n";

// CPython recognises the signature only if the text starts with the method's own name and the "--"
// separator follows exactly; otherwise the line shows up as ordinary help text.
constexpr char kReducedQueryDoc[] =
    "reduced_query($self, query)\n--\n\n"
    "Return a narrower view: the objects of this one that satisfy query.\n"
    "\n"
    "query is a PyQueryExpr, tested against current attribute values.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for name in (\"ada\", \"alan\", \"grace\"):\n"
    "...     idx.add_object(Indexable(name=name, active=True))\n"
    ">>> active = idx.reduced(active=True)\n"
    ">>> first_a = PyQueryExpr.starts_with(\"name\", \"a\")\n"
    ">>> view = active.reduced_query(first_a)\n"
    ">>> sorted(p.name for p in view.collect())\n"
    "['ada', 'alan']\n";

// In the example, age > 30 drops tim (25) and leaves 36, 41 and 85. Descending with limit 2 then
// takes 85 and 41, which are grace and alan.
constexpr char kCollectDoc[] =
    "collect($self, /, *, order_by=None, descending=False, limit=None)\n"
    "--\n\n"
    "Return a list of the objects of the view.\n"
    "\n"
    "Without arguments, objects are listed in id order, as by\n"
    "Index.collect(); objects removed from the index since the view was made\n"
    "are left out. order_by names an attribute to sort by: the result is\n"
    "exactly sorted(view.collect(), key=lambda o: getattr(o, order_by),\n"
    "reverse=descending)[:limit], a stable sort (ties keep collect() order,\n"
    "descending too) that raises AttributeError when an object lacks the\n"
    "attribute and TypeError when values cannot be compared. limit alone\n"
    "keeps the first limit objects. A numeric or string attribute is\n"
    "ordered by the index, reading only as far as the limit needs.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for name, age in [(\"ada\", 36), (\"alan\", 41), (\"grace\", 85),\n"
    "...                   (\"tim\", 25)]:\n"
    "...     idx.add_object(Indexable(name=name, age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.gt(\"age\", 30))\n"
    ">>> oldest = view.collect(order_by=\"age\", descending=True, limit=2)\n"
    ">>> [p.name for p in oldest]\n"
    "['grace', 'alan']\n";

constexpr char kCountDoc[] =
    "count($self, /)\n--\n\n"
    "Return the number of objects in the view.\n"
    "\n"
    "Counted on the index's ids, without listing the objects; equal to\n"
    "len(view) and to len(view.collect()).\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for c in (\"red\", \"red\", \"blue\"):\n"
    "...     idx.add_object(Indexable(color=c))\n"
    ">>> red = idx.reduced(color=\"red\")\n"
    ">>> red.count(), len(red)\n"
    "(2, 2)\n";

constexpr char kRebaseDoc[] =
    "rebase($self)\n--\n\n"
    "Return a new Index whose members are the objects of the view.\n"
    "\n"
    "The objects collect() lists are added, as add_object() adds them, to a\n"
    "new index of their own: it answers queries over these objects alone,\n"
    "from their current values (an object changed since the view was made\n"
    "is indexed as it is now, whether or not it still satisfies the view's\n"
    "conditions). Later assignments update both this view's index and the\n"
    "new one; adding to or removing from either leaves the other as it is.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for year in (1999, 2001, 2020):\n"
    "...     idx.add_object(Indexable(year=year))\n"
    ">>> recent = idx.reduced_query(PyQueryExpr.gt(\"year\", 2000)).rebase()\n"
    ">>> len(recent), len(idx)\n"
    "(2, 3)\n"
    ">>> [car.year for car in recent.get_by_attribute(year=2020)]\n"
    "[2020]\n";

// The doctest elides only what follows "object: ", so the start of the message raised in reduce()
// must keep matching this text.
constexpr char kReduceDoc[] =
    "__reduce__($self, /)\n--\n\n"
    "Refuse to pickle the view: raise TypeError.\n"
    "\n"
    "A view lists objects of an index through the index's tables, so it\n"
    "has no meaning of its own apart from them: pickle the Index instead\n"
    "(or the list collect() returns). copy.deepcopy refuses likewise.\n"
    "\n"
    ">>> import pickle\n"
    ">>> idx = Index()\n"
    ">>> idx.add_object(Indexable(color=\"red\"))\n"
    ">>> view = idx.reduced(color=\"red\")\n"
    ">>> pickle.dumps(view)  # doctest: +ELLIPSIS\n"
    "Traceback (most recent call last):\n"
    "    ...\n"
    "TypeError: cannot pickle 'FilteredIndex' object: ...\n"
    ">>> len(pickle.loads(pickle.dumps(idx)))\n"
    "1\n";

constexpr char kCopyDoc[] =
    "__copy__($self, /)\n--\n\n"
    "Return the view itself.\n"
    "\n"
    "A view's ids never change, so copy.copy shares it, as with a tuple.\n"
    "\n"
    ">>> import copy\n"
    ">>> view = Index().reduced()\n"
    ">>> copy.copy(view) is view\n"
    "True\n";

// No signature line, as the type cannot be called. The example shows both rules: `red` still lists
// the car after it turns blue, while narrowing `red` again tests the current value, blue against
// red, and finds nothing.
constexpr char kFilteredIndexDoc[] =
    "A view of the members of an Index that satisfied a query.\n"
    "\n"
    "Made by Index.reduced() and Index.reduced_query(), never directly. A\n"
    "view keeps the objects it was made with, even when their attributes\n"
    "change later, but narrowing it with reduced() or reduced_query() tests\n"
    "current values. A view keeps its index alive. len(), iteration and\n"
    "`in` see the same objects as collect(). A view cannot be pickled.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> car = Indexable(color=\"red\")\n"
    ">>> idx.add_object(car)\n"
    ">>> red = idx.reduced(color=\"red\")\n"
    ">>> car.color = \"blue\"\n"
    ">>> red.collect() == [car]\n"
    "True\n"
    ">>> car in red, len(red)\n"
    "(True, 1)\n"
    ">>> red.reduced(color=\"red\").collect()\n"
    "[]\n";

// The flags choose the calling convention: `reduced` takes a tuple and a dictionary because its
// keywords are arbitrary, while the METH_FASTCALL entries receive an argument array. The type
// keeps pointing at this table, which must therefore be static and end with the null entry.
PyMethodDef g_methods[] = {
    {"reduced",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduced)),
     METH_VARARGS | METH_KEYWORDS, kReducedDoc},
    {"reduced_query",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reduced_query)),
     METH_FASTCALL | METH_KEYWORDS, kReducedQueryDoc},
    {"collect", as_cfunction(collect), METH_FASTCALL | METH_KEYWORDS,
     kCollectDoc},
    {"count", count, METH_NOARGS, kCountDoc},
    {"rebase", rebase, METH_NOARGS, kRebaseDoc},
    {"__reduce__", reduce, METH_NOARGS, kReduceDoc},
    {"__copy__", copy, METH_NOARGS, kCopyDoc},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods g_sequence = {};

PyObject* create_type() {
  // Static storage starts with a count of zero. This one reference stands for the static itself,
  // so balanced use elsewhere never brings the type down to deallocation.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_type), 1);
  g_type.tp_name = "Vantrel.FilteredIndex";
  g_type.tp_basicsize = sizeof(PyFilteredIndex);
  // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type. Py_TPFLAGS_HAVE_GC goes
  // together with tp_traverse, tp_clear and the collector-aware tp_free below.
  g_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_type.tp_doc = kFilteredIndexDoc;
  // Keeps Python code from making an instance whose `view` was never constructed.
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
  // Comes after every slot is set: it derives __len__, __contains__ and __iter__ from them and
  // fills in inherited slots, tp_alloc among them.
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&g_type);
}

}  // namespace

PyObject* filtered_index_type_object() {
  static PyObject* type = create_type();
  return type;
}

// REQUIRES that the type is ready, since tp_alloc is called straight from g_type. If allocation
// fails, `index` has gained no reference and `view` is destroyed as an ordinary parameter.
PyObject* new_filtered_index(FilteredIndex view, PyObject* index) {
  PyObject* self = g_type.tp_alloc(&g_type, 0);
  if (self == nullptr) py::throw_error_already_set();
  // Nothing runs between the allocation and these stores, so the collector
  // never sees the zeroed fields.
  new (&as_py(self)->view) FilteredIndex(std::move(view));
  // Balanced by Py_CLEAR in clear() or by Py_XDECREF in dealloc(), whichever comes first.
  as_py(self)->index = Py_NewRef(index);
  return self;
}

}  // namespace vantrel
