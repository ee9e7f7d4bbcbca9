#include "index/interfaces/indexable.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "binding/args.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "common/check.h"
#include "index/core/structures/string_interner.h"
#include "index/interfaces/attribute_write.h"
#include "index/interfaces/value.h"

namespace vantrel {
namespace {

constexpr size_t kFreeListCapacity = 512;

// ---------------------------------------------------------------------------
// Attribute names.

// Attribute names arrive as str objects; most of them are the same few
// interned strings over and over. This direct-mapped cache, guarded by the
// interpreter lock, maps a name object to its attribute id without hashing
// the text. Each entry holds a strong reference to its name, so the address
// cannot be reused by another string while it is cached, and a str's text
// never changes. Only exact str objects are cached (releasing one runs no
// Python code). Only names that already have ids get cached: probes of
// unknown names neither intern nor fill the cache.
struct NameSlot {
  PyObject* name = nullptr;
  uint32_t id = 0;
};
constexpr size_t kNameCacheSize = 256;
std::array<NameSlot, kNameCacheSize> g_name_cache;

NameSlot& name_slot(PyObject* name) {
  auto bits = reinterpret_cast<uintptr_t>(name);
  return g_name_cache[(bits >> 4 ^ bits >> 12) & (kNameCacheSize - 1)];
}

void remember_name(PyObject* name, uint32_t id) {
  if (!PyUnicode_CheckExact(name)) return;
  NameSlot& slot = name_slot(name);
  PyObject* old = std::exchange(slot.name, Py_NewRef(name));
  slot.id = id;
  Py_XDECREF(old);
}

// Raises the argument error for a name that is not a str.
void check_name(PyObject* name) {
  if (!PyUnicode_Check(name)) py::cannot_convert("name", name, "str");
}

// The UTF-8 text of a str; nullopt with the encoding error set when it has
// none (lone surrogates).
std::optional<std::string_view> name_text(PyObject* name) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name, &n);
  if (s == nullptr) return std::nullopt;
  return std::string_view(s, static_cast<size_t>(n));
}

[[noreturn]] void raise_missing(PyObject* name) {
  PyErr_SetObject(PyExc_AttributeError, name);
  py::throw_error_already_set();
}

// The id of a name that some object has stored, or nullopt. Never interns:
// probing unknown names must not grow the process-wide interner.
std::optional<uint32_t> known_attribute_id(PyObject* name) {
  NameSlot& slot = name_slot(name);
  if (slot.name == name) return slot.id;
  std::optional<std::string_view> text = name_text(name);
  if (!text) {
    PyErr_Clear();  // no UTF-8 form: it cannot have been stored
    raise_missing(name);
  }
  std::optional<uint32_t> id = INTERNER().lookup(*text);
  if (id) remember_name(name, *id);
  return id;
}

// The id of a name about to be stored, interning it when new. Throws the
// encoding error for a name without UTF-8 form.
uint32_t attribute_id_for_write(PyObject* name) {
  NameSlot& slot = name_slot(name);
  if (slot.name == name) return slot.id;
  std::optional<std::string_view> text = name_text(name);
  if (!text) py::throw_error_already_set();
  uint32_t got = INTERNER().intern(*text);
  remember_name(name, got);
  return got;
}

// ---------------------------------------------------------------------------
// The Python type.

// Filled by create_type; zero-initialised until then. PyType_Ready sets its
// metatype from the base.
PyTypeObject g_type;

// Memory of deallocated base-class instances, ready for reuse. Guarded by
// the interpreter lock.
std::vector<PyObject*>& free_list() {
  static auto* list = [] {
    auto* l = new std::vector<PyObject*>();
    l->reserve(kFreeListCapacity);
    return l;
  }();
  return *list;
}

PyIndexable* as_py(PyObject* self) {
  return reinterpret_cast<PyIndexable*>(self);
}

// Allocates an instance of `type` holding `record`; the record (and with it
// the id) is released if allocation fails.
PyObject* allocate_instance(PyTypeObject* type, Indexable record) {
  std::vector<PyObject*>& reuse = free_list();
  if (type == &g_type && !reuse.empty()) {
    PyObject* self = reuse.back();
    reuse.pop_back();
    PyObject_Init(self, type);
    new (&as_py(self)->record) Indexable(std::move(record));
    PyObject_GC_Track(self);
    return self;
  }
  allocfunc alloc =
      type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* self = py::check_new(alloc(type, 0));
  // Nothing runs between the allocation and this placement, so the collector
  // never sees the zeroed record.
  new (&as_py(self)->record) Indexable(std::move(record));
  return self;
}

