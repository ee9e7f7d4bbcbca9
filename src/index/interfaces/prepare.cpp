#include "index/interfaces/prepare.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "absl/hash/hash.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "common/hash_table.h"
#include "index/core/structures/ordered_bitmap.h"
#include "index/interfaces/indexable.h"
#include "index/interfaces/value.h"

namespace vantrel {
namespace {

// What makes two elements of one value the same entry: numbers by their
// order key (1 and 1.0 are one number to the numeric table), strings by
// their bytes, booleans by flag, Indexables by id and opaque values by
// identity.
struct ElementKey {
  uint8_t kind = 0;
  std::array<uint32_t, 4> words{};
  std::string text;

  static ElementKey of(const PlannedValue& v) {
    using K = PlannedValue::Kind;
    ElementKey k;
    k.kind = static_cast<uint8_t>(v.kind());
    switch (v.kind()) {
      case K::kInt:
      case K::kFloat: {
        k.kind = static_cast<uint8_t>(K::kInt);
        NumericKey key = v.numeric_key();
        std::memcpy(k.words.data(), key.words, sizeof(key.words));
        break;
      }
      case K::kStr:
        k.text = v.as_str();
        break;
      case K::kBool:
        k.words[0] = v.as_bool();
        break;
      case K::kHeld:
        k.words[0] = v.held();
        break;
      case K::kOpaque: {
        auto address = reinterpret_cast<uintptr_t>(v.opaque().obj());
        k.words[0] = static_cast<uint32_t>(address);
        k.words[1] = static_cast<uint32_t>(uint64_t{address} >> 32);
        break;
      }
    }
    return k;
  }

  // Whether `a` and `b` give equal keys, without making them.
  static bool same(const PlannedValue& a, const PlannedValue& b) {
    using K = PlannedValue::Kind;
    if (a.is_number() || b.is_number()) {
      if (!a.is_number() || !b.is_number()) return false;
      // By their words, as the keys compare: NaN is one element, where
      // NumericKey's == says NaN equals nothing.
      const NumericKey x = a.numeric_key();
      const NumericKey y = b.numeric_key();
      return std::memcmp(x.words, y.words, sizeof(x.words)) == 0;
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case K::kStr:
        return a.as_str() == b.as_str();
      case K::kBool:
        return a.as_bool() == b.as_bool();
      case K::kHeld:
        return a.held() == b.held();
      case K::kOpaque:
        return a.opaque().obj() == b.opaque().obj();
      default:
        return false;
    }
  }

  friend bool operator==(const ElementKey& a, const ElementKey& b) {
    return a.kind == b.kind && a.words == b.words && a.text == b.text;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ElementKey& k) {
    return H::combine(std::move(h), k.kind, k.words, k.text);
  }
};

// Most met before this many things are looked for by a scan, past it in a
// hash set (so that a large value costs no scan per item).
constexpr size_t kScanLimit = 16;

// The first block of a batch plan's arena: so much per root, within these
// bounds; later ones double. Objects of up to eight entries keep them inline
// and take nothing from it.
constexpr size_t kArenaBytesPerRoot = 256;
constexpr size_t kFirstArenaLeast = 1024;
constexpr size_t kFirstArenaMost = size_t{64} << 10;

// What a walk has met so far (the containers a value went through, by
// address; the objects an add reached, by id): a scan while there are few
// (most values are one short list, most single adds an object or two, which
// then cost no allocation), a hash set from then on.
template <class T>
class MetSoFar {
 public:
  // True when `key` was not met before.
  bool insert(const T& key) {
    if (set_.empty()) {
      for (const T& k : few_) {
        if (k == key) return false;
      }
      few_.push_back(key);
      if (few_.size() > kScanLimit) {
        set_.insert(few_.begin(), few_.end());
        few_.clear();
      }
      return true;
    }
    return set_.insert(key).second;
  }
  // Makes room for `n` things at once when they will not be few: a batch's
  // set then never grows in steps.
  void reserve(size_t n) {
    if (n > kScanLimit) set_.reserve(n);
  }

 private:
  absl::InlinedVector<T, 4> few_;
  HashSet<T> set_;
};

using Entries = PlannedEntries;

// An object waiting to be walked, kept alive by its handle.
struct Pending {
  PyObject* object;
  HostRef handle;
  // False when the index was seen not to file the object: a root of a
  // batch, checked with the others.
  bool may_be_filed = true;
};

class Walk {
 public:
  Walk(const IndexAPI& index, AddPlan& plan) : index_(index), plan_(plan) {}

  // Expects to meet about `n` objects.
  void expect(size_t n) { seen_.reserve(n); }

