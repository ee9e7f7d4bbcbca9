#include "index/interfaces/index.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/filtered_index.h"
#include "index/core/index.h"
#include "index/interfaces/add_members.h"
#include "index/interfaces/attribute_write.h"
#include "index/interfaces/filtered_index.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/keywords.h"
#include "index/interfaces/listing.h"
#include "index/interfaces/query.h"

namespace vantrel {
namespace {

// Cycles: the index reports to the cycle collector the objects it keeps
// alive (one reference per filed object; IndexAPI::try_for_each_item), and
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
  // The tables may hold the last reference to another index (a value that
  // is an index, or an object that holds one), whose tables may hold the
  // next: the trashcan defers the deep ends of such a chain, which would
  // otherwise be freed by native recursion as deep as the chain is long.
  Py_TRASHCAN_BEGIN(self, index_dealloc)
  as_py(self)->inner.~shared_ptr<IndexAPI>();
  Py_TYPE(self)->tp_free(self);
  Py_TRASHCAN_END
}

int index_traverse(PyObject* self, visitproc visit, void* arg) {
  const std::shared_ptr<IndexAPI>& inner = as_py(self)->inner;
  if (inner == nullptr) return 0;
  // Never waits: while a thread files into the table, its objects count as
  // referenced from outside.
  int result = 0;
  inner->try_for_each_item([&](void* object) {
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
  Conditions conditions = keyword_conditions(extra);
  py::GilRelease nogil;
  return index.reduced(conditions);
}

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyObject* collect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    CollectOptions options =
        parse_collect_options("Index.collect", args, nargs, kwnames);
    // A copy of the members, so that no lock is held while the list is built
    // (building it may run the cycle collector and with it finalisers).
    return collect_with(inner_of(self)->members(), options);
  });
}

Py_ssize_t member_count(PyObject* self) {
  const IndexAPI& index = *inner_of(self);
  py::GilRelease nogil;
  return static_cast<Py_ssize_t>(index.member_count());
}

PyObject* count(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    return py::check_new(PyLong_FromSsize_t(member_count(self)));
  });
}

Py_ssize_t length(PyObject* self) {
  return py::guard_entry<Py_ssize_t>(-1, [&] { return member_count(self); });
}

int contains(PyObject* self, PyObject* obj) {
  return py::guard_entry<int>(-1, [&] {
    if (!is_indexable(obj)) return 0;
    uint32_t id = record_of(obj).id;
    const IndexAPI& index = *inner_of(self);
    py::GilRelease nogil;
    return index.has_member(id, obj) ? 1 : 0;
  });
}

PyObject* iter(PyObject* self) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    // The members when the iteration begins, as collect() lists them.
    py::Ref list = py::Ref::steal(collect_objects(inner_of(self)->members()));
    return py::check_new(PyObject_GetIter(list.get()));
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
    add_member(inner_of(self), obj);
    Py_RETURN_NONE;
  });
}

// Adds every element of `objs` (the argument `param`) as add_members does:
// all or nothing. Every element is checked before any is added, and held
// for the call: the sequence may change while Python code runs in the
// prepare step.
void add_all(PyObject* self, PyObject* objs, const char* param) {
  std::vector<py::Ref> held;
  Py_ssize_t hint = PyObject_LengthHint(objs, 0);
  if (hint < 0) PyErr_Clear();
  if (hint > 0) held.reserve(static_cast<size_t>(hint));
  py::Ref it = py::Ref::steal(PyObject_GetIter(objs));
  if (!it) py::convert_error(param);
  while (py::Ref obj = py::Ref::steal(PyIter_Next(it.get()))) {
    if (!is_indexable(obj.get())) {
      py::cannot_convert(param, obj.get(), "Indexable");
    }
    held.push_back(std::move(obj));
  }
  if (PyErr_Occurred()) py::convert_error(param);
  std::vector<PyObject*> objects;
  objects.reserve(held.size());
  for (const py::Ref& obj : held) objects.push_back(obj.get());
  add_members(inner_of(self), objects);
}

PyObject* add_object_many(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"objs"};
    static const py::Signature kSig{"Index.add_object_many", kParams, 1, 1,
                                    false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    PyObject* objs = argv[0];
    // A string is a sequence, of strings: refused rather than read as one.
    if (PyUnicode_Check(objs) || !PySequence_Check(objs)) {
      py::cannot_convert("objs", objs, "Sequence[Indexable]");
    }
    add_all(self, objs, "objs");
    Py_RETURN_NONE;
  });
}