AttributeStore store_from_kwargs(PyObject* kwargs) {
  AttributeStore store;
  if (kwargs == nullptr) return store;
  if (!PyDict_Check(kwargs)) py::cannot_convert("kwargs", kwargs, "dict");
  // Classify every value before interning any name: a value that cannot be
  // made fails the construction with nothing changed.
  // The names are referenced: a later value's __hash__ may empty the dict.
  absl::InlinedVector<std::pair<py::Ref, PyValue>, 8> pairs;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    // A name without UTF-8 form fails as it does in an assignment.
    if (PyUnicode_AsUTF8AndSize(key, nullptr) == nullptr) {
      py::throw_error_already_set();
    }
    py::Ref name = py::Ref::borrow(key);
    pairs.emplace_back(std::move(name), new_value(value));
  }
  for (auto& [name, v] : pairs) {
    store.insert(attribute_id_for_write(name.get()), std::move(v));
  }
  return store;
}

PyObject* indexable_new(PyTypeObject* type, PyObject* /*args*/,
                        PyObject* kwargs) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    std::optional<Indexable> record =
        Indexable::with_store(store_from_kwargs(kwargs));
    if (!record) {
      py::raise(PyExc_MemoryError,
                "object ids exhausted: 2147483647 objects are alive");
    }
    return allocate_instance(type, std::move(*record));
  });
}

void indexable_dealloc(PyObject* self) {
  py::EntryScope entry;
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, indexable_dealloc)
  PyTypeObject* type = Py_TYPE(self);
  // Releases the list, the store (and the values in it) and the id. Values
  // may run finalisers; the object is already unreachable.
  as_py(self)->record.~Indexable();
  std::vector<PyObject*>& reuse = free_list();
  if (type == &g_type && reuse.size() < kFreeListCapacity) {
    reuse.push_back(self);
  } else {
    type->tp_free(self);
  }
  Py_TRASHCAN_END
}

int indexable_traverse(PyObject* self, visitproc visit, void* arg) {
  const std::shared_ptr<ObjectStore>& attrs = as_py(self)->record.attributes;
  if (attrs == nullptr) return 0;
  // Never wait here: a store held by another thread is skipped, and what it
  // holds then counts as reachable.
  std::optional<LockedAttributes::Access> store = attrs->store.try_lock();
  if (!store) return 0;
  int result = 0;
  (*store)->for_each([&](uint32_t, const PyValue& v) {
    if (result == 0) result = traverse_value(v, visit, arg);
  });
  return result;
}

int indexable_clear(PyObject* self) {
  py::EntryScope entry;
  const std::shared_ptr<ObjectStore>& attrs = as_py(self)->record.attributes;
  if (attrs == nullptr) return 0;
  AttributeStore taken;
  try {
    auto store = attrs->store.lock();
    taken = store->take();
  } catch (const InternalError&) {
    clear_panicking();  // a poisoned store keeps its values
  }
  return 0;  // `taken` releases the values after the mutex is dropped
}

PyObject* indexable_getattro(PyObject* self, PyObject* name) {
  return py::guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    check_name(name);
    if (std::optional<uint32_t> id = known_attribute_id(name)) {
      auto store = as_py(self)->record.read_attributes();
      if (const PyValue* v = store->get(*id)) return to_python(*v);
    }
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        py::throw_error_already_set();
      }
      PyErr_Clear();
      raise_missing(name);
    }
    return found;
  });
}

int indexable_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py::guard_entry<int>(-1, [&] {
    if (value == nullptr) {
      py::raise(PyExc_AttributeError, "can't delete attribute");
    }
    check_name(name);
    // A name without UTF-8 form fails here, before the value is classified.
    if (name_slot(name).name != name && !name_text(name)) {
      py::throw_error_already_set();
    }
    PyValue v = new_value(value);
    uint32_t id = attribute_id_for_write(name);
    write_attribute(self, id, std::move(v));
    return 0;
  });
}

PyObject* indexable_repr(PyObject* self) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    size_t n = as_py(self)->record.read_attributes()->len();
    return py::check_new(
        PyUnicode_FromFormat("<Indexable with %zu attributes>", n));
  });
}

