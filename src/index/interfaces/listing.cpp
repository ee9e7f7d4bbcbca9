#include "index/interfaces/listing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/structures/string_interner.h"
#include "index/interfaces/indexable.h"

namespace vantrel {
namespace {

// Entries of the ordered run the native ordering may visit per id of the
// view before it gives way to sorting in Python: about what reading and
// sorting one value costs there.
constexpr size_t kRunStepsPerId = 32;
constexpr size_t kRunStepsAtLeast = 4096;

// A new list of `n` empty items, out of the collector's sight until
// finished. Other threads may run Python while it is filled: its owner waits
// for a native lock with the interpreter lock let go of, lists in rounds, or
// reads attributes that run Python code; gc.get_objects() must not hand any
// of them a list with empty items.
class ListInTheMaking {
 public:
  explicit ListInTheMaking(size_t n)
      : list_(py::Ref::steal(
            py::check_new(PyList_New(static_cast<Py_ssize_t>(n))))) {
    PyObject_GC_UnTrack(list_.get());
  }
  ListInTheMaking(const ListInTheMaking&) = delete;
  ListInTheMaking& operator=(const ListInTheMaking&) = delete;

  PyObject** items() { return PySequence_Fast_ITEMS(list_.get()); }

  // The list of the first `filled` items, in the collector's sight.
  PyObject* finish(size_t filled) {
    if (filled < static_cast<size_t>(PyList_GET_SIZE(list_.get()))) {
      py::check_status(PyList_SetSlice(list_.get(),
                                       static_cast<Py_ssize_t>(filled),
                                       PY_SSIZE_T_MAX, nullptr));
    }
    PyObject_GC_Track(list_.get());
    return list_.release();
  }

 private:
  py::Ref list_;
};

// A new list of the objects in the slots of `ids`, in that order; ids whose
// objects the index has let go of meanwhile are left out.
PyObject* objects_of_ids(const FilteredIndex& view,
                         const std::vector<uint32_t>& ids) {
  ListInTheMaking list(ids.size());
  PyObject** slots = list.items();
  size_t listed = 0;
  {
    // Nothing here allocates Python objects, so no finaliser runs while the
    // table is locked.
    auto table = view.tables->items.read();
    for (uint32_t id : ids) {
      const StoredItem* item = table->find(id);
      if (item != nullptr && view.lists(*item)) {
        slots[listed++] = Py_NewRef(static_cast<PyObject*>(item->object()));
      }
    }
  }
  return list.finish(listed);
}

// Re-raises the pending error as `type` with `message`, followed by the
// original message when `with_text`; the original becomes __cause__.
[[noreturn]] void raise_from_pending(PyObject* type, const std::string& message,
                                     bool with_text) {
  PyObject* cause_type = nullptr;
  PyObject* cause = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&cause_type, &cause, &trace);
  PyErr_NormalizeException(&cause_type, &cause, &trace);
  if (cause != nullptr && trace != nullptr) {
    PyException_SetTraceback(cause, trace);
  }
  Py_XDECREF(cause_type);
  Py_XDECREF(trace);
  py::Ref cause_ref = py::Ref::steal(cause);
  py::Ref text;
  if (cause != nullptr && with_text) {
    text = py::Ref::steal(PyObject_Str(cause));
    if (!text) PyErr_Clear();
  }
  if (text && PyUnicode_GetLength(text.get()) > 0) {
    PyErr_Format(type, "%s: %U", message.c_str(), text.get());
  } else {
    PyErr_SetString(type, message.c_str());
  }
  PyObject* raised_type = nullptr;
  PyObject* raised = nullptr;
  PyObject* raised_trace = nullptr;
  PyErr_Fetch(&raised_type, &raised, &raised_trace);
  PyErr_NormalizeException(&raised_type, &raised, &raised_trace);
  if (raised != nullptr && cause != nullptr) {
    // Both steal: the context is the same exception, as `raise ... from`
    // inside an `except` block leaves it.
    PyException_SetContext(raised, Py_NewRef(cause));
    PyException_SetCause(raised, cause_ref.release());
  }
  PyErr_Restore(raised_type, raised, raised_trace);
  py::throw_error_already_set();
}

std::string repr_of(PyObject* obj) {
  py::Ref r = py::Ref::steal(PyObject_Repr(obj));
  const char* s = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "...";
  }
  return s;
}

