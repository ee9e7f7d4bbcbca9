#include "index/core/query/query.h"

#include <algorithm>
#include <vector>

#include "common/check.h"
#include "index/core/indexable.h"

namespace vantrel {

void QueryMap::insert(const PyValue& value, uint32_t id) {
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
    VANTREL_CHECK(it != map->end(), "element id %u stands for nothing", e);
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

}  // namespace vantrel