PyObject* indexable_dir(PyObject* self, PyObject* /*unused*/) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    absl::InlinedVector<uint32_t, 16> ids;
    {
      auto store = as_py(self)->record.read_attributes();
      ids.reserve(store->len());
      store->for_each([&](uint32_t id, const PyValue&) { ids.push_back(id); });
    }
    // Every stored id was interned before it was stored, and the store was
    // read under its lock, so the interner resolves all of them.
    py::Ref result = py::Ref::steal(py::check_new(PyList_New(0)));
    for (uint32_t id : ids) {
      std::string_view text = INTERNER().resolve(id);
      py::Ref s = py::Ref::steal(py::check_new(PyUnicode_FromStringAndSize(
          text.data(), static_cast<Py_ssize_t>(text.size()))));
      py::check_status(PyList_Append(result.get(), s.get()));
    }
    py::Ref builtins =
        py::Ref::steal(py::check_new(PyImport_ImportModule("builtins")));
    py::Ref object = py::Ref::steal(
        py::check_new(PyObject_GetAttrString(builtins.get(), "object")));
    py::Ref default_dir = py::Ref::steal(
        py::check_new(PyObject_GetAttrString(object.get(), "__dir__")));
    py::Ref listing = py::Ref::steal(
        py::check_new(PyObject_CallOneArg(default_dir.get(), self)));
    if (!PyList_Check(listing.get())) {
      py::raise(PyExc_TypeError, "'%s' object cannot be converted to 'list'",
                py::type_name(listing.get()).c_str());
    }
    Py_ssize_t end = PyList_GET_SIZE(result.get());
    py::check_status(PyList_SetSlice(result.get(), end, end, listing.get()));
    return result.release();
  });
}

// Pickling and copying: an object is its class and its stored attributes.
// __reduce__ makes the object first (copyreg.__newobj__: the class's
// __new__, without __init__) and hands the attributes over as state,
// restored by __setstate__ once the object exists; pickle and deepcopy
// record the object in their memo in between, so an object that reaches
// itself comes back reaching its copy. A new object is in no index.
PyObject* indexable_getstate(PyObject* self, PyObject* /*unused*/) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    absl::InlinedVector<std::pair<uint32_t, PyValue>, 16> pairs;
    {
      auto store = as_py(self)->record.read_attributes();
      pairs.reserve(store->len());
      store->for_each(
          [&](uint32_t id, const PyValue& v) { pairs.emplace_back(id, v); });
    }
    // Built with the store unlocked: making the Python objects may run
    // finalisers. Every stored id was interned before it was stored.
    py::Ref state = py::Ref::steal(py::check_new(PyDict_New()));
    for (const auto& [id, v] : pairs) {
      std::string_view text = INTERNER().resolve(id);
      py::Ref name = py::Ref::steal(py::check_new(PyUnicode_FromStringAndSize(
          text.data(), static_cast<Py_ssize_t>(text.size()))));
      py::Ref value = py::Ref::steal(to_python(v));
      py::check_status(PyDict_SetItem(state.get(), name.get(), value.get()));
    }
    return state.release();
  });
}

PyObject* indexable_setstate(PyObject* self, PyObject* state) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    if (state == Py_None) Py_RETURN_NONE;
    if (!PyDict_Check(state)) py::cannot_convert("state", state, "dict");
    // A copy of the items: assignments may run Python code that changes
    // the dict.
    py::Ref items = py::Ref::steal(py::check_new(PyDict_Items(state)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      // Held for the assignment, which may run code that empties the list.
      py::Ref pair = py::Ref::borrow(PyList_GET_ITEM(items.get(), i));
      py::check_status(PyObject_SetAttr(self, PyTuple_GET_ITEM(pair.get(), 0),
                                        PyTuple_GET_ITEM(pair.get(), 1)));
    }
    Py_RETURN_NONE;
  });
}

PyObject* indexable_reduce(PyObject* self, PyObject* /*unused*/) {
  return py::guard_entry<PyObject*>(nullptr, [&] {
    py::Ref copyreg =
        py::Ref::steal(py::check_new(PyImport_ImportModule("copyreg")));
    py::Ref newobj = py::Ref::steal(
        py::check_new(PyObject_GetAttrString(copyreg.get(), "__newobj__")));
    // Through the method, so that a subclass's __getstate__ is used.
    py::Ref state = py::Ref::steal(
        py::check_new(PyObject_CallMethod(self, "__getstate__", nullptr)));
    return py::check_new(
        Py_BuildValue("(O(O)O)", newobj.get(),
                      reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get()));
  });
}

// Docstrings: the text-signature line, then what help() shows. The
// examples run as doctests (tests/test_docstrings.py).
constexpr char kDirDoc[] =
    "__dir__($self)\n--\n\n"
    "Return the names of the stored attributes, then object.__dir__'s.\n"
    "\n"
    "Stored attributes live outside __dict__, so the default listing\n"
    "alone would miss them; dir() sorts the combined list.\n"
    "\n"
    ">>> {\"name\", \"age\"} <= set(dir(Indexable(name=\"ada\", age=36)))\n"
    "True\n";