std::string describe_call(PyObject* order_by) {
  return "collect(order_by=" + repr_of(order_by) + ")";
}

// The ordered listing in Python: the values in collect() order, ordered by
// builtins.sorted (see the header comment).
PyObject* collect_sorted_in_python(const FilteredIndex& view,
                                   const CollectOptions& options) {
  py::Ref objects = py::Ref::steal(collect_objects_fixed(view));
  Py_ssize_t n = PyTuple_GET_SIZE(objects.get());
  ListInTheMaking keys_made(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key =
        PyObject_GetAttr(PyTuple_GET_ITEM(objects.get(), i), options.order_by);
    if (key == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        std::string message;
        {
          py::ErrorScope pending;  // kept for raise_from_pending
          message = describe_call(options.order_by) +
                    ": an object of the view has no attribute " +
                    repr_of(options.order_by);
        }
        raise_from_pending(PyExc_AttributeError, message, false);
      }
      py::throw_error_already_set();
    }
    keys_made.items()[i] = key;
  }
  py::Ref keys = py::Ref::steal(keys_made.finish(static_cast<size_t>(n)));
  // sorted() over the positions, keyed by the values: the very comparisons
  // sorted() makes on the objects keyed by getattr.
  py::Ref builtins =
      py::Ref::steal(py::check_new(PyImport_ImportModule("builtins")));
  py::Ref sorted = py::Ref::steal(
      py::check_new(PyObject_GetAttrString(builtins.get(), "sorted")));
  py::Ref positions = py::Ref::steal(py::check_new(PyObject_CallFunction(
      reinterpret_cast<PyObject*>(&PyRange_Type), "n", n)));
  py::Ref key_fn = py::Ref::steal(
      py::check_new(PyObject_GetAttrString(keys.get(), "__getitem__")));
  py::Ref call_args =
      py::Ref::steal(py::check_new(PyTuple_Pack(1, positions.get())));
  py::Ref call_kwargs = py::Ref::steal(py::check_new(PyDict_New()));
  py::check_status(
      PyDict_SetItemString(call_kwargs.get(), "key", key_fn.get()));
  py::check_status(PyDict_SetItemString(
      call_kwargs.get(), "reverse", options.descending ? Py_True : Py_False));
  py::Ref order = py::Ref::steal(
      PyObject_Call(sorted.get(), call_args.get(), call_kwargs.get()));
  if (!order) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      std::string message;
      {
        py::ErrorScope pending;  // kept for raise_from_pending
        message =
            describe_call(options.order_by) + ": the values cannot be ordered";
      }
      raise_from_pending(PyExc_TypeError, message, true);
    }
    py::throw_error_already_set();
  }
  Py_ssize_t take = n;
  if (options.limit < static_cast<size_t>(n)) {
    take = static_cast<Py_ssize_t>(options.limit);
  }
  py::Ref result = py::Ref::steal(py::check_new(PyList_New(take)));
  for (Py_ssize_t i = 0; i < take; ++i) {
    Py_ssize_t at = PyLong_AsSsize_t(PyList_GET_ITEM(order.get(), i));
    if (at == -1 && PyErr_Occurred()) py::throw_error_already_set();
    PyList_SET_ITEM(result.get(), i,
                    Py_NewRef(PyTuple_GET_ITEM(objects.get(), at)));
  }
  return result.release();
}

// The attribute id of `name` if some object ever stored it; never interns.
std::optional<uint32_t> known_attribute(PyObject* name) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &len);
  if (text == nullptr) {
    PyErr_Clear();  // no UTF-8 form: never stored
    return std::nullopt;
  }
  return INTERNER().lookup(std::string_view(text, static_cast<size_t>(len)));
}

// Listing reads the ids in blocks: the slots of a block are asked for
// first, then the objects they name. Under cold caches a slot and an object
// are a miss each; asked for together, the misses of a block overlap
// instead of following one another.
constexpr uint32_t kBlock = 32;
// Results of at least this many objects are listed in rounds of this many
// (collect_objects).
constexpr size_t kRound = 4096;
// How far ahead of the one it references a round's listing asks for an
// object.
constexpr size_t kReferenceAhead = 16;