// Union: other's members are listed first, as collect() lists them (only
// objects other still holds; a tuple keeps them alive for the call), with
// every lock of other released again, then added to this index as
// add_object_many() adds. No thread ever holds locks of two indexes at once
// here, so unions in opposite directions on two threads cannot deadlock, and
// adding files each object exactly as an add would: back-links to this
// index, nested objects and their relations, element ids of this index's
// own.
PyObject* union_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"other"};
    static const py::Signature kSig{"Index.union_with", kParams, 1, 1, false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    PyObject* other = argv[0];
    if (!PyObject_TypeCheck(other, &g_type)) {
      py::cannot_convert("other", other, "Index");
    }
    if (other == self) Py_RETURN_NONE;
    add_members_listed(inner_of(self), inner_of(other)->members());
    Py_RETURN_NONE;
  });
}

// Pickling: an index is its members. The state is the list of them, set
// after the index exists, so pickle's memo answers a member (or any object
// it reaches) that refers back to the index; the members are added again
// on load, and with them everything they reach.
PyObject* reduce(PyObject* self, PyObject*) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    py::Ref members =
        py::Ref::steal(collect_objects(inner_of(self)->members()));
    return py::check_new(Py_BuildValue(
        "(O()O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), members.get()));
  });
}

PyObject* setstate(PyObject* self, PyObject* state) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    add_all(self, state, "state");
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

