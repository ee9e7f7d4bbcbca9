#include "index/interfaces/prepare.h"

#include <array>
#include <cstring>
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
// their bytes, booleans by flag, opaque values and Indexables by identity.
struct ElementKey {
  uint8_t kind = 0;
  std::array<uint32_t, 4> words{};
  std::string_view text;

  static ElementKey of(const PyValue& v) {
    const CastValue& c = v.primitave();
    ElementKey k;
    k.kind = static_cast<uint8_t>(c.kind());
    switch (c.kind()) {
      case CastValue::Kind::kInt:
      case CastValue::Kind::kFloat: {
        k.kind = static_cast<uint8_t>(CastValue::Kind::kInt);
        NumericKey key = c.kind() == CastValue::Kind::kInt
                             ? encode_numeric_key(c.as_int())
                             : encode_numeric_key(c.as_float());
        std::memcpy(k.words.data(), key.words, sizeof(key.words));
        break;
      }
      case CastValue::Kind::kStr:
        k.text = c.as_str();
        break;
      case CastValue::Kind::kBool:
        k.words[0] = c.as_bool();
        break;
      default: {
        auto address = reinterpret_cast<uintptr_t>(v.obj());
        k.words[0] = static_cast<uint32_t>(address);
        k.words[1] = static_cast<uint32_t>(uint64_t{address} >> 32);
        break;
      }
    }
    return k;
  }

  friend bool operator==(const ElementKey& a, const ElementKey& b) {
    return a.kind == b.kind && a.words == b.words && a.text == b.text;
  }
  template <typename H>
  friend H AbslHashValue(H h, const ElementKey& k) {
    return H::combine(std::move(h), k.kind, k.words, k.text);
  }
};

// The distinct elements of one value so far: a scan while there are few
// (most lists are short), a hash set from then on.
class DistinctElements {
 public:
  static constexpr size_t kScanLimit = 16;