// The slots of the `n` ids of `block` whose objects the view lists (null
// for the others), with their objects asked for.
void find_block(const FilteredIndex& view, const StoredItems& table,
                const uint32_t* block, size_t n, const StoredItem** items) {
  table.find_many(block, n, items);
  for (size_t i = 0; i < n; ++i) {
    // Not an object the index has let go of since the view was made, nor
    // one that took its id since.
    const StoredItem* item = items[i];
    items[i] = item != nullptr && item->object() != nullptr && view.lists(*item)
                   ? item
                   : nullptr;
    if (items[i] != nullptr) __builtin_prefetch(items[i]->object(), 1);
  }
}

// Reads up to `want` more ids of the view from `it` and puts those whose
// objects it lists, with the objects, into `ids` and `objects`; `found`
// says how many, `seen` the table's changes() meanwhile. Returns false once
// `it` is spent. The objects are not referenced. REQUIRES: no native lock
// held; the interpreter lock need not be.
bool gather(const FilteredIndex& view, Bitmap::const_iterator& it, size_t want,
            uint32_t* ids, PyObject** objects, size_t& found, uint64_t& seen) {
  auto table = view.tables->items.read();
  seen = table->changes();
  uint32_t block[kBlock];
  const StoredItem* items[kBlock];
  found = 0;
  for (size_t read = 0; read < want;) {
    const size_t n = it.read(block, std::min<size_t>(kBlock, want - read));
    if (n == 0) return false;
    read += n;
    find_block(view, *table, block, n, items);
    for (size_t i = 0; i < n; ++i) {
      if (items[i] == nullptr) continue;
      ids[found] = block[i];
      objects[found++] = static_cast<PyObject*>(items[i]->object());
    }
  }
  return true;
}

}  // namespace

PyObject* collect_objects(const FilteredIndex& view, size_t limit) {
  const Bitmap& ids = view.ids;
  size_t room =
      static_cast<size_t>(std::min<uint64_t>(ids.cardinality(), limit));
  ListInTheMaking list(room);
  PyObject** slots = list.items();
  size_t listed = 0;
  Bitmap::const_iterator it = ids.begin();
  if (room >= kRound) {
    // A long listing waits mostly on memory: the slots and the objects are
    // misses. Only referencing an object needs the interpreter lock, so each
    // round first finds its objects and brings them into the cache without
    // it, leaving the lock to other threads (a query on another thread runs
    // meanwhile), then takes it back to reference them. Nothing holds the
    // objects between the two steps: the index may let go of one, so each is
    // referenced only if its slot still holds it, and the view still lists
    // it, once the lock is back.
    std::vector<uint32_t> round_ids(kRound);
    std::vector<PyObject*> round_objects(kRound);
    while (listed < room) {
      size_t found = 0;
      bool more = true;
      uint64_t seen = 0;  // the table's changes() when the round was read
      {
        py::GilRelease nogil;
        more = gather(view, it, kRound, round_ids.data(), round_objects.data(),
                      found, seen);
      }
      auto table = view.tables->items.read();
      if (table->changes() == seen) {
        // Every slot read still holds its object: no need to read it again.
        // A round's slots, items and objects outgrow the core's own cache,
        // so the first objects of a round are back in the shared one by
        // now: asked for again a little ahead, their fetches overlap.
        const size_t n = std::min(found, room - listed);
        for (size_t i = 0; i < n; ++i) {
          if (i + kReferenceAhead < n) {
            __builtin_prefetch(round_objects[i + kReferenceAhead], 1);
          }
          slots[listed++] = Py_NewRef(round_objects[i]);
        }
      } else {
        for (size_t i = 0; i < found && listed < room; ++i) {
          const StoredItem* item = table->find(round_ids[i]);
          if (item != nullptr && item->object() == round_objects[i] &&
              view.lists(*item)) {
            slots[listed++] = Py_NewRef(round_objects[i]);
          }
        }
      }
      if (!more) break;
    }
  } else if (room > 0) {
    // Nothing below allocates Python objects, so no finaliser runs while
    // the table is locked.
    auto table = view.tables->items.read();
    uint32_t block[kBlock];
    const StoredItem* items[kBlock];
    while (listed < room) {
      const size_t n = it.read(block, kBlock);
      if (n == 0) break;
      find_block(view, *table, block, n, items);
      for (size_t i = 0; i < n && listed < room; ++i) {
        if (items[i] == nullptr) continue;
        slots[listed++] = Py_NewRef(static_cast<PyObject*>(items[i]->object()));
      }
    }
  }
  return list.finish(listed);
}

