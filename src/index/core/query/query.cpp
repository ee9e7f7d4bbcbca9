#include "index/core/query/query.h"

#include <algorithm>
#include <vector>

#include "binding/check.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "index/core/id_alloc.h"
#include "index/indexable.h"

namespace vantrel {

QueryMap::QueryMap(const std::shared_ptr<IndexAPI>& owner_index)
    : nested(IndexAPI::new_(owner_index)) {}

void QueryMap::insert(const PyValue& value, uint32_t id, AncestorChain& chain) {
  const CastValue& v = value.primitave();
  switch (v.kind()) {
    case CastValue::Kind::kInt:
      insert_num_ordered(encode_numeric_key(v.as_int()), id);
      return;
    case CastValue::Kind::kFloat:
      insert_num_ordered(encode_numeric_key(v.as_float()), id);
      return;
    case CastValue::Kind::kStr:
      insert_str(v.as_str(), id);
      return;
    case CastValue::Kind::kBool:
      insert_bool(v.as_bool(), id);
      return;
    case CastValue::Kind::kIterable: {
      py::GilAcquire gil;
      insert_iterable(v.as_iterable(), id, chain);
      return;
    }
    case CastValue::Kind::kInd:
      insert_exact(value, id);
      insert_indexable(v.as_ind(), id, chain);
      return;
    case CastValue::Kind::kUnknown:
      insert_exact(value, id);
      return;
  }
}

void QueryMap::insert_num_ordered(const NumericKey& key, uint32_t id) {
  numeric.write()->insert(key, id);
}

void QueryMap::insert_str(std::string_view bytes, uint32_t id) {
  positional.write()->insert(bytes, id);
}

void QueryMap::insert_bool(bool flag, uint32_t id) {
  (*bools.write())[flag ? 0 : 1].bitmap().add(id);
}

void QueryMap::insert_exact(const PyValue& value, uint32_t id) {
  auto shard = exact.get_shard(value);
  auto it = shard->find(value);
  if (it != shard->end()) {
    it->second.add(id);
  } else {
    shard->emplace(value, HybridSet(id));
  }
}

namespace {

// The elements of a container, classified before anything is recorded, so a
// container whose walk or classification fails records nothing.
std::vector<PyValue> classify_elements(const IterableRef& container) {
  std::vector<PyValue> out;
  PyObject* c = container.container;
  switch (container.kind) {
    case IterableKind::kDict:
      return out;
    case IterableKind::kList: {
      // Walk by position while below both the starting and the current
      // length: classifying an element may run code that shrinks the list.
      Py_ssize_t start_len = PyList_GET_SIZE(c);
      out.reserve(static_cast<size_t>(start_len));
      for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(c); ++i) {
        py::Ref item = py::Ref::borrow(PyList_GET_ITEM(c, i));
        out.push_back(PyValue::new_(item.get()));
      }
      return out;
    }
    case IterableKind::kTuple: {
      Py_ssize_t n = PyTuple_GET_SIZE(c);
      out.reserve(static_cast<size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        out.push_back(PyValue::new_(PyTuple_GET_ITEM(c, i)));
      }
      return out;
    }
    case IterableKind::kSet: {
      py::Ref it = py::Ref::steal(py::check_new(PyObject_GetIter(c)));
      while (true) {
        py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
        if (!item) {
          if (PyErr_Occurred()) py::throw_error_already_set();
          break;
        }
        out.push_back(PyValue::new_(item.get()));
      }
      return out;
    }
  }
  return out;
}

}  // namespace

void QueryMap::insert_iterable(const IterableRef& container, uint32_t id,
                               AncestorChain& chain) {
  std::vector<PyValue> elements = classify_elements(container);
  for (const PyValue& element : elements) {
    uint32_t e = allocate_id();
    mask_targets.write()->insert_or_assign(e, id);
    masked_ids.write()->add(e);
    insert(element, e, chain);
  }
}

void QueryMap::insert_indexable(const StoredIndexable& held, uint32_t holder_id,
                                AncestorChain& chain) {
  const Indexable& record = *held.owned_handle;
  uint32_t c = record.id;
  // Cycle guard: the held object may be the holder itself (it is then filed
  // once, one level down), but never one of the holder's ancestors in this
  // call chain; so every chain of nested objects ends, however long its
  // cycle.
  VANTREL_CHECK(!chain.empty(), "nesting without a holder");
  if (std::find(chain.begin(), chain.end() - 1, c) != chain.end() - 1) return;

  const std::shared_ptr<IndexAPI>& target = nested;
  link_object_to_index(record, target);
  if (IndexAPI::register_path(holder_id, *target->parent_links, c)) {
    return;  // already filed in the nested index; only the holder is new
  }
  AttributeValues values = copy_attribute_values(record);
  IndexAPI::add_object(target, c, held.python_handle, values, chain);
}

void QueryMap::unmask_ids(Bitmap& ids) {
  while (true) {
    Bitmap masked;
    {
      auto all_masked = masked_ids.read();
      masked = *all_masked & ids;
    }
    if (masked.isEmpty()) return;
    ids -= masked;
    std::vector<uint32_t> targets;
    targets.reserve(std::min<uint64_t>(masked.cardinality(), 1024));
    auto map = mask_targets.read();
    for (uint32_t e : masked) {
      auto it = map->find(e);
      if (it == map->end()) continue;
      targets.push_back(it->second);
      if (targets.size() == 1024) {
        ids.addMany(targets.size(), targets.data());
        targets.clear();
      }
    }
    ids.addMany(targets.size(), targets.data());
  }
}

}  // namespace vantrel
