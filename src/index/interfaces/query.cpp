/*
 * Provides the Python type whose instances each wrap one immutable query expression, with its
 * static builder methods and operators. A builder turns its arguments into an AttrPath and
 * PyValues, or collects the shared expressions of its operands, has QueryExpr make the node and
 * passes that to wrap, which checks the limits and allocates the object. The operators call the
 * same builders. Native subtrees are shared through shared_ptr, while the operands' Python objects
 * are held beside them for the garbage collector. query_expr_type_object must have run before
 * anything is built, because wrap allocates through the type it fills in. Native code reads an
 * expression back with query_expr_of.
 */
#include "index/interfaces/query.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/interfaces/value.h"

namespace vantrel {
namespace {

using SharedExpr = std::shared_ptr<const QueryExpr>;

// Cycles (an object whose attribute holds a query that holds the object):
// the native expression shares its operands' subtrees, so it cannot tell
// which Python object owns what. Each object therefore reports only what
// it alone owns: a leaf, the Python objects of its values (made for it, so
// no other query reports them; value.h); a combination, its operand objects,
// which it holds in `operands` (and_(e, e) holds e twice and reports it
// twice). While a combination is reachable its operands are, and through
// them every value of its tree. No tp_clear: like a tuple, a query never
// changes, and every cycle through one passes through a value's object,
// whose own clearing breaks it.
struct PyQueryExprObject {
  // The allocator hands out zeroed raw memory and tp_free runs no C++ destructor, so wrap
  // constructs this member with placement new and dealloc destroys it by hand.
  PyObject_HEAD SharedExpr expr;
  PyObject* operands;  // a tuple for And, Or and Not; null for a leaf
};

// Starts zeroed and is filled by create_type. Its address is the identity that is_query_expr
// compares with.
PyTypeObject g_type;

// An unchecked cast: the caller must already know that the object is a query, from is_query_expr
// or because the interpreter called a slot of this type.
PyQueryExprObject* as_py(PyObject* self) {
  return reinterpret_cast<PyQueryExprObject*>(self);
}

// True when the collector may ever find `self` in a cycle: some value's
// object is of a collected type, or some operand is tracked. Neither ever
// changes for a query, so one that cannot is untracked for good, as the
// interpreter does with tuples of atoms.
bool may_join_cycle(PyObject* self) {
  const PyQueryExprObject* q = as_py(self);
  if (q->operands != nullptr) {
    // An operand's tracked state was settled when it was wrapped, so the answer passes upwards
    // without walking the tree: if a and b are untracked, and_(a, b) is untracked too. and_() has
    // no operands, skips the loop and is untracked.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(q->operands); ++i) {
      if (PyObject_GC_IsTracked(PyTuple_GET_ITEM(q->operands, i))) return true;
    }
    return false;
  }
  // For a leaf the test is on the object's type and not on whether it is tracked at the moment,
  // since a container may become tracked later, when this decision is no longer revisited.
  for (const PyValue& v : q->expr->values) {
    if (PyObject_IS_GC(py_object(v))) return true;
  }
  return false;
}

// `operands` (a new reference, or null for a leaf) is taken over.
PyObject* wrap(QueryExpr expr, PyObject* operands = nullptr) {
  // Ownership is taken before the checks, so that a throw from any line below drops the tuple
  // instead of leaking it.
  py::Ref operands_ref = py::Ref::steal(operands);
  // A depth of exactly kMaxDepth passes. The bound also limits how deep dealloc can nest when the
  // last reference to a chain of combinations goes away.
  if (expr.depth > QueryExpr::kMaxDepth) {
    py::raise(PyExc_RecursionError,
              "query expression nested more than %u levels deep",
              static_cast<unsigned>(QueryExpr::kMaxDepth));
  }
  // Depth alone does not bound the work, because operands may be shared. Repeating q = and_(q, q)
  // adds one object a round but at least doubles the terms, so 30 rounds count over a billion of
  // them.
  if (expr.terms > QueryExpr::kMaxTerms) {
    py::raise(PyExc_ValueError,
              "query expression of more than %llu terms (counting each "
              "use of a shared operand)",
              static_cast<unsigned long long>(QueryExpr::kMaxTerms));
  }
  // Made before the Python object exists: this allocation may throw, and a throw after tp_alloc
  // would leave an object whose fields were never set.
  auto shared = std::make_shared<const QueryExpr>(std::move(expr));
  // tp_alloc is inherited from object when PyType_Ready runs. It zeroes the memory and, as the
  // type has Py_TPFLAGS_HAVE_GC, starts tracking the object at once.
  PyObject* self = g_type.tp_alloc(&g_type, 0);
  if (self == nullptr) py::throw_error_already_set();
  // Nothing runs between the allocation and these stores, so the collector
  // never sees the zeroed fields.
  new (&as_py(self)->expr) SharedExpr(std::move(shared));
  // Hands the tuple reference to the object, and dealloc gives it back. For a leaf this stores
  // null, which the rest of the code reads as the mark of a leaf.
  as_py(self)->operands = operands_ref.release();
  if (!may_join_cycle(self)) PyObject_GC_UnTrack(self);
  return self;
}

// Returns a reference to the field inside the object and touches no count, so whoever needs the
// expression beyond the object's life must copy the shared_ptr.
const SharedExpr& shared_expr_of(PyObject* obj) { return as_py(obj)->expr; }

// Untracking comes first, so that a collection started by the releases below cannot traverse a
// half-destroyed object. The call does nothing for a query that wrap has already untracked.
void dealloc(PyObject* self) {
  py::EntryScope entry;
  PyObject_GC_UnTrack(self);
  // Drops one share only: the native tree lives on while a combination built from this query still
  // holds it.
  as_py(self)->expr.~SharedExpr();
  Py_XDECREF(as_py(self)->operands);
  Py_TYPE(self)->tp_free(self);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
  const PyQueryExprObject* q = as_py(self);
  // Py_VISIT skips null, so a leaf passes through, and it returns from this function when the
  // visitor gives a nonzero result.
  Py_VISIT(q->operands);
  // A combination stops at its tuple. If it also reported the values below, the collector would
  // count more references to them than are really held and could take a live object for garbage.
  if (q->operands == nullptr && q->expr != nullptr) {
    for (const PyValue& v : q->expr->values) {
      // The collector's protocol wants a nonzero visitor result passed back at once, without
      // visiting further.
      if (int result = traverse_value(v, visit, arg)) return result;
    }
  }
  return 0;
}

// The arguments as a tuple (new reference).
PyObject* operand_tuple(PyObject* const* args, Py_ssize_t n) {
  PyObject* tuple = py::check_new(PyTuple_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyTuple_SET_ITEM steals a reference while args are only borrowed, so each slot needs a new
    // one. The same query given twice gets two.
    PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
  }
  return tuple;
}

// The length is passed explicitly, so a NUL character in the printed text does not cut it short.
// The bytes are decoded as UTF-8, and a failure there returns null with the Python error set.
PyObject* repr(PyObject* self) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    std::string text = "<QueryExpr: ";
    text += query_expr_of(self).printed();
    text += ">";
    return PyUnicode_FromStringAndSize(text.data(),
                                       static_cast<Py_ssize_t>(text.size()));
  });
}