  // `may_be_filed` false: the index was seen not to file `root` (the plan
  // is checked again when it is filed, so that may have changed since).
  void run(PyObject* root, bool may_be_filed = true) {
    uint32_t root_id = record_of(root).id;
    plan_.roots.push_back(root_id);
    // A root met before (twice in a batch, or reached from another) is
    // planned already.
    if (!seen_.insert(root_id)) return;
    pending_.push_back(Pending{root, HostRef(Py_NewRef(root)), may_be_filed});
    drain();
  }

  // From now on, the objects that the walked ones reach wait, to be walked
  // in rounds (take_deferred, run_reached): a batch asks whether the index
  // files them once per round rather than once each, and walks each round
  // with its memory asked for ahead, as it walks the roots.
  void defer_reached() { defers_ = true; }
  bool has_deferred() const { return !deferred_.empty(); }
  std::vector<Pending> take_deferred() { return std::exchange(deferred_, {}); }
  // Walks `reached`, an object of take_deferred(); `filed`: the index was
  // seen to file it.
  void run_reached(Pending reached, bool filed) {
    if (filed) {
      plan_.known.push_back(record_of(reached.object).id);
      return;
    }
    reached.may_be_filed = false;
    pending_.push_back(std::move(reached));
    drain();
  }

  // Plans `value`, about to become attribute `attribute_id` of `holder`
  // (which the index files), into `entries`, and walks what it reaches.
  void run_value(const Indexable& holder, uint32_t attribute_id,
                 const PyValue& value, Entries& entries) {
    // Only a value that holds objects can lead back to the holder; a plain
    // value (the common write) needs no walk state at all.
    CastValue::Kind kind = value.primitave().kind();
    if (kind == CastValue::Kind::kInd || kind == CastValue::Kind::kIterable) {
      seen_.insert(holder.id);
    }
    plan_value(entries, attribute_id, value);
    drain();
  }

 private:
  void drain() {
    while (!pending_.empty()) {
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      plan_object(next);
    }
  }

  void plan_object(Pending& pending) {
    const Indexable& record = record_of(pending.object);
    if (pending.may_be_filed && index_.is_filed(record.id)) {
      plan_.known.push_back(record.id);
      return;
    }
    PlannedObject object{record.id, std::move(pending.handle), &record, 0,
                         PlannedEntries(plan_.entry_memory())};
    // Read under the store's lock, which is released before any Python code
    // runs below; the write count read with them dates the copy. Numbers,
    // texts, flags, opaque values and held objects are digested there and
    // then; containers are walked after it, kept by a reference to each
    // rather than by a copy of its value: the copy would write the value's
    // shared count, a cold line of its own, where the container is walked
    // next.
    struct ToWalk {
      uint32_t attribute_id;
      IterableRef top;
      py::Ref keep;
    };
    absl::InlinedVector<ToWalk, 4> to_walk;
    {
      auto store = record.read_attributes();
      object.writes = record.writes();
      // The store is walked once, into `slots` (past eight attributes it is
      // a hash table), and every value's record is asked for before the
      // first is read: they sit in blocks of their own, and their misses
      // then overlap.
      absl::InlinedVector<std::pair<uint32_t, const PyValue*>, 16> slots;
      slots.reserve(store->len());
      store->for_each([&](uint32_t attribute_id, const PyValue& value) {
        value.prefetch();
        slots.emplace_back(attribute_id, &value);
      });
      // Room for the elements of short lists and tuples held as well (the
      // usual containers: their length is a field), so that the entries
      // are allocated once. Only short ones: a long container's elements
      // may be mostly repeats, which take no entry.
      static constexpr Py_ssize_t kShort = 16;
      size_t room = slots.size();
      for (const auto& [attribute_id, value] : slots) {
        const CastValue& c = value->primitave();
        if (c.kind() != CastValue::Kind::kIterable) continue;
        auto* container = static_cast<PyObject*>(c.as_iterable().container);
        Py_ssize_t n = 0;
        if (PyList_CheckExact(container)) {
          n = PyList_GET_SIZE(container);
        } else if (PyTuple_CheckExact(container)) {
          n = PyTuple_GET_SIZE(container);
        }
        room += static_cast<size_t>(std::min(n, kShort));
      }
      object.entries.reserve(room);
      for (const auto& [attribute_id, slot] : slots) {
        const PyValue& value = *slot;
        const CastValue& c = value.primitave();
        if (c.kind() == CastValue::Kind::kIterable) {
          const IterableRef& top = c.as_iterable();
          to_walk.push_back(
              {attribute_id, top,
               py::Ref::borrow(static_cast<PyObject*>(top.container))});
          continue;
        }
        // Digested here: reaching a held object only takes a reference.
        plan_value(object.entries, attribute_id, value);
      }
    }
    for (const ToWalk& container : to_walk) {
      plan_container(object.entries, container.attribute_id, container.top);
    }
    plan_.objects.push_back(std::move(object));
  }