  // True when `key` was not seen before (the value keeps `key.text` alive).
  bool insert(const ElementKey& key) {
    if (set_.empty()) {
      for (const ElementKey& k : few_) {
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

 private:
  absl::InlinedVector<ElementKey, 4> few_;
  HashSet<ElementKey> set_;
};

using Entries = PlannedEntries;

// An object waiting to be walked, kept alive by its handle.
struct Pending {
  PyObject* object;
  HostRef handle;
};

class Walk {
 public:
  Walk(const IndexAPI& index, AddPlan& plan) : index_(index), plan_(plan) {}

  void run(PyObject* root) {
    uint32_t root_id = record_of(root).id;
    plan_.roots.push_back(root_id);
    // A root met before (twice in a batch, or reached from another) is
    // planned already.
    if (!seen_.insert(root_id).second) return;
    pending_.push_back(Pending{root, HostRef(Py_NewRef(root))});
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
    if (index_.is_filed(record.id)) {
      plan_.known.push_back(record.id);
      return;
    }
    PlannedObject object{record.id, std::move(pending.handle), &record, 0, {}};
    // Copied under the store's lock, which is released before any Python
    // code runs below; the write count read with them dates the copy.
    // On the stack for records of up to 16 attributes.
    absl::InlinedVector<std::pair<uint32_t, PyValue>, 16> values;
    {
      auto store = record.read_attributes();
      object.writes = record.writes();
      values.reserve(store->len());
      store->for_each([&](uint32_t attribute_id, const PyValue& value) {
        values.emplace_back(attribute_id, value);
      });
    }
    for (auto& [attribute_id, value] : values) {
      plan_value(object.entries, attribute_id, std::move(value));
    }
    plan_.objects.push_back(std::move(object));
  }

  // `value` is moved into the entries when it is filed whole.
  void plan_value(Entries& entries, uint32_t attribute_id, PyValue value) {
    switch (value.primitave().kind()) {
      case CastValue::Kind::kIterable:
        plan_container(entries, attribute_id, value);
        break;
      case CastValue::Kind::kInd:
        reach(value.primitave().as_ind());
        entries.push_back({attribute_id, Filing::kDirect, std::move(value)});
        break;
      default:
        entries.push_back({attribute_id, Filing::kDirect, std::move(value)});
        break;
    }
  }

  void reach(const StoredIndexable& held) {
    if (!seen_.insert(held.owned_handle->id).second) return;
    auto* object = static_cast<PyObject*>(held.python_handle->get());
    pending_.push_back(Pending{object, HostRef(Py_NewRef(object))});
  }

  // Flattens a container value into entries of `object`. Every container
  // met stays referenced until the value is done, so no address it had can
  // be taken by a new container while walked containers are recognised by
  // address.
  void plan_container(Entries& entries, uint32_t attribute_id,
                      const PyValue& value) {
    const IterableRef& top = value.primitave().as_iterable();
    if (top.kind == IterableKind::kDict) return;
    DistinctElements distinct;
    HashSet<PyObject*> walked;
    std::vector<py::Ref> held;
    std::vector<PyObject*> todo;
    auto visit = [&](PyObject* container) {
      if (!walked.insert(container).second) return;
      held.push_back(py::Ref::borrow(container));
      todo.push_back(container);
    };
    visit(static_cast<PyObject*>(top.container));
    while (!todo.empty()) {
      PyObject* container = todo.back();
      todo.pop_back();
      for_each_element(container, [&](PyValue element) {
        const CastValue& c = element.primitave();
        if (c.kind() == CastValue::Kind::kIterable) {
          if (c.as_iterable().kind != IterableKind::kDict) {
            visit(static_cast<PyObject*>(c.as_iterable().container));
          }
          return;
        }
        if (!distinct.insert(ElementKey::of(element))) return;
        bool numeric_or_text = c.kind() == CastValue::Kind::kInt ||
                               c.kind() == CastValue::Kind::kFloat ||
                               c.kind() == CastValue::Kind::kStr;
        if (c.kind() == CastValue::Kind::kInd) reach(c.as_ind());
        entries.push_back(
            {attribute_id,
             numeric_or_text ? Filing::kElement : Filing::kContained,
             std::move(element)});
      });
    }
  }

  // Classifies the elements of a list, tuple or set in order. A list is
  // walked by position while below both its starting and its current
  // length: classifying an element may run code that changes the list.
  template <class F>
  static void for_each_element(PyObject* c, F&& f) {
    if (PyList_CheckExact(c)) {
      Py_ssize_t start_len = PyList_GET_SIZE(c);
      for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(c); ++i) {
        py::Ref item = py::Ref::borrow(PyList_GET_ITEM(c, i));
        f(new_value(item.get()));
      }
    } else if (PyTuple_CheckExact(c)) {
      Py_ssize_t n = PyTuple_GET_SIZE(c);
      for (Py_ssize_t i = 0; i < n; ++i) f(new_value(PyTuple_GET_ITEM(c, i)));
    } else {
      py::Ref it = py::Ref::steal(py::check_new(PyObject_GetIter(c)));
      while (true) {
        py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
        if (!item) {
          if (PyErr_Occurred()) py::throw_error_already_set();
          break;
        }
        f(new_value(item.get()));
      }
    }
  }

  const IndexAPI& index_;
  AddPlan& plan_;
  HashSet<uint32_t> seen_;
  std::vector<Pending> pending_;
};

}  // namespace

AddPlan prepare_add(PyObject* obj, const IndexAPI& index) {
  AddPlan plan;
  Walk(index, plan).run(obj);
  return plan;
}

AddPlan prepare_add_many(PyObject* const* objs, size_t n,
                         const IndexAPI& index) {
  AddPlan plan;
  plan.roots.reserve(n);
  // At least the roots, unless the index files them already.
  plan.objects.reserve(n);
  Walk walk(index, plan);
  for (size_t i = 0; i < n; ++i) walk.run(objs[i]);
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