// Takes str and its subclasses. The length goes along with the pointer, so a NUL inside the name
// stays part of the path.
AttrPath extract_path(PyObject* attr) {
  if (!PyUnicode_Check(attr)) py::cannot_convert("attr", attr, "PyString");
  Py_ssize_t len = 0;
  // The UTF-8 buffer belongs to the str object and is not freed here. The call fails for text that
  // UTF-8 cannot encode, such as a lone surrogate.
  const char* text = PyUnicode_AsUTF8AndSize(attr, &len);
  if (text == nullptr) py::convert_error("attr");
  return AttrPath(text, static_cast<size_t>(len));
}

// The result refers into obj and is good only while obj lives. The type check must come before
// shared_expr_of, whose cast would otherwise read a foreign object's memory as a query.
const SharedExpr& extract_expr(PyObject* obj, const char* param) {
  if (!is_query_expr(obj)) py::cannot_convert(param, obj, "PyQueryExpr");
  return shared_expr_of(obj);
}

// Builds every leaf that takes a single value; the kind is a template argument because a method
// table entry carries a bare function pointer and no extra data.
template <QueryExpr::Kind kKind>
PyObject* one_value(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
  // Indexed by the numeric value of QueryExpr::Kind, so order and gaps must follow that enum:
  // "PyQueryExpr.gt" sits in slot 6 and serves the kind numbered 6. Empty slots stand for kinds
  // this template is not instantiated with. A change to the enum has to be repeated here.
  static constexpr const char* kNames[] = {
      "PyQueryExpr.eq",
      "PyQueryExpr.ne",
      "",
      "",
      "",
      "",
      "PyQueryExpr.gt",
      "PyQueryExpr.ge",
      "PyQueryExpr.lt",
      "PyQueryExpr.le",
      "",
      "PyQueryExpr.starts_with",
      "PyQueryExpr.ends_with",
      "PyQueryExpr.contains",
  };
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"attr", "value"};
    // Each instantiation has its own kSig, built on its first call, so eq and gt do not share a
    // name.
    static const py::Signature kSig{kNames[static_cast<int>(kKind)], kParams, 2,
                                    2, false};
    PyObject* argv[2];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    // The path is extracted before the value is converted, so when both arguments are bad the
    // error is about attr.
    AttrPath path = extract_path(argv[0]);
    PyValue value = new_value(argv[1]);
    return wrap(QueryExpr::leaf(kKind, std::move(path), std::move(value)));
  });
}