PyObject* collect_objects_fixed(const FilteredIndex& view) {
  py::Ref listed = py::Ref::steal(collect_objects(view));
  return py::check_new(PyList_AsTuple(listed.get()));
}

CollectOptions parse_collect_options(const char* name, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const kParams[] = {"order_by", "descending", "limit"};
  Py_ssize_t positional = PyVectorcall_NARGS(nargs);
  if (positional > 0) {
    py::raise(PyExc_TypeError,
              "%s() takes 0 positional arguments but %zd were given", name,
              positional);
  }
  const py::Signature sig{name, kParams, 3, 0, false};
  PyObject* argv[3];
  py::parse_fastcall(sig, args, 0, kwnames, argv);
  CollectOptions options;
  if (argv[0] != nullptr && argv[0] != Py_None) {
    if (!PyUnicode_Check(argv[0])) {
      py::raise(PyExc_TypeError,
                "%s() argument 'order_by' must be str or None, not %s", name,
                py::type_name(argv[0]).c_str());
    }
    options.order_by = argv[0];
  }
  if (argv[1] != nullptr) {
    if (!PyLong_Check(argv[1])) {
      py::raise(PyExc_TypeError,
                "%s() argument 'descending' must be bool, not %s", name,
                py::type_name(argv[1]).c_str());
    }
    int truth = PyObject_IsTrue(argv[1]);
    if (truth < 0) py::throw_error_already_set();
    options.descending = truth != 0;
  }
  if (argv[2] != nullptr && argv[2] != Py_None) {
    if (!PyLong_Check(argv[2]) || PyBool_Check(argv[2])) {
      py::raise(PyExc_TypeError,
                "%s() argument 'limit' must be int or None, not %s", name,
                py::type_name(argv[2]).c_str());
    }
    // Clipped: a limit beyond any list is no limit.
    Py_ssize_t limit = PyNumber_AsSsize_t(argv[2], nullptr);
    if (limit == -1 && PyErr_Occurred()) py::throw_error_already_set();
    if (limit < 0) {
      py::raise(PyExc_ValueError, "%s() argument 'limit' must be >= 0, not %R",
                name, argv[2]);
    }
    options.limit = static_cast<size_t>(limit);
  }
  if (options.descending && options.order_by == nullptr) {
    py::raise(PyExc_ValueError,
              "%s(): descending=True needs order_by (the attribute to order "
              "by)",
              name);
  }
  return options;
}

PyObject* collect_with(const FilteredIndex& view,
                       const CollectOptions& options) {
  if (options.order_by == nullptr) return collect_objects(view, options.limit);
  if (std::optional<uint32_t> attribute = known_attribute(options.order_by)) {
    size_t budget = std::max<size_t>(
        kRunStepsAtLeast,
        static_cast<size_t>(view.ids.cardinality()) * kRunStepsPerId);
    std::optional<OrderedIds> ordered;
    {
      py::GilRelease nogil;
      // Numbers first, then strings: an attribute holding only one kind.
      ordered = view.ordered_by_number(*attribute, options.descending,
                                       options.limit, budget);
      if (ordered->status == OrderedIds::Status::kNotAllOfKind) {
        ordered = view.ordered_by_string(*attribute, options.descending,
                                         options.limit, budget);
      }
    }
    if (ordered->status == OrderedIds::Status::kOrdered) {
      return objects_of_ids(view, ordered->ids);
    }
  }
  return collect_sorted_in_python(view, options);
}

Py_ssize_t count_objects(const FilteredIndex& view) {
  uint64_t n;
  {
    py::GilRelease nogil;
    n = view.held_count();
  }
  return static_cast<Py_ssize_t>(n);
}

bool view_contains(const FilteredIndex& view, PyObject* obj) {
  if (!is_indexable(obj)) return false;
  uint32_t id = record_of(obj).id;
  py::GilRelease nogil;
  return view.holds(id, obj);
}

}  // namespace vantrel