  void plan_value(Entries& entries, uint32_t attribute_id,
                  const PyValue& value) {
    const CastValue& c = value.primitave();
    if (c.kind() == CastValue::Kind::kIterable) {
      plan_container(entries, attribute_id, c.as_iterable());
      return;
    }
    if (c.kind() == CastValue::Kind::kInd) reach(c.as_ind());
    entries.push_back(
        {attribute_id, Filing::kDirect, PlannedValue::of(value, plan_.keep)});
  }

  void reach(const StoredIndexable& held) {
    if (!seen_.insert(held.owned_handle->id)) return;
    auto* object = static_cast<PyObject*>(held.python_handle->get());
    if (defers_) {
      deferred_.push_back(Pending{object, HostRef(Py_NewRef(object))});
      return;
    }
    // Walked soon, after the values of the object that holds it.
    held.owned_handle->prefetch_store();
    pending_.push_back(Pending{object, HostRef(Py_NewRef(object))});
  }

  // Flattens a container value, `top` (kept alive by the caller), into
  // entries of `object`. Every container met stays referenced until the
  // value is done, so no address it had can be taken by a new container
  // while walked containers are recognised by address.
  void plan_container(Entries& entries, uint32_t attribute_id,
                      const IterableRef& top) {
    if (top.kind == IterableKind::kDict) return;
    // The value's distinct elements so far are its entries from `first`
    // on: while they are few, a new element is compared with them (no key
    // is made, nothing is allocated); past that, their keys go into a set.
    const size_t first = entries.size();
    HashSet<ElementKey> many;
    auto is_new = [&](const PlannedValue& element) {
      if (!many.empty()) return many.insert(ElementKey::of(element)).second;
      for (size_t i = first; i < entries.size(); ++i) {
        if (ElementKey::same(entries[i].value, element)) return false;
      }
      if (entries.size() - first >= kScanLimit) {
        for (size_t i = first; i < entries.size(); ++i) {
          many.insert(ElementKey::of(entries[i].value));
        }
        many.insert(ElementKey::of(element));
      }
      return true;
    };
    MetSoFar<PyObject*> walked;
    absl::InlinedVector<py::Ref, 4> held;
    absl::InlinedVector<PyObject*, 4> todo;
    auto visit = [&](PyObject* container) {
      if (!walked.insert(container)) return;
      held.push_back(py::Ref::borrow(container));
      todo.push_back(container);
    };
    visit(static_cast<PyObject*>(top.container));
    // Each distinct element is filed once per value.
    auto file = [&](PlannedValue element) {
      Filing filing =
          element.is_number() || element.kind() == PlannedValue::Kind::kStr
              ? Filing::kElement
              : Filing::kContained;
      entries.push_back({attribute_id, filing, std::move(element)});
    };
    while (!todo.empty()) {
      PyObject* container = todo.back();
      todo.pop_back();
      for_each_item(container, [&](PyObject* item) {
        // Numbers, texts and flags (most elements) are digested without
        // making a value of them.
        if (std::optional<PlannedValue> scalar =
                planned_scalar(item, plan_.keep)) {
          if (is_new(*scalar)) {
            file(std::move(*scalar));
          }
          return;
        }
        PyValue element = new_value(item);
        const CastValue& c = element.primitave();
        if (c.kind() == CastValue::Kind::kIterable) {
          if (c.as_iterable().kind != IterableKind::kDict) {
            visit(static_cast<PyObject*>(c.as_iterable().container));
          }
          return;
        }
        PlannedValue planned = PlannedValue::of(element, plan_.keep);
        if (!is_new(planned)) return;
        if (c.kind() == CastValue::Kind::kInd) reach(c.as_ind());
        file(std::move(planned));
      });
    }
  }

  // Calls f(item) for the items of a list, tuple or set in order, each
  // referenced while f runs. A list is walked by position while below both
  // its starting and its current length: classifying an item may run code
  // that changes the list.
  template <class F>
  static void for_each_item(PyObject* c, F&& f) {
    if (PyList_CheckExact(c)) {
      Py_ssize_t start_len = PyList_GET_SIZE(c);
      for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(c); ++i) {
        py::Ref item = py::Ref::borrow(PyList_GET_ITEM(c, i));
        f(item.get());
      }
    } else if (PyTuple_CheckExact(c)) {
      Py_ssize_t n = PyTuple_GET_SIZE(c);
      for (Py_ssize_t i = 0; i < n; ++i) f(PyTuple_GET_ITEM(c, i));
    } else {
      py::Ref it = py::Ref::steal(py::check_new(PyObject_GetIter(c)));
      while (true) {
        py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
        if (!item) {
          if (PyErr_Occurred()) py::throw_error_already_set();
          break;
        }
        f(item.get());
      }
    }
  }