// Index.reduce; named apart from the pickling `reduce` above.
PyObject* reduce_in_place(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    const py::Signature sig{"Index.reduce", nullptr, 0, 0, true};
    PyObject* extra = nullptr;
    py::parse_tuple_dict(sig, args, kwargs, nullptr, &extra);
    py::Ref extra_ref = py::Ref::steal(extra);
    // Made, with every Python error they can raise, before the index is
    // touched; released after, with the interpreter lock held.
    Conditions conditions = keyword_conditions(extra);
    std::shared_ptr<IndexAPI> index = inner_of(self);
    {
      py::GilRelease nogil;
      // Letting go of objects runs in the write order, as removal does.
      auto order = write_order().lock_for_reading();
      IndexAPI::reduce(index, conditions);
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

// Docstrings: the text-signature line, then what help() shows. The
// examples run as doctests (tests/test_docstrings.py).
constexpr char kCollectDoc[] =
    "collect($self, /, *, order_by=None, descending=False, limit=None)\n"
    "--\n\n"
    "Return a list of every member of the index.\n"
    "\n"
    "Without arguments, each member is listed once, ordered by the ids the\n"
    "module gives objects; ids are reused, so the order is neither that of\n"
    "creation nor that of addition. order_by names an attribute to sort by:\n"
    "the result is exactly sorted(idx.collect(), key=lambda o: getattr(o,\n"
    "order_by), reverse=descending)[:limit], a stable sort (ties keep\n"
    "collect() order, descending too) that raises AttributeError when a\n"
    "member lacks the attribute and TypeError when values cannot be\n"
    "compared. limit alone keeps the first limit members. A numeric or\n"
    "string attribute is ordered by the index, reading only as far as the\n"
    "limit needs.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for n in (3, 1, 2): idx.add_object(Indexable(n=n))\n"
    ">>> sorted(obj.n for obj in idx.collect())\n"
    "[1, 2, 3]\n"
    ">>> [obj.n for obj in idx.collect(order_by=\"n\", limit=2)]\n"
    "[1, 2]\n"
    ">>> [obj.n for obj in idx.collect(order_by=\"n\", descending=True)]\n"
    "[3, 2, 1]\n";

constexpr char kCountDoc[] =
    "count($self, /)\n--\n\n"
    "Return the number of members of the index.\n"
    "\n"
    "Counted on the index's ids, without listing the objects; equal to\n"
    "len(idx).\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for n in range(3): idx.add_object(Indexable(n=n))\n"
    ">>> idx.count(), len(idx)\n"
    "(3, 3)\n";

constexpr char kReduceDoc[] =
    "__reduce__($self, /)\n--\n\n"
    "Return how pickle and copy rebuild the index: from its members.\n"
    "\n"
    "The index pickles as the list of its members; loading makes a new\n"
    "index and adds the loaded members to it, so it answers the same\n"
    "queries. copy.deepcopy makes an index of copies, copy.copy a second\n"
    "index of the same objects.\n"
    "\n"
    ">>> import copy, pickle\n"
    ">>> idx = Index()\n"
    ">>> ada = Indexable(name=\"ada\")\n"
    ">>> idx.add_object(ada)\n"
    ">>> loaded = pickle.loads(pickle.dumps(idx))\n"
    ">>> [p.name for p in loaded.get_by_attribute(name=\"ada\")]\n"
    "['ada']\n"
    ">>> ada in copy.copy(idx), ada in copy.deepcopy(idx)\n"
    "(True, False)\n";

constexpr char kSetstateDoc[] =
    "__setstate__($self, state, /)\n--\n\n"
    "Add the members of a pickled index.\n"
    "\n"
    "state is an iterable of Indexable objects, as __reduce__ gives it;\n"
    "they are added as add_object_many() adds them: all or none.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> idx.__setstate__([Indexable(n=1), Indexable(n=2)])\n"
    ">>> len(idx)\n"
    "2\n";

constexpr char kReducedDoc[] =
    "reduced($self, **kwargs)\n--\n\n"
    "Return a FilteredIndex of the members whose attributes equal kwargs.\n"
    "\n"
    "Each keyword is one condition, attribute == value, and all of them\n"
    "must hold. Equality is that of PyQueryExpr.eq: an attribute holding a\n"
    "list, tuple or set matches when one of its elements is equal. A dotted\n"
    "name, passed through dictionary unpacking, is a path through nested\n"
    "Indexable objects. Without keywords the view holds every member.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> idx.add_object(Indexable(color=\"red\", year=2001))\n"
    ">>> idx.add_object(Indexable(color=\"red\", year=2020))\n"
    ">>> idx.add_object(Indexable(color=\"blue\", year=2020))\n"
    ">>> red = idx.reduced(color=\"red\")\n"
    ">>> [car.year for car in red.reduced(year=2020).collect()]\n"
    "[2020]\n";

constexpr char kGetByAttributeDoc[] =
    "get_by_attribute($self, **kwargs)\n--\n\n"
    "Return a list of the members whose attributes equal kwargs.\n"
    "\n"
    "The same conditions as reduced(), listed at once:\n"
    "idx.get_by_attribute(**kw) equals idx.reduced(**kw).collect().\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> home = Indexable(city=\"London\")\n"
    ">>> ada = Indexable(name=\"ada\", tags=[\"math\"], address=home)\n"
    ">>> idx.add_object(ada)\n"
    ">>> idx.get_by_attribute(name=\"ada\", tags=\"math\") == [ada]\n"
    "True\n"
    ">>> idx.get_by_attribute(**{\"address.city\": \"London\"}) == [ada]\n"
    "True\n";

constexpr char kAddObjectManyDoc[] =
    "add_object_many($self, objs)\n--\n\n"
    "Add every Indexable object of a sequence to the index.\n"
    "\n"
    "The index ends up as add_object() on each object in order would leave\n"
    "it, but the batch is filed table by table, which is much faster for\n"
    "many objects. All or nothing: TypeError for a string, a non-sequence\n"
    "or an element that is not Indexable, and any error raised while the\n"
    "objects' values are read, leave the index as it was.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> idx.add_object_many([Indexable(n=n) for n in range(5)])\n"
    ">>> len(idx.reduced_query(PyQueryExpr.ge(\"n\", 3)))\n"
    "2\n";

constexpr char kAddObjectDoc[] =
    "add_object($self, py_ref)\n--\n\n"
    "Add an Indexable object to the index.\n"
    "\n"
    "Its attributes are filed by value; lists, tuples and sets element by\n"
    "element; nested Indexable objects so that dotted paths reach them.\n"
    "Later assignments to the object, or to an object reached from it,\n"
    "update the index before they return. The index keeps the object alive\n"
    "until it is removed; adding a member again changes nothing. Raises\n"
    "TypeError for an object that is not Indexable.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> ada = Indexable(name=\"ada\", age=36)\n"
    ">>> idx.add_object(ada)\n"
    ">>> ada.age = 37\n"
    ">>> idx.get_by_attribute(age=37) == [ada]\n"
    "True\n";

constexpr char kUnionWithDoc[] =
    "union_with($self, other)\n--\n\n"
    "Add every member of another Index to this one.\n"
    "\n"
    "Afterwards this index answers every query as an index built from the\n"
    "members of both would; an object that is a member of both stays one\n"
    "member. Each object is added as add_object() would add it, with its\n"
    "current values, so later assignments update this index too; other is\n"
    "left unchanged. Union with itself changes nothing. Raises TypeError\n"
    "when other is not an Index.\n"
    "\n"
    ">>> people, more = Index(), Index()\n"
    ">>> people.add_object(Indexable(name=\"ada\"))\n"
    ">>> more.add_object(Indexable(name=\"alan\"))\n"
    ">>> people.union_with(more)\n"
    ">>> sorted(p.name for p in people), len(more)\n"
    "(['ada', 'alan'], 1)\n";

constexpr char kRemoveObjectDoc[] =
    "remove_object($self, py_ref)\n--\n\n"
    "Remove a member from the index.\n"
    "\n"
    "Nested objects that only this member reached go with it, and views\n"
    "made earlier no longer list it. Removing an object that is not a\n"
    "member changes nothing. Raises TypeError for an object that is not\n"
    "Indexable.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> ada, alan = Indexable(name=\"ada\"), Indexable(name=\"alan\")\n"
    ">>> idx.add_object(ada); idx.add_object(alan)\n"
    ">>> view = idx.reduced()\n"
    ">>> idx.remove_object(ada)\n"
    ">>> [obj.name for obj in view.collect()]\n"
    "['alan']\n";

constexpr char kReduceInPlaceDoc[] =
    "reduce($self, **kwargs)\n--\n\n"
    "Keep only the members whose attributes equal kwargs.\n"
    "\n"
    "The conditions are those of reduced(), evaluated once, when the call\n"
    "runs; the other members are removed as remove_object() would remove\n"
    "them, nested objects that only they reached included. Without\n"
    "keywords every member stays; a keyword naming an attribute no member\n"
    "has empties the index. Views made earlier no longer list the removed\n"
    "members. Runs without the interpreter lock.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for color in (\"red\", \"blue\", \"red\"):\n"
    "...     idx.add_object(Indexable(color=color))\n"
    ">>> idx.reduce(color=\"red\")\n"
    ">>> len(idx), sorted(obj.color for obj in idx)\n"
    "(2, ['red', 'red'])\n";

constexpr char kReducedQueryDoc[] =
    "reduced_query($self, query)\n--\n\n"
    "Return a FilteredIndex of the members that satisfy query.\n"
    "\n"
    "query is a PyQueryExpr; the query runs without the interpreter lock,\n"
    "so other threads keep running meanwhile.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41): idx.add_object(Indexable(age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.ge(\"age\", 30))\n"
    ">>> sorted(person.age for person in view.collect())\n"
    "[36, 41]\n";

constexpr char kIndexDoc[] =
    "Index()\n--\n\n"
    "An index over Indexable objects by the values of their attributes.\n"
    "\n"
    "Members are added with add_object() and found again by keyword\n"
    "equalities (get_by_attribute(), reduced()) or by query expressions\n"
    "built with PyQueryExpr (reduced_query()). Narrowing gives a\n"
    "FilteredIndex, a view that can be narrowed further. Assigning an\n"
    "attribute of a member updates the index before the assignment\n"
    "returns. Several threads may add to and query one index at once.\n"
    "len(), iteration and `in` see the members; an index pickles and\n"
    "copies as its members.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for name, age in [(\"ada\", 36), (\"alan\", 41), (\"grace\", 85)]:\n"
    "...     idx.add_object(Indexable(name=name, age=age))\n"
    ">>> [p.name for p in idx.get_by_attribute(age=41)]\n"
    "['alan']\n"
    ">>> view = idx.reduced_query(PyQueryExpr.lt(\"age\", 50))\n"
    ">>> sorted(p.name for p in view.collect())\n"
    "['ada', 'alan']\n"
    ">>> len(idx), sorted(p.age for p in idx)\n"
    "(3, [36, 41, 85])\n";

PyMethodDef g_methods[] = {
    {"collect", as_cfunction(collect), METH_FASTCALL | METH_KEYWORDS,
     kCollectDoc},
    {"count", count, METH_NOARGS, kCountDoc},
    {"__reduce__", reduce, METH_NOARGS, kReduceDoc},
    {"__setstate__", setstate, METH_O, kSetstateDoc},
    {"reduced", as_cfunction(reduced), METH_VARARGS | METH_KEYWORDS,
     kReducedDoc},
    {"get_by_attribute", as_cfunction(get_by_attribute),
     METH_VARARGS | METH_KEYWORDS, kGetByAttributeDoc},
    {"add_object_many", as_cfunction(add_object_many),
     METH_FASTCALL | METH_KEYWORDS, kAddObjectManyDoc},
    {"add_object", as_cfunction(add_object), METH_FASTCALL | METH_KEYWORDS,
     kAddObjectDoc},
    {"union_with", as_cfunction(union_with), METH_FASTCALL | METH_KEYWORDS,
     kUnionWithDoc},
    {"remove_object", as_cfunction(remove_object),
     METH_FASTCALL | METH_KEYWORDS, kRemoveObjectDoc},
    {"reduce", as_cfunction(reduce_in_place), METH_VARARGS | METH_KEYWORDS,
     kReduceInPlaceDoc},
    {"reduced_query", as_cfunction(reduced_query),
     METH_FASTCALL | METH_KEYWORDS, kReducedQueryDoc},
    {nullptr, nullptr, 0, nullptr},
};

PySequenceMethods g_sequence = {};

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
  g_type.tp_doc = kIndexDoc;
  g_type.tp_new = index_new;
  g_type.tp_dealloc = index_dealloc;
  g_type.tp_traverse = index_traverse;
  g_type.tp_clear = index_clear;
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

PyObject* index_type_object() {
  static PyObject* type = create_type();
  return type;
}

PyObject* new_index(std::shared_ptr<IndexAPI> inner) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(index_type_object());
  if (type == nullptr) py::throw_error_already_set();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) py::throw_error_already_set();
  new (&as_py(self)->inner) std::shared_ptr<IndexAPI>(std::move(inner));
  return self;
}

}  // namespace vantrel