// The order of the bounds is not checked here: bt("age", 50, 30) goes on to QueryExpr::bt like any
// other range, and is documented to match nothing.
PyObject* bt(PyObject*, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"attr", "lower", "upper"};
    static const py::Signature kSig{"PyQueryExpr.bt", kParams, 3, 3, false};
    PyObject* argv[3];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    AttrPath path = extract_path(argv[0]);
    PyValue lower = new_value(argv[1]);
    PyValue upper = new_value(argv[2]);
    return wrap(
        QueryExpr::bt(std::move(path), std::move(lower), std::move(upper)));
  });
}

PyObject* in(PyObject*, PyObject* const* args, Py_ssize_t nargs,
             PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"attr", "values"};
    static const py::Signature kSig{"PyQueryExpr.in_", kParams, 2, 2, false};
    PyObject* argv[2];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    AttrPath path = extract_path(argv[0]);
    PyObject* seq = argv[1];
    // A str passes PySequence_Check, so without this test in_("color", "red") would look for the
    // values "r", "e" and "d".
    if (PyUnicode_Check(seq)) {
      PyErr_SetString(PyExc_TypeError,
                      "a str is not taken as a sequence of values");
      // convert_error works on an exception that is already pending, which is why the TypeError is
      // set first; the other calls follow a failed Python API call that has set one.
      py::convert_error("values");
    }
    // Sets, dicts and generators are refused here although they can be iterated, because none of
    // them supports the sequence protocol.
    if (!PySequence_Check(seq)) py::cannot_convert("values", seq, "Sequence");
    Py_ssize_t hint = PySequence_Size(seq);
    if (hint < 0) {
      // A class with __getitem__ but no __len__ gets here and is still accepted. The error must be
      // cleared, or the PyErr_Occurred test in the loop would take the normal end of the iteration
      // for a failure.
      PyErr_Clear();
      hint = 0;
    }
    // The reported length is only a hint: a container may report any
    // length, and the values are counted as they come.
    constexpr Py_ssize_t kMostReserved = 1024;
    std::vector<PyValue> values;
    // A reported length of 5 reserves 5 slots and one of a billion reserves 1024; beyond that
    // push_back grows the vector as values really arrive.
    values.reserve(static_cast<size_t>(std::min(hint, kMostReserved)));
    py::Ref it = py::Ref::steal(PyObject_GetIter(seq));
    if (!it) py::convert_error("values");
    while (true) {
      py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
      if (!item) {
        // PyIter_Next returns null both at the end and on failure, and only the error indicator
        // tells them apart. Without this test an exception in the iterator would silently shorten
        // the list.
        if (PyErr_Occurred()) py::convert_error("values");
        break;
      }
      // The item reference is held until the end of the turn, so the element stays alive during
      // its conversion even if the iterator kept no reference to it.
      values.push_back(new_value(item.get()));
    }
    return wrap(QueryExpr::in(std::move(path), std::move(values)));
  });
}