constexpr char kIndexableDoc[] =
    "Indexable(*_args, **kwargs)\n--\n\n"
    "An object whose attributes indexes can see.\n"
    "\n"
    "Keyword arguments become its attributes; positional arguments are\n"
    "ignored. Attributes live in the object's own store, not in a\n"
    "__dict__, and are classified when assigned: int, float, str and bool\n"
    "(and numpy's int64, float64, str_ and bool) by value; lists, tuples\n"
    "and sets element by element; Indexable objects as nested objects;\n"
    "anything else, which must then be hashable, by identity. Assigning an\n"
    "attribute updates every Index that holds the object, as a member or\n"
    "through a dotted path, before the assignment returns. Attributes\n"
    "cannot be deleted. Subclass it to give indexed objects a class.\n"
    "Objects pickle and copy with their class and attributes; the new\n"
    "object is in no index.\n"
    "\n"
    ">>> class Person(Indexable):\n"
    "...     pass\n"
    ">>> ada = Person(name=\"ada\", age=36)\n"
    ">>> ada.age += 1\n"
    ">>> ada.name, ada.age\n"
    "('ada', 37)\n"
    ">>> ada\n"
    "<Indexable with 2 attributes>\n";

constexpr char kReduceDoc[] =
    "__reduce__($self, /)\n--\n\n"
    "Return how pickle and copy rebuild the object: class, then attributes.\n"
    "\n"
    "The object is made with its class's __new__ (not __init__) and its\n"
    "attributes are set afterwards by __setstate__, so objects that reach\n"
    "themselves round-trip. pickle, copy.copy and copy.deepcopy use it; the\n"
    "new object is in no index.\n"
    "\n"
    ">>> import pickle\n"
    ">>> ada = Indexable(name=\"ada\")\n"
    ">>> ada.friend = ada\n"
    ">>> twin = pickle.loads(pickle.dumps(ada))\n"
    ">>> twin.name, twin.friend is twin, twin is ada\n"
    "('ada', True, False)\n";

constexpr char kGetstateDoc[] =
    "__getstate__($self, /)\n--\n\n"
    "Return the stored attributes as a dict.\n"
    "\n"
    "Values come back as attribute reads return them.\n"
    "\n"
    ">>> Indexable(a=1, b=\"x\").__getstate__()\n"
    "{'a': 1, 'b': 'x'}\n";

constexpr char kSetstateDoc[] =
    "__setstate__($self, state, /)\n--\n\n"
    "Assign the attributes of a dict made by __getstate__.\n"
    "\n"
    "Each item is an ordinary assignment: indexes that hold the object see\n"
    "it. None assigns nothing.\n"
    "\n"
    ">>> idx = Index()\n"
    ">>> car = Indexable(color=\"red\")\n"
    ">>> idx.add_object(car)\n"
    ">>> car.__setstate__({\"color\": \"blue\"})\n"
    ">>> car.color, idx.get_by_attribute(color=\"blue\") == [car]\n"
    "('blue', True)\n";

PyMethodDef g_methods[] = {
    {"__dir__", indexable_dir, METH_NOARGS, kDirDoc},
    {"__reduce__", indexable_reduce, METH_NOARGS, kReduceDoc},
    {"__getstate__", indexable_getstate, METH_NOARGS, kGetstateDoc},
    {"__setstate__", indexable_setstate, METH_O, kSetstateDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* create_type() {
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_type), 1);
  g_type.tp_name = "Vantrel.Indexable";
  g_type.tp_basicsize = sizeof(PyIndexable);
  g_type.tp_itemsize = 0;
  g_type.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  g_type.tp_doc = kIndexableDoc;
  g_type.tp_new = indexable_new;
  g_type.tp_dealloc = indexable_dealloc;
  g_type.tp_traverse = indexable_traverse;
  g_type.tp_clear = indexable_clear;
  g_type.tp_getattro = indexable_getattro;
  g_type.tp_setattro = indexable_setattro;
  g_type.tp_repr = indexable_repr;
  g_type.tp_methods = g_methods;
  g_type.tp_free = PyObject_GC_Del;
  if (PyType_Ready(&g_type) < 0) return nullptr;
  return reinterpret_cast<PyObject*>(&g_type);
}

}  // namespace

PyObject* indexable_type_object() {
  static PyObject* type = [] {
    set_record_offset(offsetof(PyIndexable, record));
    return create_type();
  }();
  if (type == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the Indexable type could not be created");
  }
  return type;
}

bool is_indexable(PyObject* obj) { return PyObject_TypeCheck(obj, &g_type); }

std::shared_ptr<Indexable> shared_record(PyObject* obj) {
  return std::make_shared<Indexable>(record_of(obj).shared_copy());
}

}  // namespace vantrel
