#include "index/core/query/query.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/check.h"
#include "index/core/id_alloc.h"
#include "index/core/indexable.h"

namespace vantrel {

NumericKey key_of(const CastValue& v) {
  return v.kind() == CastValue::Kind::kInt ? encode_numeric_key(v.as_int())
                                           : encode_numeric_key(v.as_float());
}

bool is_number(const CastValue& v) {
  return v.kind() == CastValue::Kind::kInt ||
         v.kind() == CastValue::Kind::kFloat;
}

QueryMap::~QueryMap() {
  // A poisoned table may be half-updated: its ids are left allocated rather
  // than risk giving back one that something else holds.
  if (masked_ids.is_poisoned()) return;
  auto elements = masked_ids.write_existing();
  if (!elements) return;
  for (uint32_t e : **elements) free_id(e);
}

void QueryMap::insert(const PyValue& value, uint32_t id) {
  const CastValue& v = value.primitave();
  switch (v.kind()) {
    case CastValue::Kind::kInt:
    case CastValue::Kind::kFloat:
      insert_num_ordered(key_of(v), id);
      return;
    case CastValue::Kind::kStr:
      insert_str(v.as_str(), id);
      return;
    case CastValue::Kind::kBool:
      insert_bool(v.as_bool(), id);
      return;
    case CastValue::Kind::kInd:
      insert_relation(id, v.as_ind().owned_handle->id);
      return;
    case CastValue::Kind::kUnknown:
      insert_exact(value, id);
      return;
    case CastValue::Kind::kIterable:
      panic("a container value reached a map whole");
  }
}

void QueryMap::insert_element(uint32_t element, uint32_t holder) {
  mask_targets.write()->insert_or_assign(element, holder);
  masked_ids.write()->add(element);
}

QueryMap::FiledEntry QueryMap::FiledEntry::of(uint32_t id,
                                              const PyValue& value) {
  const CastValue& c = value.primitave();
  switch (c.kind()) {
    case CastValue::Kind::kInt:
      return FiledEntry{id, c.as_int()};
    case CastValue::Kind::kFloat:
      return FiledEntry{id, c.as_float()};
    case CastValue::Kind::kBool:
      return FiledEntry{id, c.as_bool()};
    case CastValue::Kind::kInd:
      return FiledEntry{id, HeldObject{c.as_ind().owned_handle->id}};
    case CastValue::Kind::kStr:
      return FiledEntry{id, SmallStr(c.as_str())};
    case CastValue::Kind::kUnknown:
      return FiledEntry{id, value};
    case CastValue::Kind::kIterable:
      break;
  }
  panic("a container value reached a map whole");
}

void QueryMap::record_contained(uint32_t holder, uint32_t id,
                                const PyValue& value) {
  (*contained.write())[holder].push_back(FiledEntry::of(id, value));
}

void QueryMap::remove(const PyValue& value, uint32_t id) {
  const CastValue& v = value.primitave();
  switch (v.kind()) {
    case CastValue::Kind::kInt:
    case CastValue::Kind::kFloat:
      remove_num_ordered(key_of(v), id);
      return;
    case CastValue::Kind::kStr:
      remove_str(v.as_str(), id);
      return;
    case CastValue::Kind::kBool:
      remove_bool(v.as_bool(), id);
      return;
    case CastValue::Kind::kInd:
      remove_relation(id, v.as_ind().owned_handle->id);
      return;
    case CastValue::Kind::kUnknown:
      remove_exact(value, id);
      return;
    case CastValue::Kind::kIterable:
      panic("a container value reached a map whole");
  }
}

void QueryMap::remove_contained(uint32_t holder,
                                std::vector<uint32_t>* released,
                                std::vector<uint32_t>& freed) {
  std::vector<FiledEntry> entries;
  {
    auto records = contained.write_existing();
    if (!records) return;
    auto it = (*records)->find(holder);
    if (it == (*records)->end()) return;
    entries = std::move(it->second);
    (*records)->erase(it);
  }
  std::vector<uint32_t> elements;
  for (const FiledEntry& entry : entries) {
    uint32_t id = entry.id;
    std::visit(
        [&](const auto& what) {
          using T = std::decay_t<decltype(what)>;
          if constexpr (std::is_same_v<T, int64_t> ||
                        std::is_same_v<T, double>) {
            remove_num_ordered(encode_numeric_key(what), id);
          } else if constexpr (std::is_same_v<T, bool>) {
            remove_bool(what, id);
          } else if constexpr (std::is_same_v<T, HeldObject>) {
            remove_relation(id, what.id);
            if (released != nullptr) released->push_back(what.id);
          } else if constexpr (std::is_same_v<T, SmallStr>) {
            remove_str(what.view(), id);
          } else {
            remove_exact(what, id);
          }
        },
        entry.what);
    if (id != holder) elements.push_back(id);
  }
  if (elements.empty()) return;
  // Unmasked first: a query that still meets one of these ids then either
  // maps it (target still there) or leaves it as a non-member id.
  if (auto masked = masked_ids.write_existing()) {
    for (uint32_t e : elements) (*masked)->remove(e);
  }
  if (auto targets = mask_targets.write_existing()) {
    for (uint32_t e : elements) (*targets)->erase(e);
  }
  freed.insert(freed.end(), elements.begin(), elements.end());
}

void QueryMap::remove_num_ordered(const NumericKey& key, uint32_t id) {
  if (auto table = numeric.write_existing()) (*table)->remove(key, id);
}

void QueryMap::replace_num_ordered(const NumericKey& old_key,
                                   const NumericKey& new_key, uint32_t id) {
  if (auto table = numeric.write_existing()) {
    (*table)->replace(old_key, new_key, id);
  }
}

void QueryMap::remove_str(std::string_view bytes, uint32_t id) {
  if (auto table = positional.write_existing()) (*table)->remove(bytes, id);
}

void QueryMap::remove_bool(bool flag, uint32_t id) {
  if (auto cells = bools.write_existing()) {
    (**cells)[flag ? 0 : 1].remove(id);
  }
}

void QueryMap::remove_exact(const PyValue& value, uint32_t id) {
  // The entry's key may hold the last reference to its object: it is
  // released after the shard's lock.
  std::optional<PyValue> dropped;
  {
    auto shard = exact.get_shard(value);
    auto it = shard->find(value);
    if (it == shard->end()) return;
    it->second.remove(id);
    if (it->second.is_empty()) {
      dropped = it->first;
      shard->erase(it);
    }
  }
}

void QueryMap::remove_relation(uint32_t holder, uint32_t held) {
  if (auto table = relation.write_existing()) (*table)->remove(holder, held);
}

void QueryMap::insert_num_ordered(const NumericKey& key, uint32_t id) {
  numeric.write()->insert(key, id);
}

void QueryMap::insert_str(std::string_view bytes, uint32_t id) {
  positional.write()->insert(bytes, id);
}

void QueryMap::insert_bool(bool flag, uint32_t id) {
  (*bools.write())[flag ? 0 : 1].add(id);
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

void QueryMap::insert_relation(uint32_t holder, uint32_t held) {
  relation.write()->insert(holder, held);
}

void QueryMap::unmask_ids(Bitmap& ids) {
  Bitmap masked;
  {
    auto all_masked = masked_ids.read();
    if (all_masked->isEmpty()) return;
    masked = *all_masked & ids;
  }
  if (masked.isEmpty()) return;
  ids -= masked;
  std::vector<uint32_t> targets;
  targets.reserve(std::min<uint64_t>(masked.cardinality(), 1024));
  auto map = mask_targets.read();
  for (uint32_t e : masked) {
    auto it = map->find(e);
    // Withdrawn since `masked` was read: its value is gone too.
    if (it == map->end()) continue;
    targets.push_back(it->second);
    if (targets.size() == 1024) {
      ids.addMany(targets.size(), targets.data());
      targets.clear();
    }
  }
  ids.addMany(targets.size(), targets.data());
}

Bitmap QueryMap::holders_of(const Bitmap& held) {
  return relation.read()->parents_of(held);
}

Bitmap QueryMap::holders_of_one(uint32_t held) {
  return relation.read()->parents_of(held);
}

}  // namespace vantrel