// Takes any number of operands, none included, so it reads the argument array itself instead of
// using a fixed py::Signature.
template <QueryExpr::Kind kKind>
PyObject* combine(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    const char* name =
        kKind == QueryExpr::Kind::kAnd ? "PyQueryExpr.and_" : "PyQueryExpr.or_";
    // kwnames may be null or an empty tuple when no keywords are given, and both must pass.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
      py::raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                name, PyTuple_GET_ITEM(kwnames, 0));
    }
    Py_ssize_t n = PyVectorcall_NARGS(nargs);
    std::vector<SharedExpr> children;
    children.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Copies the shared_ptr and not the tree, so the new node and the operand share one subtree.
      // If a later argument is not a query, the vector releases the copies made so far.
      children.push_back(extract_expr(args[i], "exprs"));
    }
    QueryExpr expr = QueryExpr::combine(kKind, std::move(children));
    // With no operands the tuple is empty but not null, so and_() and or_() still count as
    // combinations in traverse and may_join_cycle.
    return wrap(std::move(expr), operand_tuple(args, n));
  });
}

PyObject* not_(PyObject*, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    static const char* const kParams[] = {"exprs"};
    static const py::Signature kSig{"PyQueryExpr.not_", kParams, 1, 1, false};
    PyObject* argv[1];
    py::parse_fastcall(kSig, args, nargs, kwnames, argv);
    QueryExpr expr = QueryExpr::not_(extract_expr(argv[0], "exprs"));
    // The operand is stored as a tuple of one, so that traverse, may_join_cycle and dealloc treat
    // not_ like the other combinations.
    return wrap(std::move(expr), operand_tuple(argv, 1));
  });
}

// The operators build what the builders build: a & b is and_(a, b),
// a | b is or_(a, b), ~a is not_(a).
template <QueryExpr::Kind kKind>
PyObject* binary_operator(PyObject* a, PyObject* b) {
  // Python calls this slot when either side is a query, so in 1 & q the first argument is the int;
  // both sides need the check. NotImplemented lets Python try the other operand's method and raise
  // TypeError if there is none.
  if (!is_query_expr(a) || !is_query_expr(b)) Py_RETURN_NOTIMPLEMENTED;
  PyObject* args[2] = {a, b};
  // The null self is ignored by combine and the null kwnames means no keywords. Each use makes one
  // object: a & b & c gives an outer query holding (a & b, c).
  return combine<kKind>(nullptr, args, 2, nullptr);
}

// No NotImplemented case is needed, as Python calls a unary slot only on an instance of the type.
PyObject* invert_operator(PyObject* a) {
  PyObject* args[1] = {a};
  return not_(nullptr, args, 1, nullptr);
}

// Has static storage because g_type keeps a pointer to it. Operators whose slots stay null are not
// supported by queries.
PyNumberMethods g_number = {};

// Docstrings: the text-signature line, then what help() shows. The
// examples run as doctests (tests/test_docstrings.py).
constexpr char kEqDoc[] =
    "eq(attr, value)\n--\n\n"
    "Match objects whose attribute attr equals value.\n"
    "\n"
    "Numbers compare by value across int and float (1 finds 1 and 1.0) but\n"
    "never equal a bool; NaN equals nothing. An attribute holding a list,\n"
    "tuple or set matches when one of its elements is equal. Values other\n"
    "than numbers, strings, bools and Indexable objects match by identity.\n"
    "A dotted attr is a path through nested Indexable objects.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for n in (1, 1.0, True, [1, 2], 2): idx.add_object(Indexable(n=n))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.eq(\"n\", 1))\n"
    ">>> sorted(repr(obj.n) for obj in view.collect())\n"
    "['1', '1.0', '[1, 2]']\n";