  const IndexAPI& index_;
  AddPlan& plan_;
  // A single add meets an object or two (a record and what it holds): a
  // scan and inline room, so that its walk allocates nothing of its own.
  MetSoFar<uint32_t> seen_;
  absl::InlinedVector<Pending, 4> pending_;
  bool defers_ = false;
  std::vector<Pending> deferred_;
};

// Calls visit(i) for each of the `n` objects of `objs` in turn. The objects
// of a batch were mostly made long before, and the walk of each starts with
// a chain of misses: the object, its store, past eight attributes the
// store's table (its control bytes, then its slots), then every value's own
// block. Each is asked for ahead of its turn, as soon as its address is
// known.
template <class Visit>
void walk_in_stages(PyObject* const* objs, size_t n, Visit&& visit) {
  constexpr size_t kObjectAhead = 16;
  constexpr size_t kStoreAhead = 9;
  constexpr size_t kControlAhead = 7;
  constexpr size_t kSlotsAhead = 5;
  constexpr size_t kValuesAhead = 3;
  // A name met in the last store whose values were asked for.
  std::optional<uint32_t> name;
  for (size_t i = 0; i < n; ++i) {
    if (i + kObjectAhead < n) {
      PyObject* ahead = objs[i + kObjectAhead];
      __builtin_prefetch(ahead);
      __builtin_prefetch(&record_of(ahead));
    }
    if (i + kStoreAhead < n) record_of(objs[i + kStoreAhead]).prefetch_store();
    if (i + kControlAhead < n && name) {
      record_of(objs[i + kControlAhead]).prefetch_control(*name);
    }
    if (i + kSlotsAhead < n) record_of(objs[i + kSlotsAhead]).prefetch_slots();
    if (i + kValuesAhead < n) {
      record_of(objs[i + kValuesAhead]).prefetch_values([&name](uint32_t met) {
        name = met;
      });
    }
    visit(i);
  }
}

// Whether the index files each of the `n` objects of `objs`, asked once:
// the lock's word is written by every reader that takes it, while the
// filing thread takes it too.
std::vector<bool> filed_among(PyObject* const* objs, size_t n,
                              const IndexAPI& index) {
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = record_of(objs[i]).id;
  std::vector<bool> filed;
  index.are_filed(ids, filed);
  return filed;
}

}  // namespace

AddPlan prepare_add(PyObject* obj, const IndexAPI& index) {
  // The object's store was mostly last touched long before: its first lines
  // are asked for now, to arrive while the plan is set up.
  record_of(obj).prefetch_store();
  AddPlan plan;
  Walk(index, plan).run(obj);
  return plan;
}

AddPlan prepare_add_many(PyObject* const* objs, size_t n,
                         const IndexAPI& index) {
  AddPlan plan;
  plan.arena = std::make_unique<std::pmr::monotonic_buffer_resource>(
      std::clamp(n * kArenaBytesPerRoot, kFirstArenaLeast, kFirstArenaMost));
  plan.roots.reserve(n);
  // At least the roots, unless the index files them already.
  plan.objects.reserve(n);
  Walk walk(index, plan);
  // A root and an object or two it holds, as most records are.
  walk.expect(2 * n);
  walk.defer_reached();
  std::vector<bool> filed = filed_among(objs, n, index);
  walk_in_stages(objs, n, [&](size_t i) { walk.run(objs[i], filed[i]); });
  // Then what the roots hold (records' nested objects), what those hold,
  // and so on.
  while (walk.has_deferred()) {
    std::vector<Pending> round = walk.take_deferred();
    std::vector<PyObject*> objects(round.size());
    for (size_t i = 0; i < round.size(); ++i) objects[i] = round[i].object;
    filed = filed_among(objects.data(), objects.size(), index);
    walk_in_stages(objects.data(), objects.size(), [&](size_t i) {
      walk.run_reached(std::move(round[i]), filed[i]);
    });
  }
  return plan;
}

UpdatePlan prepare_update(PyObject* obj, uint32_t attribute_id,
                          const PyValue& value, const IndexAPI& index) {
  UpdatePlan plan;
  plan.attribute_id = attribute_id;
  // Planned whether or not the index files the object yet: an add may file
  // it before the update arrives, which must then apply.
  Walk(index, plan.reached)
      .run_value(record_of(obj), attribute_id, value, plan.entries);
  return plan;
}

}  // namespace vantrel