// In the example the count is 2 because the blue object and the one with no color both match, and
// only the red one is left out.
constexpr char kNeDoc[] =
    "ne(attr, value)\n--\n\n"
    "Match objects whose attribute attr does not equal value.\n"
    "\n"
    "The exact complement of eq(attr, value): objects without the attribute,\n"
    "or holding NaN, match too.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for c in (\"red\", \"blue\"): idx.add_object(Indexable(color=c))\n"
    ">>> idx.add_object(Indexable(size=3))\n"
    ">>> len(idx.reduced_query(PyQueryExpr.ne(\"color\", \"red\")).collect())\n"
    "2\n";

constexpr char kGtDoc[] =
    "gt(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a number greater than value.\n"
    "\n"
    "Ordered comparisons take int and float values (a bool is not a number\n"
    "here) and do not look inside lists, tuples or sets; a value that is\n"
    "not a number, or NaN, matches nothing.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41.5): idx.add_object(Indexable(age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.gt(\"age\", 36))\n"
    ">>> sorted(p.age for p in view.collect())\n"
    "[41.5]\n";

constexpr char kGeDoc[] =
    "ge(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a number at least value.\n"
    "\n"
    "Numbers only, as for gt().\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41): idx.add_object(Indexable(age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.ge(\"age\", 36))\n"
    ">>> sorted(p.age for p in view.collect())\n"
    "[36, 41]\n";

constexpr char kLtDoc[] =
    "lt(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a number less than value.\n"
    "\n"
    "Numbers only, as for gt().\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41): idx.add_object(Indexable(age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.lt(\"age\", 36))\n"
    ">>> sorted(p.age for p in view.collect())\n"
    "[25]\n";

constexpr char kLeDoc[] =
    "le(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a number at most value.\n"
    "\n"
    "Numbers only, as for gt().\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41): idx.add_object(Indexable(age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.le(\"age\", 36))\n"
    ">>> sorted(p.age for p in view.collect())\n"
    "[25, 36]\n";

constexpr char kBtDoc[] =
    "bt(attr, lower, upper)\n--\n\n"
    "Match objects whose attribute attr is a number in [lower, upper].\n"
    "\n"
    "Both bounds are inclusive; numbers only, as for gt(). A range whose\n"
    "lower bound exceeds its upper bound matches nothing.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 30, 36, 50, 51): idx.add_object(Indexable(age=age))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.bt(\"age\", 30, 50))\n"
    ">>> sorted(p.age for p in view.collect())\n"
    "[30, 36, 50]\n";

constexpr char kInDoc[] =
    "in_(attr, values)\n--\n\n"
    "Match objects whose attribute attr equals one of values.\n"
    "\n"
    "values is a sequence (a str is refused: it would be a sequence of\n"
    "characters); each element compares as in eq(). An empty sequence\n"
    "matches nothing.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for c in (\"red\", \"green\", \"blue\"):\n"
    "...     idx.add_object(Indexable(color=c))\n"
    ">>> red_or_blue = PyQueryExpr.in_(\"color\", [\"red\", \"blue\"])\n"
    ">>> view = idx.reduced_query(red_or_blue)\n"
    ">>> sorted(car.color for car in view.collect())\n"
    "['blue', 'red']\n";

constexpr char kAndDoc[] =
    "and_(*exprs)\n--\n\n"
    "Match objects that satisfy every expression of exprs.\n"
    "\n"
    "With no expressions, and_() matches every object.\n"
    "\n"
    ">>> Q = PyQueryExpr\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41): idx.add_object(Indexable(age=age))\n"
    ">>> thirties = Q.and_(Q.gt(\"age\", 30), Q.lt(\"age\", 40))\n"
    ">>> view = idx.reduced_query(thirties)\n"
    ">>> [p.age for p in view.collect()]\n"
    "[36]\n";

constexpr char kOrDoc[] =
    "or_(*exprs)\n--\n\n"
    "Match objects that satisfy at least one expression of exprs.\n"
    "\n"
    "With no expressions, or_() matches nothing.\n"
    "\n"
    ">>> Q = PyQueryExpr\n"
    ">>> idx = Index()\n"
    ">>> for age in (25, 36, 41): idx.add_object(Indexable(age=age))\n"
    ">>> outside = Q.or_(Q.lt(\"age\", 30), Q.gt(\"age\", 40))\n"
    ">>> view = idx.reduced_query(outside)\n"
    ">>> sorted(p.age for p in view.collect())\n"
    "[25, 41]\n";

constexpr char kNotDoc[] =
    "not_(exprs)\n--\n\n"
    "Match objects that do not satisfy the expression exprs.\n"
    "\n"
    "The complement within the index or view the query narrows; objects\n"
    "that lack the attribute are part of it.\n"
    "\n"
    ">>> Q = PyQueryExpr\n"
    ">>> idx = Index()\n"
    ">>> for name in (\"ada\", \"alan\", \"grace\"):\n"
    "...     idx.add_object(Indexable(name=name))\n"
    ">>> view = idx.reduced_query(Q.not_(Q.eq(\"name\", \"ada\")))\n"
    ">>> sorted(p.name for p in view.collect())\n"
    "['alan', 'grace']\n";

constexpr char kStartsWithDoc[] =
    "starts_with(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a string starting with value.\n"
    "\n"
    "String queries look inside lists, tuples and sets as eq() does; a value\n"
    "that is not a str matches nothing, and neither does an empty string\n"
    "attribute.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for name in (\"ada\", \"alan\", \"grace\"):\n"
    "...     idx.add_object(Indexable(name=name))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.starts_with(\"name\", \"a\"))\n"
    ">>> sorted(p.name for p in view.collect())\n"
    "['ada', 'alan']\n";

constexpr char kEndsWithDoc[] =
    "ends_with(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a string ending with value.\n"
    "\n"
    "Strings only, as for starts_with().\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for name in (\"ada\", \"alan\", \"grace\"):\n"
    "...     idx.add_object(Indexable(name=name))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.ends_with(\"name\", \"ce\"))\n"
    ">>> [p.name for p in view.collect()]\n"
    "['grace']\n";

constexpr char kContainsDoc[] =
    "contains(attr, value)\n--\n\n"
    "Match objects whose attribute attr is a string containing value.\n"
    "\n"
    "Strings only, as for starts_with().\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> for name in (\"ada\", \"alan\", \"grace\"):\n"
    "...     idx.add_object(Indexable(name=name))\n"
    ">>> view = idx.reduced_query(PyQueryExpr.contains(\"name\", \"la\"))\n"
    ">>> [p.name for p in view.collect()]\n"
    "['alan']\n";

// Has no text-signature line, unlike the method docstrings, since create_type installs
// py::no_constructor and there is no constructor call to describe.
constexpr char kQueryExprDoc[] =
    "A query over attribute values, built by this class's static methods.\n"
    "\n"
    "Leaves compare one attribute with a value: eq, ne, gt, ge, lt, le, bt,\n"
    "in_, starts_with, ends_with and contains; and_, or_ and not_ combine\n"
    "expressions, as do the operators a & b, a | b and ~a. An attribute\n"
    "name with dots is a path through nested Indexable objects.\n"
    "Expressions never change once built; the same one may be used by many\n"
    "queries and threads. Index.reduced_query() and\n"
    "FilteredIndex.reduced_query() evaluate them.\n"
    "\n"
    ">>> Q = PyQueryExpr\n"
    ">>> idx = Index()\n"
    ">>> home = Indexable(city=\"London\")\n"
    ">>> idx.add_object(Indexable(name=\"ada\", age=36, address=home))\n"
    ">>> idx.add_object(Indexable(name=\"alan\", age=41, address=home))\n"
    ">>> in_london = Q.eq(\"address.city\", \"London\")\n"
    ">>> query = Q.and_(in_london, Q.not_(Q.eq(\"name\", \"ada\")))\n"
    ">>> [p.name for p in idx.reduced_query(query).collect()]\n"
    "['alan']\n"
    ">>> query = in_london & ~Q.eq(\"name\", \"ada\")\n"
    ">>> [p.name for p in idx.reduced_query(query).collect()]\n"
    "['alan']\n";

// The flags make Python call fn with self, args, nargs and kwnames, and METH_STATIC passes a null
// self. The cast through void (*)() hides the real type from the compiler, so a function with
// another parameter list would build and then misbehave at run time.
#define VANTREL_STATIC(name, fn, doc)                                     \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), \
   METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}

using K = QueryExpr::Kind;
// The type's method objects point into this table, so it must live as long as the type. Names such
// as in_ and not_ end in an underscore because the bare words are Python keywords. The null entry
// ends the table.
PyMethodDef g_methods[] = {
    VANTREL_STATIC("eq", one_value<K::kEq>, kEqDoc),
    VANTREL_STATIC("ne", one_value<K::kNe>, kNeDoc),
    VANTREL_STATIC("gt", one_value<K::kGt>, kGtDoc),
    VANTREL_STATIC("ge", one_value<K::kGe>, kGeDoc),
    VANTREL_STATIC("le", one_value<K::kLe>, kLeDoc),
    VANTREL_STATIC("bt", bt, kBtDoc),
    VANTREL_STATIC("lt", one_value<K::kLt>, kLtDoc),
    VANTREL_STATIC("in_", in, kInDoc),
    VANTREL_STATIC("and_", combine<K::kAnd>, kAndDoc),
    VANTREL_STATIC("or_", combine<K::kOr>, kOrDoc),
    VANTREL_STATIC("not_", not_, kNotDoc),
    VANTREL_STATIC("starts_with", one_value<K::kStartsWi>, kStartsWithDoc),
    VANTREL_STATIC("ends_with", one_value<K::kEndsWi>, kEndsWithDoc),
    VANTREL_STATIC("contains", one_value<K::kContains>, kContainsDoc),
    {nullptr, nullptr, 0, nullptr},
};
#undef VANTREL_STATIC

// Fills the slots first and calls PyType_Ready last, because that call reads them to build the
// type's dictionary and inherits the missing ones, tp_alloc among them.
PyObject* create_type() {
  // The static object starts zeroed, without the usual head initializer, so its first reference
  // has to be set by hand.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_type), 1);
  g_type.tp_name = "Vantrel.PyQueryExpr";
  g_type.tp_basicsize = sizeof(PyQueryExprObject);
  // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, which is what lets
  // is_query_expr compare types exactly.
  g_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  g_type.tp_doc = kQueryExprDoc;
  g_type.tp_new = py::no_constructor;
  g_type.tp_dealloc = dealloc;
  g_type.tp_traverse = traverse;
  // Must match the allocation: a collected object has a header in front of it, which a plain
  // object free would not account for.
  g_type.tp_free = PyObject_GC_Del;
  g_type.tp_repr = repr;
  g_type.tp_methods = g_methods;
  g_number.nb_and = binary_operator<QueryExpr::Kind::kAnd>;
  g_number.nb_or = binary_operator<QueryExpr::Kind::kOr>;
  g_number.nb_invert = invert_operator;
  g_type.tp_as_number = &g_number;
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&g_type);
}

}  // namespace

// The local static runs create_type on the first call only. Until then g_type has no tp_alloc, so
// wrap cannot work.
PyObject* query_expr_type_object() {
  static PyObject* type = create_type();
  return type;
}

bool is_query_expr(PyObject* obj) { return Py_TYPE(obj) == &g_type; }

// The dereference relies on wrap, which stores a non-null expression before it returns the object.
const QueryExpr& query_expr_of(PyObject* obj) { return *shared_expr_of(obj); }

}  // namespace vantrel
